// Host program of the shell's display test: the program exactly as
// quillon-desktop builds it (same library, GTK backend, real pages), plus
// an automation channel that only this host has. Lines on standard output
// tell what happens; commands come from standard input:
//   visible LABEL       -> "VISIBLE LABEL 1|0"
//   eval LABEL SCRIPT   evaluates SCRIPT in the window's page
//   exit CODE           asks the loop to end, as the tray's Quit does
//   tray ITEM           activates the tray menu's item ITEM ("quit", ...)
// Page script reports through the command "test_report", which prints
// "REPORT " and its arguments as JSON.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "dispatcher.h"
#include "framework/gtk.h"
#include "lifecycle.h"
#include "startup.h"
#include "tray_menu.h"

using namespace quillon;

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void read_commands(framework::App app) {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string verb, label, rest;
    in >> verb >> label;
    std::getline(in >> std::ws, rest);
    if (verb == "visible") {
      auto window = app.get_window(label);
      auto visible = window ? window->is_visible() : platform::Result<bool>(platform::Error("no window"));
      say("VISIBLE " + label + " " + (visible.ok() ? (*visible ? "1" : "0") : visible.error().message()));
    } else if (verb == "eval") {
      if (auto window = app.get_window(label)) (void)window->eval(rest);
    } else if (verb == "tray") {
      tray::on_menu_event(app, framework::MenuEvent{tray::kTrayId, label});
    } else if (verb == "exit") {
      app.exit(std::stoi(label));
      return;
    }
  }
}

}  // namespace

int main() {
  shell::StartOptions options;
  auto builder = shell::make_builder(options);
  if (!builder) {
    say("BUILD_FAILED " + builder.error().message());
    return 2;
  }
  builder->invoke_handler([](framework::Invocation& call) {
    if (call.command() != "test_report") return shell::dispatch_command(call);
    say("REPORT " + call.args().dump());
    call.resolve(nullptr);
    return true;
  });
  builder->setup([](framework::App& app) -> platform::Status {
    auto set_up = shell::setup_tray(app);
    if (!set_up) return set_up;
    std::thread(read_commands, app).detach();
    say("READY");
    return {};
  });
  int code = shell::run_app(std::move(*builder), std::make_shared<framework::GtkBackend>(), options);
  say("EXITED " + std::to_string(code));
  // The reader thread may still wait on standard input.
  std::_Exit(code);
}

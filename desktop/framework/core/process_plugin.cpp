#include "app_core.h"

namespace quillon::framework {

namespace {

// "plugin:process|exit": the page ends the program as the tray's Quit does,
// through the exit request, so the exit hooks still run.
class ProcessPlugin : public Plugin {
 public:
  std::string name() const override { return "process"; }

  bool handle(const std::string& op, Invocation& call) override {
    if (op != "exit") return false;
    call.resolve(nullptr);
    call.app().exit(0);
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> make_process_plugin() { return std::make_unique<ProcessPlugin>(); }

}  // namespace quillon::framework

#pragma once
// Helpers of the window tests: files and processes read from /proc, and
// page scripts evaluated in the main window that report back by name.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// Last: Xlib's macros would break the headers above.
#include "shell_session.h"

namespace quillon::shell::testing {

/// The whole text of a file; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/// Live processes below `root`, read from /proc: programs are found as a
/// process's children, never by a name.
inline std::vector<pid_t> descendants(pid_t root) {
  namespace fs = std::filesystem;
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_text(entry.path() / "stat");
    auto end = stat.rfind(") ");
    if (end == std::string::npos) continue;
    std::istringstream rest(stat.substr(end + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (state != 'Z') children.emplace(parent, std::stoi(name));
  }
  std::vector<pid_t> out, todo{root};
  while (!todo.empty()) {
    pid_t next = todo.back();
    todo.pop_back();
    auto [from, to] = children.equal_range(next);
    for (auto it = from; it != to; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

/// Why a window test cannot run here (empty when it can): it needs Xvfb,
/// root (an own network namespace, korvald) and Node.js.
inline std::string missing_for_window_test() {
  if (!XvfbDisplay::available()) return "Xvfb is not installed";
  if (geteuid() != 0) return "needs root (network namespace, korvald)";
  if (access("/usr/bin/node", X_OK) != 0) return "node is not installed";
  return "";
}

/// Whether process `pid` still runs (a zombie does not count).
inline bool alive(pid_t pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  auto end = stat.rfind(") ");
  return end != std::string::npos && stat.size() > end + 2 && stat[end + 2] != 'Z';
}

// Page-side helpers every step script starts with: waiting for a condition,
// the page's own state through its module, and a report by name.
inline constexpr const char* kPrelude =
    "var q=window.__QUILLON__;"
    "async function until(f,ms){var end=Date.now()+(ms||30000);"
    "while(!(await f())){if(Date.now()>end)throw new Error('timed out: '+f);await new Promise(r=>setTimeout(r,100));}}"
    "async function state(){var s=document.querySelector('script[type=\"module\"]');"
    "var m=await import(s.src);return m.getAppState();}"
    "function fill(id,v){var e=document.getElementById(id);e.value=v;e.dispatchEvent(new Event('input',{bubbles:true}));}"
    "function report(name,o){o.name=name;q.invoke('test_report',o);}"
    "function progress(at){report('progress',{at:at});}";

/// Wraps a step body so that a failure reports its text under the same name.
inline std::string step(const std::string& name, const std::string& body) {
  return "(async function(){" + std::string(kPrelude) + "try{progress('" + name + "');" + body + "}catch(e){report('" + name +
         "',{error:String(e)});}})()";
}

/// Put before a script that replaces the document (a reload).
inline const std::string kLeaving = "window.__test_leaving=1;";

/// Waits until the login screen is gone; it is fixed over the app, so its
/// offset parent says nothing.
inline const std::string kUntilSignedIn =
    "await until(()=>getComputedStyle(document.getElementById('login-screen')).display==='none');";

/// Reports "page" with its address and stored API base once the main page
/// has loaded; a document marked as about to be replaced (kLeaving) stays
/// silent.
inline const std::string kPageProbe =
    "(function(){var q=window.__QUILLON__;if(!q||document.readyState!=='complete'||window.__test_leaving)return;"
    "q.invoke('test_report',{name:'page',href:location.href,api:localStorage.getItem('quillon_api_base')});})()";

/// Evaluates `script` in the main page of the host until a report named
/// `name` arrives (sent once, or again every 2 s with `repeat`); its
/// arguments, or null after `limit`.
inline nlohmann::json ask_page(ChildProgram& host, const std::string& name, const std::string& script,
                               std::chrono::seconds limit, bool repeat) {
  auto deadline = Clock::now() + limit;
  bool sent = false;
  while (Clock::now() < deadline) {
    if (repeat || !sent) host.send("eval main " + script);
    sent = true;
    auto line = host.wait_for("REPORT ", std::chrono::seconds(2));
    if (!line) continue;
    auto report = nlohmann::json::parse(line->substr(7), nullptr, false);
    if (report.is_object() && report.value("name", "") == name) return report;
  }
  return nlohmann::json();
}

}  // namespace quillon::shell::testing

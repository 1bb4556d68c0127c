/*
 * Implements the "shell" plugin. make_shell_plugin supplies the system opener when none is given
 * and builds a ShellPlugin holding the optional address rule and the opener. Its page script turns
 * left clicks on "_blank" links to http, https, mailto or tel addresses into plugin:shell|open
 * calls. handle refuses the four program-running operations, checks the arguments of open, refuses
 * a chosen program, and opens only addresses the rule matches from their first character.
 */
#include "shell_plugin.h"

#include <set>

#include "framework/app.h"
#include "platform/shell_open.h"
#include "plugin_args.h"

namespace quillon::plugins {
namespace {

// Clicks on "_blank" links of the four schemes leave the window through
// `open`; a click the page itself handled is left alone.
constexpr const char* kLinkScript = R"JS((function () {
  'use strict';
  document.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0) return;
    var link = event.target && event.target.closest ? event.target.closest('a[href]') : null;
    if (!link || link.target !== '_blank') return;
    var address = link.href;
    if (!/^(https?:\/\/|mailto:|tel:)/i.test(address)) return;
    event.preventDefault();
    window.__QUILLON__.invoke('plugin:shell|open', { path: address }).catch(function () {});
  });
})();)JS";

class ShellPlugin : public framework::Plugin {
 public:
  ShellPlugin(std::optional<std::regex> rule, AddressOpener opener)
      : rule_(std::move(rule)), opener_(std::move(opener)) {}

  std::string name() const override { return "shell"; }
  std::string init_script() const override { return kLinkScript; }

  // Returns false, leaving the call unanswered, only for operations other than open and the four
  // refused ones; "execute" is rejected here, while "list" returns false.
  bool handle(const std::string& op, framework::Invocation& call) override {
    static const std::set<std::string, std::less<>> kRunning = {"execute", "spawn", "stdin_write", "kill"};
    if (kRunning.count(op)) {
      call.reject("running programs through the shell is not allowed");
      return true;
    }
    if (op != "open") return false;
    using commands::ArgKind;
    // When the check fails, true is returned without answering again.
    if (!check_plugin_args(call, op, {{"path", ArgKind::Text}, {"with", ArgKind::OptionalText}})) return true;
    // A "with" that is null counts as absent, so {"path": ..., "with": null} still opens.
    if (auto with = call.args().find("with"); with != call.args().end() && !with->is_null()) {
      call.reject("opening with a chosen program is not allowed");
      return true;
    }
    const std::string address = call.args()["path"];
    if (!rule_ || !std::regex_search(address, *rule_, std::regex_constants::match_continuous)) {
      call.reject("address not allowed for opening: " + address);
      return true;
    }
    auto opened = opener_(address);
    // Success resolves with null; the opener's error message becomes the rejection.
    opened ? call.resolve(nullptr) : call.reject(opened.error().message());
    return true;
  }

 private:
  std::optional<std::regex> rule_;
  AddressOpener opener_;
};

}  // namespace

std::unique_ptr<framework::Plugin> make_shell_plugin(std::optional<std::regex> open_rule, AddressOpener opener) {
  // An empty opener is replaced by the platform's open.
  if (!opener) opener = [](const std::string& address) { return platform::shell::open(address); };
  return std::make_unique<ShellPlugin>(std::move(open_rule), std::move(opener));
}

}  // namespace quillon::plugins

/*
 * Tests the permission set consulted before plugin operations run. It covers the set's grants per
 * plugin, single decisions by command, window label and origin, the development origin, deny
 * winning over allow, parse errors and the shell-open address rule. ask() splits a plugin:NAME|OP
 * command with parse_plugin_command and builds the request that check() takes. The last tests
 * repeat the decisions through a running shell, showing that a refusal leaves windows and the
 * tools log untouched and that the application's own commands are outside the set.
 */
#include "permission_set.h"

#include <map>

#include <nlohmann/json.hpp>

#include "shell_test_env.h"
#if __has_include("open_rule.h")
#include "open_rule.h"
// Defined only when open_rule.h exists, so that ShellOpenRule also compares open_url's own check
// with the set's rule.
#define QUILLON_HAVE_OPEN_RULE 1
#endif

namespace quillon::shell {
namespace {

using testing::ShellTest;
using Json = nlohmann::json;
// The only origin the shipped set grants.
constexpr const char* kApp = "quillon://app";

// A command that fails to parse records a failed expectation and is still checked, with an empty
// plugin and operation.
framework::PermissionDecision ask(const PermissionSet& set, const std::string& command, const std::string& label,
                                  const std::string& origin) {
  auto parsed = framework::parse_plugin_command(command);
  EXPECT_TRUE(parsed) << command;
  return set.check({label, origin, command, parsed ? parsed->plugin : "", parsed ? parsed->operation : ""});
}

// Each granted key must pass a check from main at the app origin. The per-plugin counts, 132 in
// total, pin the set's size, so any added or removed grant changes one of these numbers.
TEST(ShellPermissionSet, TheMainSetsGrantsByPlugin) {
  auto set = main_permission_set();
  ASSERT_TRUE(set.ok()) << set.error().message();
  EXPECT_EQ((*set)->identifier(), "main");
  std::map<std::string, int> per_plugin;
  for (const auto& key : (*set)->granted_keys()) {
    EXPECT_TRUE(ask(**set, key, "main", kApp).granted) << key;
    ++per_plugin[framework::parse_plugin_command(key)->plugin];
  }
  // The framework's and the four plugins' 128 grants, the page's saved
  // sign-in (secrets) and the close button's exit (process).
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8}, {"autostart", 3}, {"event", 4}, {"image", 5},
                                                    {"menu", 22}, {"notification", 16}, {"path", 8}, {"process", 1},
                                                    {"resources", 1}, {"secrets", 3}, {"shell", 1}, {"store", 5},
                                                    {"tray", 12}, {"webview", 4}, {"window", 39}}));
}

TEST(ShellPermissionSet, GrantedAndRefusedCalls) {
  auto set = main_permission_set();
  ASSERT_TRUE(set.ok());
  struct Case {
    const char* command;
    const char* label;
    const char* origin;
    bool granted;
  };
  // The refused cases include operations outside the table, a capitalised plugin name, labels
  // other than main (including "Main" and the empty label), an origin that only begins with the
  // app origin, and the text "null".
  const Case cases[] = {
      // The title bar's six operations and the shell's open, from the main page.
      {"plugin:window|start_dragging", "main", kApp, true},
      {"plugin:window|is_maximized", "main", kApp, true},
      {"plugin:window|maximize", "main", kApp, true},
      {"plugin:window|unmaximize", "main", kApp, true},
      {"plugin:window|minimize", "main", kApp, true},
      {"plugin:window|hide", "main", kApp, true},
      {"plugin:shell|open", "main", kApp, true},
      {"plugin:store|get", "main", kApp, true},
      // Running programs and anything outside the table.
      {"plugin:shell|execute", "main", kApp, false},
      {"plugin:shell|spawn", "main", kApp, false},
      {"plugin:shell|kill", "main", kApp, false},
      {"plugin:shell|stdin_write", "main", kApp, false},
      {"plugin:window|set_title", "main", kApp, false},
      {"plugin:window|create", "main", kApp, false},
      {"plugin:webview|create_webview_window", "main", kApp, false},
      {"plugin:store|load", "main", kApp, false},
      {"plugin:store|get_store", "main", kApp, false},
      {"plugin:Window|hide", "main", kApp, false},
      // Another window, a forged label, a remote or look-alike origin.
      {"plugin:window|hide", "traffic", kApp, false},
      {"plugin:window|minimize", "Main", kApp, false},
      {"plugin:window|minimize", "", kApp, false},
      {"plugin:shell|open", "main", "https://evil.example", false},
      {"plugin:window|hide", "main", "quillon://app.evil.example", false},
      {"plugin:window|hide", "main", "null", false},
  };
  for (const auto& c : cases) {
    auto decision = ask(**set, c.command, c.label, c.origin);
    EXPECT_EQ(decision.granted, c.granted) << c.command << " from " << c.label << " at " << c.origin;
    // Whatever the reason, every refusal starts with the command followed by "not allowed".
    if (!c.granted) {
      EXPECT_EQ(decision.refusal.rfind(std::string(c.command) + " not allowed", 0), 0u) << decision.refusal;
    }
  }
}

// The tests run a release build, so the shipped set refuses localhost:5173. Parsing the same JSON
// as a development build adds that origin, but only for the listed windows and only on that exact
// port.
TEST(ShellPermissionSet, TheDevelopmentOriginIsGrantedOnlyInADevelopmentBuild) {
  const char* kDevelopment = "http://localhost:5173";
  auto shipped = main_permission_set();
  ASSERT_TRUE(shipped.ok());
  EXPECT_EQ(permission_set_build(), PermissionSet::Build::release) << "tests run a release build";
  EXPECT_FALSE(ask(**shipped, "plugin:window|hide", "main", kDevelopment).granted);
  EXPECT_TRUE(ask(**shipped, "plugin:window|hide", "main", kApp).granted);

  auto development = PermissionSet::parse(main_permission_set_json(), PermissionSet::Build::development);
  ASSERT_TRUE(development.ok()) << development.error().message();
  EXPECT_TRUE(ask(*development, "plugin:window|hide", "main", kDevelopment).granted);
  EXPECT_TRUE(ask(*development, "plugin:window|hide", "main", kApp).granted);
  EXPECT_FALSE(ask(*development, "plugin:window|hide", "traffic", kDevelopment).granted);
  EXPECT_FALSE(ask(*development, "plugin:window|hide", "main", "http://localhost:5174").granted);

  // development_origins given as a string instead of a list makes parse fail with a message naming
  // the key.
  auto broken = PermissionSet::parse(R"({"identifier": "t", "windows": [], "origins": [],
      "development_origins": "x", "allow": {}, "deny": {}, "shell_open": {"pattern": "x"}})");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message(), "read permission set: `development_origins` must be a list of texts");
}

// window|hide is both allowed and denied. The refusal names the denial, and granted_keys lists
// only the allowed keys the deny leaves.
TEST(ShellPermissionSet, DenyWinsOverAllow) {
  auto set = PermissionSet::parse(R"({"identifier": "t", "windows": ["main"], "origins": ["quillon://app"],
      "allow": {"window": ["hide", "show"]}, "deny": {"window": ["hide"]},
      "shell_open": {"pattern": "^https://"}})");
  ASSERT_TRUE(set.ok()) << set.error().message();
  EXPECT_EQ(ask(*set, "plugin:window|hide", "main", kApp).refusal,
            "plugin:window|hide not allowed: denied by the permission set");
  EXPECT_TRUE(ask(*set, "plugin:window|show", "main", kApp).granted);
  EXPECT_EQ(set->granted_keys(), std::vector<std::string>{"plugin:window|show"});
}

// Each text breaks one rule: not an object, no windows key, a window that is not text, an allow
// entry that is not a list, a pattern that is not a valid regex, and no shell_open. All errors
// share the "read permission set: " prefix.
TEST(ShellPermissionSet, UnreadableSetsAreErrors) {
  const char* texts[] = {
      "[]",
      R"({"identifier": "t", "origins": [], "allow": {}, "deny": {}, "shell_open": {"pattern": "x"}})",
      R"({"identifier": "t", "windows": ["main", 1], "origins": [], "allow": {}, "deny": {}, "shell_open": {"pattern": "x"}})",
      R"({"identifier": "t", "windows": [], "origins": [], "allow": {"window": "hide"}, "deny": {}, "shell_open": {"pattern": "x"}})",
      R"({"identifier": "t", "windows": [], "origins": [], "allow": {}, "deny": {}, "shell_open": {"pattern": "(unclosed"}})",
      R"({"identifier": "t", "windows": [], "origins": [], "allow": {}, "deny": {}})",
  };
  for (const char* text : texts) {
    auto set = PermissionSet::parse(text);
    ASSERT_FALSE(set.ok()) << text;
    EXPECT_EQ(set.error().message().rfind("read permission set: ", 0), 0u) << set.error().message();
  }
}

TEST(ShellPermissionSet, ShellOpenRule) {
  auto set = main_permission_set();
  ASSERT_TRUE(set.ok());
  struct Case {
    const char* address;
    bool accepted;
  };
  const Case cases[] = {
      {"https://example.com", true}, {"http://xy", true},          {"mailto:a@b.c", true},
      {"tel:12", true},              {"https://_a", true},         {"https://a.b/x?q=1&r=\"2\"|^", true},
      {"http://x", false},           {"tel:1", false},             {"https://-a", false},
      {"https://a\n", false},        {"https://\nab", false},      {"HTTPS://example.com", false},
      {"file:///etc/passwd", false}, {"javascript:alert(1)", false}, {"ftp://example.com", false},
      {" https://example.com", false}, {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::regex_search(c.address, (*set)->shell_open_rule(), std::regex_constants::match_continuous),
              c.accepted)
        << c.address;
#ifdef QUILLON_HAVE_OPEN_RULE
    // open_url holds addresses to the same rule.
    EXPECT_EQ(commands::system::may_open_with_default_handler(c.address), c.accepted) << c.address;
#endif
  }
}

// The same decisions through the running program: the framework asks the
// installed set before any plugin code runs.
class ShellPermissionCheck : public ShellTest {};

// Granted operations change the headless window, while refused ones leave the title, visibility
// and tools log unchanged. Label refusals name the window and origin, and a foreign origin is
// refused for plugin and application commands alike, with text containing "refused".
TEST_F(ShellPermissionCheck, GrantedOperationsRunAndRefusedOnesChangeNothing) {
  auto& shell = start();
  auto minimized = shell.call("plugin:window|minimize");
  ASSERT_TRUE(minimized.ok()) << minimized.error().message();
  EXPECT_TRUE(shell.backend().window("main")->minimized);
  auto maximized = shell.call("plugin:window|is_maximized");
  ASSERT_TRUE(maximized.ok());
  EXPECT_EQ(*maximized, false);

  EXPECT_EQ(error_of("plugin:window|set_title", {{"title", "x"}}),
            "plugin:window|set_title not allowed: not granted by the permission set");
  EXPECT_EQ(shell.backend().window("main")->title, "Aurelix");
  EXPECT_EQ(error_of("plugin:shell|execute", {{"program", "nslookup"}, {"args", {"example.com"}}}),
            "plugin:shell|execute not allowed: not granted by the permission set");
  // A forged label: the check refuses before the window plugin looks for it.
  EXPECT_EQ(error_of("plugin:window|hide", Json::object(), "traffic"),
            "plugin:window|hide not allowed on window `traffic` at origin quillon://app");
  EXPECT_EQ(error_of("plugin:window|hide", Json::object(), "mainx"),
            "plugin:window|hide not allowed on window `mainx` at origin quillon://app");
  // A forged origin never reaches plugins or commands.
  EXPECT_NE(error_of("plugin:window|hide", Json::object(), "main", "https://evil.example").find("refused"),
            std::string::npos);
  EXPECT_NE(error_of("vpn_list_servers", Json::object(), "main", "https://evil.example").find("refused"),
            std::string::npos);
  EXPECT_TRUE(shell.backend().window("main")->visible);
  EXPECT_TRUE(read_tools_log().empty());
}

// shell open refuses an address outside the rule, and any "with" program, before running anything.
// An allowed address, query and pipe included, reaches the tool as a single argv entry.
TEST_F(ShellPermissionCheck, ShellOpenHandsOnlyRuledAddressesToTheSystem) {
  auto& shell = start();
  EXPECT_EQ(error_of("plugin:shell|open", {{"path", "file:///etc/passwd"}}),
            "address not allowed for opening: file:///etc/passwd");
  EXPECT_EQ(error_of("plugin:shell|open", {{"path", "https://example.com"}, {"with", "firefox"}}),
            "opening with a chosen program is not allowed");
  EXPECT_TRUE(read_tools_log().empty());
  auto opened = shell.call("plugin:shell|open", {{"path", "https://example.com/a?b=1&c=|x"}});
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_TRUE(opened->is_null());
  // The handler is started without waiting; give it a moment to record.
  for (int i = 0; i < 100 && read_tools_log().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Json::parse(read_tools_log()),
            (Json{{"tool", "explorer"}, {"argv", {"https://example.com/a?b=1&c=|x"}}}));
}

// The set's window rules do not cover application commands, so vpn_list_servers called from the
// traffic label still answers.
TEST_F(ShellPermissionCheck, TheApplicationsOwnCommandsAreOutsideTheSet) {
  auto& shell = start();
  auto answer = shell.call("vpn_list_servers", Json::object(), "traffic");
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(answer->size(), 3u);
}

}  // namespace
}  // namespace quillon::shell

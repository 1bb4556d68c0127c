// The stand-in `reg` run as the programs run it (by path, with an argument
// vector), against the registry store that platform::registry reads and
// writes in the same folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../../platform/tests/test_support.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/registry_keys.h"

namespace {

namespace reg = platform::registry;
using platform::testing::ScopedEnv;
using platform::testing::TempFolder;

// Short-hive form; query output shows the same path with the long hive name below.
constexpr const char* kInternet = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr const char* kInternetLong =
    "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// store_ is the registry store shared by the child reg runs and this process's own reg:: calls;
// scratch_ holds stdin files and rule files.
class RegStandIn : public ::testing::Test {
 protected:
  // Runs reg with `input` on its stdin (the confirmation prompts read it):
  // the platform layer gives children no stdin, so a shell redirects it.
  platform::Captured reg_run(std::vector<std::string> args, const std::string& input = "") {
    const std::string in_path = scratch_ / "stdin.txt";
    std::ofstream(in_path) << input;
    platform::ProcessSpec spec;
    spec.program = "/bin/sh";
    // The shell receives the reg path as $0 and the test arguments as $@, and exec replaces the
    // shell so the captured exit code and output are reg's own.
    spec.args = {"-c", "exec \"$0\" \"$@\" < \"$STDIN_FILE\"", std::string(STAND_IN_DIR) + "/reg"};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.env = {{"STAND_IN_LOG", ""}, {"STAND_IN_RULES", ""}, {"WINDOWS_REGISTRY_DIR", store_.path()},
                {"STDIN_FILE", in_path}};
    auto r = platform::run_captured(spec);
    if (!r) ADD_FAILURE() << r.error().message();
    // On a launch failure the test is marked failed and an empty Captured is returned so the
    // caller's expectations still run.
    return r ? *r : platform::Captured{};
  }

  TempFolder store_;
  TempFolder scratch_;
  // Declared after store_, so store_ already exists when its path is read; this points the test's
  // own registry calls at the same store.
  ScopedEnv env_{"WINDOWS_REGISTRY_DIR", store_.path()};
};

TEST_F(RegStandIn, AddIsSeenByTheProgramsAndTheirWritesByQuery) {
  auto added = reg_run({"add", kInternet, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1", "/f"});
  EXPECT_EQ(added.exit_code, 0) << added.err;
  EXPECT_EQ(added.out, "The operation completed successfully.\n");
  // The lowercase name still finds the value written as "ProxyEnable".
  auto value = reg::get_value(kInternet, "proxyenable");
  ASSERT_TRUE(value) << value.error().message();
  EXPECT_EQ(*value, std::optional<reg::Data>(uint32_t{1}));

  ASSERT_TRUE(reg::set_value(kInternet, "ProxyEnable", uint32_t{0}));
  ASSERT_TRUE(reg::set_value(kInternet, "ProxyServer", std::string("127.0.0.1:7890")));
  auto one = reg_run({"query", kInternet, "/v", "ProxyEnable"});
  EXPECT_EQ(one.exit_code, 0);
  EXPECT_EQ(one.out, std::string("\n") + kInternetLong + "\n    ProxyEnable    REG_DWORD    0x0\n\n");
  // Operation and path are given in lowercase; the output keeps the path's case but prints the
  // hive in its long form.
  auto all = reg_run({"QUERY", "hkcu\\software\\microsoft\\windows\\currentversion\\internet settings"});
  EXPECT_EQ(all.exit_code, 0);
  EXPECT_EQ(all.out, "\nHKEY_CURRENT_USER\\software\\microsoft\\windows\\currentversion\\internet settings\n"
                     "    ProxyEnable    REG_DWORD    0x0\n"
                     "    ProxyServer    REG_SZ    127.0.0.1:7890\n\n");
}

TEST_F(RegStandIn, DataOfEachType) {
  struct Case {
    std::vector<std::string> type_and_data;
    reg::Data want;
    std::string shown;
  };
  // Cover a quoted path whose quotes and trailing space survive, REG_SZ as the default type, hex
  // DWORD input, a lowercase type name and the largest DWORD.
  const Case cases[] = {
      {{"/t", "REG_SZ", "/d", "\"C:\\Program Files\\A\\a.exe\" "}, std::string("\"C:\\Program Files\\A\\a.exe\" "),
       "\"C:\\Program Files\\A\\a.exe\" "},
      {{"/d", "plain"}, std::string("plain"), "plain"},  // REG_SZ is the default type
      {{"/t", "REG_DWORD", "/d", "0x1F"}, uint32_t{31}, "0x1f"},
      {{"/t", "reg_dword", "/d", "4294967295"}, uint32_t{4294967295u}, "0xffffffff"},
      {{"/t", "REG_BINARY", "/d", "020000000000000000000000"}, reg::Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "020000000000000000000000"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"add", "HKCU\\Software\\T", "/v", "V"};
    args.insert(args.end(), c.type_and_data.begin(), c.type_and_data.end());
    // V already exists after the first case, and without /f the prompt would read empty stdin and
    // cancel.
    args.push_back("/f");
    auto r = reg_run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto value = reg::get_value("HKCU\\Software\\T", "V");
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, std::optional<reg::Data>(c.want)) << c.shown;
    auto q = reg_run({"query", "HKCU\\Software\\T", "/v", "V"});
    // Checks the query line's layout: name, type name and display text separated by four spaces.
    EXPECT_NE(q.out.find("    V    " + std::string(reg::type_name(c.want)) + "    " + c.shown + "\n"), std::string::npos)
        << q.out;
  }
}

TEST_F(RegStandIn, RefusalsLeaveTheStoreAsItWas) {
  ASSERT_TRUE(reg::set_value("HKCU\\Software\\T", "Keep", std::string("x")));
  struct Case {
    std::vector<std::string> args;
    std::string err_begins;
  };
  // The cases are one past UINT32_MAX, letters in a decimal DWORD, an odd-length binary, an
  // unsupported type, /v with no operand, an unknown hive, a bare hive, absent keys and values,
  // and an unsupported operation.
  const Case cases[] = {
      {{"add", "HKCU\\Software\\T", "/v", "Keep", "/t", "REG_DWORD", "/d", "4294967296", "/f"}, "ERROR: Invalid syntax."},
      {{"add", "HKCU\\Software\\T", "/v", "Keep", "/t", "REG_DWORD", "/d", "12ab", "/f"}, "ERROR: Invalid syntax."},
      {{"add", "HKCU\\Software\\T", "/v", "Keep", "/t", "REG_BINARY", "/d", "0", "/f"}, "ERROR: Invalid syntax."},
      {{"add", "HKCU\\Software\\T", "/v", "Keep", "/t", "REG_MULTI_SZ", "/d", "a", "/f"}, "ERROR: the stand-in"},
      {{"add", "HKCU\\Software\\T", "/v"}, "ERROR: Invalid syntax."},
      {{"add", "HKXX\\Software\\T", "/v", "Keep", "/f"}, "ERROR: Invalid key name."},
      {{"add", "HKCU", "/v", "Keep", "/f"}, "ERROR: Invalid key name."},
      {{"query", "HKCU\\Software\\Absent"}, "ERROR: The system was unable to find"},
      {{"query", "HKCU\\Software\\T", "/v", "Absent"}, "ERROR: The system was unable to find"},
      {{"delete", "HKCU\\Software\\T", "/v", "Absent", "/f"}, "ERROR: The system was unable to find"},
      {{"delete", "HKCU\\Software\\Absent", "/f"}, "ERROR: The system was unable to find"},
      {{"export", "HKCU\\Software\\T", "t.reg"}, "ERROR: the stand-in reg supports"},
  };
  for (const auto& c : cases) {
    auto r = reg_run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[0] << " " << r.err;
    // rfind with position 0 returning 0 means the error text begins with the expected prefix.
    EXPECT_EQ(r.err.rfind(c.err_begins, 0), 0u) << r.err;
  }
  // Only the value set before the loop remains, with its original data.
  auto values = reg::list_values("HKCU\\Software\\T");
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 1u);
  EXPECT_EQ(values->at(0).data, reg::Data(std::string("x")));
}

TEST_F(RegStandIn, WithoutForceItAsksFirst) {
  ASSERT_TRUE(reg::set_value("HKCU\\Software\\T", "V", std::string("old")));
  auto declined = reg_run({"add", "HKCU\\Software\\T", "/v", "V", "/d", "new"}, "no\n");
  // The prompt ends without a newline, so the cancel message follows it on the same line.
  EXPECT_EQ(declined.out, "Value V exists, overwrite (Yes/No)? The operation was cancelled by the user.\n");
  EXPECT_EQ(*reg::get_value("HKCU\\Software\\T", "V"), std::optional<reg::Data>(std::string("old")));
  auto accepted = reg_run({"add", "HKCU\\Software\\T", "/v", "V", "/d", "new"}, "yes\n");
  EXPECT_EQ(accepted.exit_code, 0);
  EXPECT_EQ(*reg::get_value("HKCU\\Software\\T", "V"), std::optional<reg::Data>(std::string("new")));
  // Empty stdin gives an empty answer, which counts as No, so the value survives.
  auto kept = reg_run({"delete", "HKCU\\Software\\T", "/v", "V"}, "");
  EXPECT_TRUE(reg::get_value("HKCU\\Software\\T", "V")->has_value()) << kept.out;
}

TEST_F(RegStandIn, KeysAreMadeListedAndRemovedAsTrees) {
  // Adding a key without /v also creates the keys above it, but no sibling keys.
  auto made = reg_run({"add", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run", "/f"});
  EXPECT_EQ(made.exit_code, 0) << made.err;
  EXPECT_TRUE(*reg::key_exists("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run"));
  EXPECT_TRUE(*reg::key_exists("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer"));
  EXPECT_FALSE(*reg::key_exists("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"));
  ASSERT_TRUE(reg::set_value("HKCU\\Software\\A\\B", "x", uint32_t{1}));
  ASSERT_TRUE(reg::set_value("HKCU\\Software\\A\\C\\D", "y", uint32_t{2}));
  ASSERT_TRUE(reg::set_value("HKCU\\Software\\A", "z", uint32_t{3}));

  // Without /s the listing shows A's values and a blank line, then the subkey paths with no
  // trailing blank line.
  auto listed = reg_run({"query", "HKCU\\Software\\A"});
  EXPECT_EQ(listed.out,
            "\nHKEY_CURRENT_USER\\Software\\A\n    z    REG_DWORD    0x3\n\n"
            "HKEY_CURRENT_USER\\Software\\A\\B\nHKEY_CURRENT_USER\\Software\\A\\C\n");

  // /va clears only A's own values; the value under its subkey B stays.
  auto values_gone = reg_run({"delete", "HKCU\\Software\\A", "/va", "/f"});
  EXPECT_EQ(values_gone.exit_code, 0);
  EXPECT_TRUE(reg::list_values("HKCU\\Software\\A")->empty());
  EXPECT_TRUE(reg::get_value("HKCU\\Software\\A\\B", "x")->has_value());

  // Deleting A removes its whole subtree, including C\D, while the unrelated Run key stays.
  auto tree_gone = reg_run({"delete", "HKCU\\Software\\A", "/f"});
  EXPECT_EQ(tree_gone.exit_code, 0) << tree_gone.err;
  EXPECT_FALSE(*reg::key_exists("HKCU\\Software\\A"));
  EXPECT_FALSE(reg::get_value("HKCU\\Software\\A\\C\\D", "y")->has_value());
  EXPECT_TRUE(*reg::key_exists("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run"));
}

TEST_F(RegStandIn, WithoutAStoreRegOnlyRecords) {
  platform::ProcessSpec spec;
  spec.program = std::string(STAND_IN_DIR) + "/reg";
  spec.args = {"add", kInternet, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1", "/f"};
  // With an empty WINDOWS_REGISTRY_DIR the tool is expected to exit 0 silently and leave the store
  // untouched.
  spec.env = {{"STAND_IN_LOG", ""}, {"STAND_IN_RULES", ""}, {"WINDOWS_REGISTRY_DIR", ""}};
  auto r = platform::run_captured(spec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, "");
  EXPECT_FALSE(reg::get_value(kInternet, "ProxyEnable")->has_value());
}

TEST_F(RegStandIn, AMatchingRuleSpeaksBeforeTheStore) {
  std::ofstream(scratch_ / "denied.txt") << "ERROR: Access is denied.\n";
  // A rule whose pattern matches the arguments supplies the stderr text and exit status, and the
  // value is never written.
  std::ofstream(scratch_ / "rules.json") << R"([{"tool": "reg", "match": "^add", "stderr": "denied.txt", "exit": 1}])";
  platform::ProcessSpec spec;
  spec.program = std::string(STAND_IN_DIR) + "/reg";
  spec.args = {"add", kInternet, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1", "/f"};
  spec.env = {{"STAND_IN_LOG", ""}, {"STAND_IN_RULES", scratch_ / "rules.json"}, {"WINDOWS_REGISTRY_DIR", store_.path()}};
  auto r = platform::run_captured(spec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_EQ(r->err, "ERROR: Access is denied.\n");
  EXPECT_FALSE(reg::get_value(kInternet, "ProxyEnable")->has_value());
}

}  // namespace

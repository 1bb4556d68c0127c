// The Windows tool stand-in, run as the real programs run it: by path, with
// an argument vector and an environment.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "../../platform/tests/test_support.h"
#include "platform/process.h"

namespace {

using nlohmann::json;
using platform::testing::read_text;
using platform::testing::TempFolder;
using platform::testing::write_text;

// A tool that cannot be started is reported as a test failure and gives an empty Captured, so the
// checks that follow fail instead of crashing.
platform::Captured run_tool(const std::string& program, std::vector<std::string> args,
                            std::vector<std::pair<std::string, std::string>> env) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  // Cleared unless the case sets them: a later entry of the same name wins.
  spec.env = {{"STAND_IN_LOG", ""}, {"STAND_IN_RULES", ""}};
  spec.env.insert(spec.env.end(), env.begin(), env.end());
  auto r = platform::run_captured(spec);
  if (!r) ADD_FAILURE() << r.error().message();
  return r ? *r : platform::Captured{};
}

// Path of an installed tool name inside STAND_IN_DIR.
std::string tool(const std::string& name) { return std::string(STAND_IN_DIR) + "/" + name; }

// json::parse throws on any line that is not complete JSON.
std::vector<json> log_lines(const std::string& path) {
  std::vector<json> lines;
  std::istringstream in(read_text(path));
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

TEST(WindowsToolStandIn, EveryToolNameIsInstalled) {
  for (const char* name : {"route", "netsh", "reg", "ipconfig", "taskkill", "powershell", "netstat", "hostname",
                           "explorer", "tap-windows"}) {
    EXPECT_EQ(access(tool(name).c_str(), X_OK), 0) << name;
  }
}

TEST(WindowsToolStandIn, RecordsOneLinePerRunWithTheArgumentsVerbatim) {
  TempFolder dir;
  const std::string log = dir / "calls.jsonl";
  // Through a symlink named ROUTE.EXE the ".exe" is dropped case-insensitively while the name's
  // case is kept, so the log shows "ROUTE".
  std::filesystem::create_symlink(tool("route"), dir / "ROUTE.EXE");
  // An empty argument, quotes, non-ASCII text and "$HOME" must all arrive unchanged, since no
  // shell sits between test and tool.
  const std::vector<std::string> args = {"add", "10.0.0.0", "mask 255.0.0.0", "", "\"quoted\"", "ünïcode", "$HOME"};
  run_tool(tool("route"), args, {{"STAND_IN_LOG", log}});
  run_tool(dir / "ROUTE.EXE", {"print"}, {{"STAND_IN_LOG", log}});
  run_tool(tool("hostname"), {}, {{"STAND_IN_LOG", log}});

  // The first line is compared as raw text: compact JSON, inner quotes escaped, non-ASCII kept as
  // UTF-8 bytes.
  EXPECT_EQ(read_text(log).substr(0, read_text(log).find('\n')),
            R"({"tool":"route","argv":["add","10.0.0.0","mask 255.0.0.0","","\"quoted\"","ünïcode","$HOME"]})");
  auto lines = log_lines(log);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], json({{"tool", "ROUTE"}, {"argv", {"print"}}}));
  EXPECT_EQ(lines[2], json({{"tool", "hostname"}, {"argv", json::array()}}));
}

TEST(WindowsToolStandIn, ConcurrentRunsKeepTheirLinesWhole) {
  TempFolder dir;
  const std::string log = dir / "calls.jsonl";
  // The 3000-character argument makes each line long, so lines of concurrent runs that mixed would
  // fail to parse.
  const std::string long_arg(3000, 'x');
  std::vector<std::thread> runs;
  for (int i = 0; i < 16; ++i) {
    runs.emplace_back([&, i] { run_tool(tool("netsh"), {std::to_string(i), long_arg}, {{"STAND_IN_LOG", log}}); });
  }
  for (auto& t : runs) t.join();
  auto lines = log_lines(log);  // throws on a torn line
  EXPECT_EQ(lines.size(), 16u);
}

TEST(WindowsToolStandIn, FirstMatchingRuleDecidesOutputAndStatus) {
  TempFolder dir;
  std::filesystem::create_directory(dir / "out");
  write_text(dir / "out/print.txt", "IPv4 Route Table\n");
  write_text(dir / "out/denied.txt", "The requested operation requires elevation.\n");
  write_text(dir / "ipconfig.txt", "Windows IP Configuration\n");
  // Order matters: "route delete" is taken by the second rule before the tool-less third one sees
  // it.
  write_text(dir / "rules.json", json::array({
                                              {{"tool", "route"}, {"match", "^print -4$"}, {"stdout", "out/print.txt"}},
                                              {{"tool", "route"}, {"match", "^delete"}, {"stderr", "out/denied.txt"}, {"exit", 1}},
                                              {{"match", "^delete"}, {"exit", 5}},
                                              {{"tool", "ipconfig"}, {"stdout", dir / "ipconfig.txt"}, {"exit", 0}},
                                          })
                                     .dump());
  const std::pair<std::string, std::string> rules = {"STAND_IN_RULES", dir / "rules.json"};
  // "route print" misses the anchored "^print -4$"; "netsh delete x" reaches the rule without a
  // tool and exits 5; "reg print -4" is skipped by the first rule's tool filter and matches none.
  const struct {
    const char* tool;
    std::vector<std::string> args;
    std::string out, err;
    int exit;
  } cases[] = {
      {"route", {"print", "-4"}, "IPv4 Route Table\n", "", 0},
      {"route", {"print"}, "", "", 0},  // no rule matches
      {"route", {"delete", "0.0.0.0"}, "", "The requested operation requires elevation.\n", 1},
      {"netsh", {"delete", "x"}, "", "", 5},  // a rule for any tool
      {"ipconfig", {"/flushdns"}, "Windows IP Configuration\n", "", 0},
      {"reg", {"print", "-4"}, "", "", 0},
  };
  for (const auto& c : cases) {
    auto r = run_tool(tool(c.tool), c.args, {rules});
    EXPECT_EQ(r.out, c.out) << c.tool << " " << c.args.at(0);
    EXPECT_EQ(r.err, c.err) << c.tool << " " << c.args.at(0);
    EXPECT_EQ(r.exit_code, c.exit) << c.tool << " " << c.args.at(0);
  }
}

// With no rules file the tool falls back to its own answer, which for taskkill is no output and
// status 0.
TEST(WindowsToolStandIn, WithoutRulesItIsSilentAndSucceeds) {
  auto r = run_tool(tool("taskkill"), {"/F", "/IM", "sing-box.exe"}, {});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_code, 0);
}

TEST(WindowsToolStandIn, AnUnusableRulesFileIsReported) {
  TempFolder dir;
  // Four ways a rules file is unusable: truncated JSON, a regex std::regex rejects, a stdout file
  // that is not there beside the rules file, and a rules file that does not exist; each must give
  // status 2 with the prefix.
  write_text(dir / "broken.json", "[{\"match\": ");
  write_text(dir / "bad-regex.json", R"([{"match": "("}])");
  write_text(dir / "missing-output.json", R"([{"stdout": "nowhere.txt"}])");
  for (const char* name : {"broken.json", "bad-regex.json", "missing-output.json", "absent.json"}) {
    auto r = run_tool(tool("reg"), {"query"}, {{"STAND_IN_RULES", dir / name}});
    EXPECT_EQ(r.exit_code, 2) << name;
    EXPECT_NE(r.err.find("windows-tool stand-in: "), std::string::npos) << name << ": " << r.err;
  }
}

}  // namespace

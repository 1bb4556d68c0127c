/*
 * Checks the JSON and console line formats against one fixed instant under set time zones, the
 * level parser against a table of names and numbers, and Logger behaviour through an in-memory
 * sink. The Logger tests cover the default level, a level shared between parent and child,
 * silencing levels and component placement. They also check whole lines under eight writing
 * threads and, in death tests, that fatal writes, closes and exits even when silenced.
 */
#include "logging/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace korvald::logging {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2026-12-15 08:04:05 UTC.
const system_clock::time_point kTime = sys_days{year{2026} / 12 / 15} + 8h + 4min + 5s;

// Sets TZ and calls tzset so localtime_r picks it up, then restores the previous value, or removes
// TZ, on destruction.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    const char* old = std::getenv("TZ");
    if (old) old_ = old;
    had_ = old != nullptr;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

struct JsonCase {
  const char* name;
  const char* tz;
  system_clock::time_point time;
  Level level;
  std::string message;
  Fields fields;
  std::string want;
};

// POSIX TZ signs are west-positive: "XYZ-1" is UTC+1, so 08:04:05 UTC prints as 09:04:05+01:00,
// and "ABC+3:30" prints as 04:34:05-03:30.
TEST(FormatJsonLine, Table) {
  const std::vector<JsonCase> cases = {
      {"start-up entry", "XYZ-1", kTime, Level::Info, "starting korvald",
       {{"version", "dev"}, {"build_time", "unknown"}, {"os", "windows"}, {"arch", "amd64"}},
       R"({"level":"info","version":"dev","build_time":"unknown","os":"windows","arch":"amd64",)"
       R"("time":"2026-12-15T09:04:05+01:00","message":"starting korvald"})"},
      {"component, error and duration keep their order", "XYZ-1", kTime, Level::Error, "connect failed",
       {{"component", "tunnel"}, {"server", "1.2.3.4"}, err("write config: disk full"), duration_ms("took", 1500us)},
       R"({"level":"error","component":"tunnel","server":"1.2.3.4","error":"write config: disk full",)"
       R"("took":1.5,"time":"2026-12-15T09:04:05+01:00","message":"connect failed"})"},
      {"zero offset is Z", "UTC0", kTime, Level::Warn, "w", {},
       R"({"level":"warn","time":"2026-12-15T08:04:05Z","message":"w"})"},
      {"negative half-hour offset", "ABC+3:30", kTime, Level::Debug, "d", {},
       R"({"level":"debug","time":"2026-12-15T04:34:05-03:30","message":"d"})"},
      {"fractions of a second are cut", "UTC0", kTime + 999ms, Level::Trace, "t", {},
       R"({"level":"trace","time":"2026-12-15T08:04:05Z","message":"t"})"},
      {"whole milliseconds, numbers, bools, null, objects", "UTC0", kTime, Level::Fatal, "f",
       {duration_ms("wait", 500ms), {"n", -3}, {"ok", true}, {"none", nullptr},
        {"config", nlohmann::ordered_json{{"b", 1}, {"a", nlohmann::ordered_json::array({"x"})}}}},
       R"({"level":"fatal","wait":500,"n":-3,"ok":true,"none":null,"config":{"b":1,"a":["x"]},)"
       R"("time":"2026-12-15T08:04:05Z","message":"f"})"},
      {"escapes", "UTC0", kTime, Level::Info, "say \"hi\"\n\\", {{"path", "C:\\x"}},
       R"({"level":"info","path":"C:\\x","time":"2026-12-15T08:04:05Z","message":"say \"hi\"\n\\"})"},
  };
  for (const auto& c : cases) {
    // Each case sets its own zone, and the zone is restored at the end of each iteration.
    ScopedTz tz(c.tz);
    EXPECT_EQ(format_json_line(c.level, c.time, c.message, c.fields), c.want) << c.name;
  }
}

struct ConsoleCase {
  const char* name;
  system_clock::time_point time;
  Level level;
  std::string message;
  Fields fields;
  std::string want;
};

// Colour is off, and under UTC kTime is 08:04, so lines start "8:04AM".
TEST(FormatConsoleLine, TablePlain) {
  ScopedTz tz("UTC0");
  const auto midnight = sys_days{year{2026} / 12 / 15};
  const std::vector<ConsoleCase> cases = {
      {"fields sorted", kTime, Level::Info, "starting korvald",
       {{"version", "dev"}, {"build_time", "unknown"}, {"os", "windows"}, {"arch", "amd64"}},
       "8:04AM INF starting korvald arch=amd64 build_time=unknown os=windows version=dev"},
      {"error first, text with blanks quoted", kTime, Level::Error, "connect failed",
       {{"component", "tunnel"}, {"path", "/tmp/x"}, err("write config: disk full")},
       "8:04AM ERR connect failed error=\"write config: disk full\" component=tunnel path=/tmp/x"},
      {"afternoon", midnight + 15h + 4min, Level::Warn, "w", {}, "3:04PM WRN w"},
      {"just after midnight", midnight + 30min, Level::Trace, "t", {}, "12:30AM TRC t"},
      {"noon", midnight + 12h + 5min, Level::Debug, "d", {}, "12:05PM DBG d"},
      {"fatal", kTime, Level::Fatal, "f", {}, "8:04AM FTL f"},
      {"no message", kTime, Level::Info, "", {{"a", "b"}}, "8:04AM INF a=b"},
      {"non-text values as JSON", kTime, Level::Info, "m",
       {{"ok", true}, duration_ms("took", 1500us), {"n", 7}, {"none", nullptr}, {"obj", {{"k", "v w"}}}},
       "8:04AM INF m n=7 none=null obj={\"k\":\"v w\"} ok=true took=1.5"},
      {"quoting", kTime, Level::Info, "m",
       {{"a", "tab\there"}, {"b", "back\\slash"}, {"c", "caf\xc3\xa9"}, {"d", "bad\xff"}, {"e", ""}, {"f", "q\""}},
       "8:04AM INF m a=\"tab\\there\" b=\"back\\\\slash\" c=\"caf\xc3\xa9\" d=\"bad\\xff\" e= f=\"q\\\"\""},
  };
  // In the quoting case, "café" is quoted but shown unescaped, the invalid byte 0xff becomes \xff,
  // and the empty value is written bare as "e=".
  for (const auto& c : cases) {
    EXPECT_EQ(format_console_line(c.level, c.time, c.message, c.fields, false), c.want) << c.name;
  }
}

// Pins the exact escape sequences, including the double reset from nested colours and the
// different nesting of the level tag and the error value.
TEST(FormatConsoleLine, Colours) {
  ScopedTz tz("UTC0");
  EXPECT_EQ(format_console_line(Level::Error, kTime, "m", {{"a", "b"}, err("boom")}, true),
            "\x1b[90m8:04AM\x1b[0m \x1b[1m\x1b[31mERR\x1b[0m\x1b[0m m "
            "\x1b[36merror=\x1b[0m\x1b[31m\x1b[1mboom\x1b[0m\x1b[0m \x1b[36ma=\x1b[0mb");
  EXPECT_EQ(format_console_line(Level::Info, kTime, "m", {}, true), "\x1b[90m8:04AM\x1b[0m \x1b[32mINF\x1b[0m m");
}

// Pairs of text and expected integer level. "" maps to 6, and numbers outside [-128, 127] or with
// extra characters map to Info (1).
TEST(ParseLevel, Table) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"trace", -1},   {"DEBUG", 0},  {"Info", 1},      {"warn", 2},    {"error", 3},   {"FATAL", 4},
      {"panic", 5},    {"disabled", 7}, {"", 6},        {"verbose", 1}, {"warning", 1}, {"-1", -1},
      {"3", 3},        {"+2", 2},     {"127", 127},     {"-128", -128}, {"128", 1},     {"-129", 1},
      {" 2", 1},       {"2.0", 1},    {"99999999999", 1}, {"0x1", 1},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(static_cast<int>(parse_level(text)), want) << "'" << text << "'";
  }
}

// The logger writes into a shared vector that the test reads directly. No lock is passed, since
// these tests log from one thread.
struct Captured {
  std::shared_ptr<std::vector<MemorySink::Entry>> entries = std::make_shared<std::vector<MemorySink::Entry>>();
  Logger logger;
  Captured() { logger.set_sink(std::make_unique<MemorySink>(entries)); }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : *entries) out.push_back(e.message);
    return out;
  }
};

void log_all_but_fatal(const Logger& log) {
  log.trace("trace");
  log.debug("debug");
  log.info("info");
  log.warn("warn");
  log.error("error");
}

TEST(Logger, DefaultsToInfo) {
  Captured c;
  log_all_but_fatal(c.logger);
  EXPECT_EQ(c.messages(), (std::vector<std::string>{"info", "warn", "error"}));
}

// The child was made before set_level yet follows it. A level set through the child changes the
// parent too, because both share one core.
TEST(Logger, LevelAppliesToEveryChild) {
  Captured c;
  Logger child = c.logger.with_component("tunnel");
  c.logger.set_level(Level::Warn);
  log_all_but_fatal(child);
  EXPECT_EQ(c.messages(), (std::vector<std::string>{"warn", "error"}));
  child.set_level(Level::Trace);
  c.logger.trace("t");
  EXPECT_EQ(c.messages().back(), "t");
}

// Every level here is above Error (3): "" gives 6, panic 5, disabled 7, "100" is a plain number.
// So none of the five entries is kept.
TEST(Logger, SilentLevels) {
  for (const char* name : {"", "panic", "disabled", "6", "100"}) {
    Captured c;
    c.logger.set_level(parse_level(name));
    log_all_but_fatal(c.logger);
    EXPECT_TRUE(c.entries->empty()) << "'" << name << "'";
  }
}

// A grandchild's component replaces its parent's instead of adding a second one, and the root
// logger adds none.
TEST(Logger, ComponentComesFirstAndIsReplacedInGrandchildren) {
  Captured c;
  Logger tunnel = c.logger.with_component("tunnel");
  tunnel.info("m", {{"a", 1}, {"b", 2}});
  tunnel.with_component("grpc").info("n", {{"a", 1}});
  c.logger.info("o", {{"a", 1}});
  ASSERT_EQ(c.entries->size(), 3u);
  auto keys = [](const Fields& f) {
    std::vector<std::string> out;
    for (const auto& x : f) out.push_back(x.key + "=" + x.value.dump());
    return out;
  };
  EXPECT_EQ(keys((*c.entries)[0].fields), (std::vector<std::string>{"component=\"tunnel\"", "a=1", "b=2"}));
  EXPECT_EQ(keys((*c.entries)[1].fields), (std::vector<std::string>{"component=\"grpc\"", "a=1"}));
  EXPECT_EQ(keys((*c.entries)[2].fields), (std::vector<std::string>{"a=1"}));
}

// The process id in the name keeps parallel test processes from sharing a file.
std::string temp_path(const char* name) {
  return (std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(getpid()))).string();
}

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// 8 threads each write 200 entries. Exactly 1600 lines, each valid JSON with an intact
// 100-character message, shows no entry was split or mixed.
TEST(Logger, ConcurrentEntriesAreWholeLines) {
  std::string path = temp_path("logger-threads");
  {
    Logger log;
    log.set_sink(json_sink(std::fopen(path.c_str(), "w"), true));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      // log is captured by reference, which is sound only because every thread is joined before
      // log leaves scope.
      threads.emplace_back([&log, t] {
        for (int i = 0; i < 200; ++i) log.info(std::string(100, static_cast<char>('a' + t)), {{"i", i}});
      });
    }
    for (auto& th : threads) th.join();
    // Replacing the sink destroys the owning FileSink, which closes the file before it is read
    // back.
    log.set_sink(nullptr);
  }
  std::ifstream in(path);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    EXPECT_EQ(j["message"].get<std::string>().size(), 100u);
  }
  EXPECT_EQ(lines, 1600);
  std::filesystem::remove(path);
}

TEST(LoggerDeathTest, FatalWritesClosesAndExits) {
  std::string path = temp_path("logger-fatal");
  // The block runs in a child process. The parent then reads the file, which proves the entry
  // reached disk before the exit.
  EXPECT_EXIT(
      {
        Logger log;
        log.set_sink(json_sink(std::fopen(path.c_str(), "w"), true));
        log.with_component("grpc").fatal("gRPC server exited with error", {err("listen: address in use")});
      },
      testing::ExitedWithCode(1), "");
  auto j = nlohmann::ordered_json::parse(read_all(path));
  EXPECT_EQ(j["level"], "fatal");
  EXPECT_EQ(j["component"], "grpc");
  EXPECT_EQ(j["error"], "listen: address in use");
  EXPECT_EQ(j["message"], "gRPC server exited with error");
  std::filesystem::remove(path);
}

// Level Disabled drops the fatal entry, but the process still exits with 1. fopen with "w" created
// the file, so it exists and is empty.
TEST(LoggerDeathTest, FatalExitsEvenWhenSilenced) {
  std::string path = temp_path("logger-fatal-silent");
  EXPECT_EXIT(
      {
        Logger log;
        log.set_sink(json_sink(std::fopen(path.c_str(), "w"), true));
        log.set_level(Level::Disabled);
        log.fatal("never written");
      },
      testing::ExitedWithCode(1), "");
  EXPECT_EQ(read_all(path), "");
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace korvald::logging

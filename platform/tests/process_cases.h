#pragma once
// Cases both forms of the process interface are tested on: argument
// vectors that must reach the child exactly as given (no shell, no
// re-splitting, whatever the platform's own quoting), and exit statuses;
// and the helpers both forms' tests use.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process.h"

namespace platform::testing {

inline const std::vector<std::vector<std::string>> kArgumentCases = {
    {"plain", "with space", "\"double\"", "'single'", "", "$HOME", "a;b", "`id`", "*", "back\\slash", "x > y"},
    {"trailing\\", "two trailing\\\\", "\\\\server\\share\\", "quote\\\"inside", "\\\"", "\\"},
    {"tab\there", "new\nline", "%PATH%", "a^b&c|d", "(x)", "\xc3\xbcnicode \xe2\x9c\x93"},
    {},
    {""},
    {"", ""},
};

inline const std::vector<int> kExitCases = {0, 1, 7, 255};

/// Runs the child to its end; a failure to start fails the test.
inline platform::Captured run_ok(const platform::ProcessSpec& spec) {
  auto r = platform::run_captured(spec);
  if (!r) ADD_FAILURE() << r.error().message();
  return r ? *r : platform::Captured{};
}

/// Each argument case through `argv_child(args)`, a child that prints its
/// arguments after its name, each followed by a NUL byte.
template <class ArgvChild>
void check_argument_cases(ArgvChild argv_child) {
  for (const auto& args : kArgumentCases) {
    auto captured = run_ok(argv_child(args));
    std::string expected;
    for (const auto& a : args) expected += a + '\0';
    EXPECT_EQ(captured.out, expected) << ::testing::PrintToString(args);
    EXPECT_EQ(captured.exit_code, 0);
  }
}

// Collects a stream and lets the test wait for a piece of it.
struct Collector {
  std::mutex mu;
  std::condition_variable cv;
  std::string text;
  platform::OutputSink sink() {
    return [this](std::string_view chunk) {
      std::lock_guard lock(mu);
      text.append(chunk);
      cv.notify_all();
    };
  }
  std::string wait_for_line() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return text.find('\n') != std::string::npos; });
    return text.substr(0, text.find('\n'));
  }
};

}  // namespace platform::testing

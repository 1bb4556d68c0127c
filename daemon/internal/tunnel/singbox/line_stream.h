#pragma once
// One long-lived HTTP GET on loopback whose body is read line by line, with
// no time-out; it ends when the scope is cancelled.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cancel.h"
#include "platform/result.h"

namespace korvald::tunnel::singbox {

/// How a stream ended.
struct LineStreamEnd {
  enum Kind {
    /// The request could not be made.
    CreateFailed,
    /// No answer came (nothing listens, for instance).
    ConnectFailed,
    /// The body ended.
    Finished,
    /// The line handler asked to stop.
    Stopped,
    /// The scope was cancelled.
    Cancelled,
    /// Reading failed after the answer began, or a line was too long.
    ReadError,
  } kind;
  std::string error;
};

/// Sends GET `url` with the request header lines `headers` ("Name: value")
/// and hands each line of the body (without its line end) to `onLine` until
/// it returns false. A line longer than `maxLine` bytes ends the reading
/// with a ReadError. No error text holds a header.
LineStreamEnd streamLines(const std::string& url, const std::vector<std::string>& headers,
                          std::shared_ptr<platform::CancelScope> scope, size_t maxLine,
                          const std::function<bool(std::string_view)>& onLine);

/// A whole answer of the controller.
struct ControllerAnswer {
  long status = 0;
  std::string body;
};

/// The longest answer controllerGet reads.
inline constexpr size_t kMaxAnswer = 64 * 1024;

/// Sends GET `url` with `headers` and reads the whole answer, within `limit`
/// or until `scope` is cancelled. No error text holds a header.
platform::Result<ControllerAnswer> controllerGet(const std::string& url, const std::vector<std::string>& headers,
                                                 std::shared_ptr<platform::CancelScope> scope,
                                                 std::chrono::milliseconds limit);

}  // namespace korvald::tunnel::singbox

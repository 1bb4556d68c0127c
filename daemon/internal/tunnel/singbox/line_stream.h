#pragma once
// One long-lived HTTP GET on loopback whose body is read line by line, with
// no time-out; it ends when the scope is cancelled.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cancel.h"

namespace korvald::tunnel {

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

}  // namespace korvald::tunnel

#pragma once
// One accepted TCP connection on the loop: what came in waits in input(),
// what goes out is written without ever blocking the loop.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "event_loop.h"

namespace stand_ins::engine {

class Connection {
 public:
  /// `on_input` runs after new bytes were added to input(); `on_closed`
  /// runs once when the peer has gone or close() was called, from a posted
  /// callback, so the owner may destroy the connection there.
  Connection(EventLoop& loop, int fd, std::function<void()> on_input, std::function<void()> on_closed);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// Queues `data` and writes what the socket takes now.
  void send(std::string_view data);
  /// Closes once everything queued has been written.
  void close_after_output();
  /// Closes now; queued output is dropped.
  void close();
  /// Writes what is queued, waiting up to one second (used before exit).
  void flush_before_exit();

  /// Bytes received and not yet taken by the owner.
  std::string& input() { return input_; }
  /// Stops reading (a session that ignores its peer keeps it open).
  bool closed() const { return fd_ < 0; }

 private:
  void on_ready(short revents);
  void write_pending();
  void update_events();

  EventLoop& loop_;
  int fd_;
  std::function<void()> on_input_;
  std::function<void()> on_closed_;
  std::string input_;
  std::string output_;
  bool close_when_written_ = false;
};

/// Takes the first line out of `buffer`: the text before "\n", a trailing
/// "\r" dropped. None while no line is complete.
std::optional<std::string> take_line(std::string& buffer);

}  // namespace stand_ins::engine

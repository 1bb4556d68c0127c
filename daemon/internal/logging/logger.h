#pragma once
// The service's structured log: entries with a level, a message and ordered
// key/value fields, written as JSON lines or as coloured console lines.
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace korvald::logging {

class RotatingFile;

enum class Level : int { Trace = -1, Debug = 0, Info = 1, Warn = 2, Error = 3, Fatal = 4, Panic = 5, Disabled = 7 };

/// Parses a level name or number; "panic", "disabled" and "" silence every
/// entry; anything unknown means info.
Level parse_level(const std::string& text);

/// One key/value field of an entry.
struct Field {
  std::string key;
  nlohmann::ordered_json value;
};

/// Field helpers: an error as its text under "error", a duration as a
/// decimal number of milliseconds.
Field err(const platform::Error& e);
Field err(const std::string& text);
Field duration_ms(const std::string& key, std::chrono::nanoseconds d);

using Fields = std::vector<Field>;

/// Where entries go. Implementations are called under the logger's lock.
class Sink {
 public:
  virtual ~Sink() = default;
  /// `fields` holds the component (if any) first, then the entry's fields.
  virtual void write(Level level, std::chrono::system_clock::time_point time, const std::string& message,
                     const Fields& fields) = 0;
};

/// JSON lines: level, component, fields in order, time (RFC 3339 local,
/// to the second, with offset), message.
std::unique_ptr<Sink> json_sink(std::FILE* out, bool close_on_destroy = false);
/// JSON lines appended to `file`, kept under its bound. An entry that
/// cannot be written is, at error level and above, written to `console`
/// instead, so a full disk does not hide why the service failed.
std::unique_ptr<Sink> bounded_json_sink(std::unique_ptr<RotatingFile> file, std::FILE* console);
/// Coloured console lines: "3:04PM INF message error=… a=b" (error first,
/// other fields in alphabetical order).
std::unique_ptr<Sink> console_sink(std::FILE* out);

/// Formats one JSON line (without the newline); shared by the sink and tests.
std::string format_json_line(Level level, std::chrono::system_clock::time_point time, const std::string& message,
                             const Fields& fields);
/// Formats one console line (without the newline). `color` adds ANSI colours.
std::string format_console_line(Level level, std::chrono::system_clock::time_point time,
                                const std::string& message, const Fields& fields, bool color);

/// A logger: a shared core (level and sink) plus fields of its own.
class Logger {
 public:
  /// A logger that writes JSON lines to standard error at info level.
  Logger();

  /// A child with the field `component` added.
  Logger with_component(const std::string& component) const;

  /// Process-wide settings; every logger made from this core follows them.
  void set_level(Level level) const;
  Level level() const;
  void set_sink(std::unique_ptr<Sink> sink) const;

  void trace(const std::string& msg, Fields fields = {}) const { log(Level::Trace, msg, std::move(fields)); }
  void debug(const std::string& msg, Fields fields = {}) const { log(Level::Debug, msg, std::move(fields)); }
  void info(const std::string& msg, Fields fields = {}) const { log(Level::Info, msg, std::move(fields)); }
  void warn(const std::string& msg, Fields fields = {}) const { log(Level::Warn, msg, std::move(fields)); }
  void error(const std::string& msg, Fields fields = {}) const { log(Level::Error, msg, std::move(fields)); }
  /// Writes the entry when the level allows it, closes the sink and ends the
  /// program with status 1.
  [[noreturn]] void fatal(const std::string& msg, Fields fields = {}) const;

  void log(Level level, const std::string& msg, Fields fields) const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
  Fields own_;
};

/// A sink that keeps entries in memory, for tests.
class MemorySink : public Sink {
 public:
  struct Entry {
    Level level;
    std::string message;
    Fields fields;
  };
  /// `lock`, when given, is held while an entry is added, so a test may read
  /// `entries` under the same lock while other threads log.
  explicit MemorySink(std::shared_ptr<std::vector<Entry>> entries, std::shared_ptr<std::mutex> lock = nullptr)
      : entries_(std::move(entries)), lock_(std::move(lock)) {}
  void write(Level level, std::chrono::system_clock::time_point, const std::string& message,
             const Fields& fields) override {
    std::unique_lock<std::mutex> guard;
    if (lock_) guard = std::unique_lock(*lock_);
    entries_->push_back({level, message, fields});
  }

 private:
  std::shared_ptr<std::vector<Entry>> entries_;
  std::shared_ptr<std::mutex> lock_;
};

}  // namespace korvald::logging

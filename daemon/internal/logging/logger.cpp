/*
 * Formats log entries as JSON lines or console lines and hands them to sinks, behind a Logger
 * whose copies share one Core. log reads the Core's atomic level without locking. It then puts the
 * logger's own fields (the component) first and writes through the Core's sink while holding the
 * Core's mutex, so sink calls never overlap. with_component copies a logger and changes only its
 * own fields, so level and sink changes reach every copy. fatal logs, destroys the sink under the
 * lock, flushes every C stream and ends the process with status 1.
 */
#include "logging/logger.h"

#include "logging/quote.h"
#include "logging/rotating_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "platform/ascii.h"

namespace korvald::logging {

namespace {

const char* level_name(Level level) {
  switch (level) {
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    case Level::Fatal: return "fatal";
    case Level::Panic: return "panic";
    // Any value not listed, such as Disabled or a number from parse_level, gets an empty name in
    // the JSON "level".
    default: return "";
  }
}

// Flooring to whole seconds first is what cuts fractions: kTime plus 999ms still prints :05.
// localtime_r follows the current TZ and writes no shared static buffer.
std::tm local_tm(std::chrono::system_clock::time_point time) {
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(time));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

// RFC 3339 to the second; a zero offset is written "Z".
std::string rfc3339_local(std::chrono::system_clock::time_point time) {
  std::tm tm = local_tm(time);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // tm_gmtoff is seconds east of UTC. Under TZ "ABC+3:30" it is -12600, giving sign '-',
  // 12600/3600 = 3 and (12600%3600)/60 = 30, so "-03:30".
  long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  offset = offset < 0 ? -offset : offset;
  return out + fmt::format("{}{:02}:{:02}", sign, offset / 3600, (offset % 3600) / 60);
}

// "3:04PM": hour on the 12-hour clock without a leading zero.
std::string kitchen_time(std::chrono::system_clock::time_point time) {
  std::tm tm = local_tm(time);
  // 0 becomes 12, so 00:30 is "12:30AM" and 12:05 is "12:05PM". 15:04 gives 3 and "PM".
  int hour = tm.tm_hour % 12;
  if (hour == 0) hour = 12;
  return fmt::format("{}:{:02}{}", hour, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM");
}

std::string dump(const nlohmann::ordered_json& value) {
  // Compact output with non-ASCII kept as is. The replace handler puts U+FFFD in place of invalid
  // UTF-8 instead of throwing.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Console values are quoted when they hold anything but printable ASCII
// without blanks, backslashes or quotes.
bool needs_quote(const std::string& s) {
  // Any byte of 0x7f or above counts, so "café" is quoted. An empty string has no bytes and is
  // written bare, as "e=".
  return std::any_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c > 0x7e || c == ' ' || c == '\\' || c == '"';
  });
}

std::string colorize(const std::string& s, int code, bool color) {
  // Each wrap adds its own reset, so nesting two colours ends with two resets.
  return color ? fmt::format("\x1b[{}m{}\x1b[0m", code, s) : s;
}

constexpr int kRed = 31, kGreen = 32, kYellow = 33, kMagenta = 35, kCyan = 36, kBold = 1, kDarkGray = 90;

std::string console_level(Level level, bool color) {
  switch (level) {
    case Level::Trace: return colorize("TRC", kMagenta, color);
    case Level::Debug: return colorize("DBG", kYellow, color);
    case Level::Info: return colorize("INF", kGreen, color);
    case Level::Warn: return colorize("WRN", kRed, color);
    // Red is applied inside and bold outside, giving "\x1b[1m\x1b[31mERR\x1b[0m\x1b[0m".
    case Level::Error: return colorize(colorize("ERR", kRed, color), kBold, color);
    case Level::Fatal: return colorize(colorize("FTL", kRed, color), kBold, color);
    case Level::Panic: return colorize(colorize("PNC", kRed, color), kBold, color);
    default: return colorize("???", kBold, color);
  }
}

// Serves both json_sink and console_sink. console_ picks the format, and console lines are always
// coloured. The stream is closed on destruction only when owned, otherwise just flushed.
class FileSink : public Sink {
 public:
  FileSink(std::FILE* out, bool close_on_destroy, bool console)
      : out_(out), close_(close_on_destroy), console_(console) {}
  ~FileSink() override {
    if (close_) {
      std::fclose(out_);
    } else {
      std::fflush(out_);
    }
  }
  void write(Level level, std::chrono::system_clock::time_point time, const std::string& message,
             const Fields& fields) override {
    // The whole line is built first and written with one fwrite under the logger's lock, so
    // concurrent entries never interleave within a line.
    std::string line = console_ ? format_console_line(level, time, message, fields, true)
                                : format_json_line(level, time, message, fields);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
  }

 private:
  std::FILE* out_;
  bool close_;
  bool console_;
};

// Writes JSON lines to a RotatingFile. When that write reports failure, only entries of Error and
// above (also Fatal, Panic, Disabled and higher numbers) are copied to the console; lower ones are
// dropped.
class BoundedSink : public Sink {
 public:
  BoundedSink(std::unique_ptr<RotatingFile> file, std::FILE* console) : file_(std::move(file)), console_(console) {}
  void write(Level level, std::chrono::system_clock::time_point time, const std::string& message,
             const Fields& fields) override {
    std::string line = format_json_line(level, time, message, fields) + "\n";
    // Compared as ints: Error is 3, so Trace through Warn (-1 to 2) stop here.
    if (file_->write(line) || static_cast<int>(level) < static_cast<int>(Level::Error)) return;
    std::fwrite(line.data(), 1, line.size(), console_);
    std::fflush(console_);
  }

 private:
  std::unique_ptr<RotatingFile> file_;
  std::FILE* console_;
};

}  // namespace

std::unique_ptr<Sink> bounded_json_sink(std::unique_ptr<RotatingFile> file, std::FILE* console) {
  return std::make_unique<BoundedSink>(std::move(file), console);
}

// Names match in any letter case. Otherwise the whole text must be an integer in [-128, 127], with
// an optional '+', or the result is Info. So "+2" gives 2, but " 2", "2.0", "0x1", "128" and
// "99999999999" (out of int range) all give Info.
Level parse_level(const std::string& text) {
  static const std::pair<const char*, Level> kNames[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},   {"error", Level::Error}, {"fatal", Level::Fatal},
      {"panic", Level::Panic}, {"disabled", Level::Disabled}};
  // The empty name is the "no level" value, which sits above every entry.
  if (text.empty()) return static_cast<Level>(6);
  std::string lower = platform::ascii_lower(text);
  for (const auto& [name, level] : kNames) {
    if (lower == name) return level;
  }
  std::string_view digits = text;
  // from_chars rejects '+', so it is stripped, but only when digits follow. A lone "+" stays and
  // fails parsing.
  if (digits.size() > 1 && digits.front() == '+') digits.remove_prefix(1);
  int number = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec != std::errc() || end != digits.data() + digits.size() || number < -128 || number > 127) {
    return Level::Info;
  }
  return static_cast<Level>(number);
}

// Both overloads use the key "error", which console lines sort first and show in red.
Field err(const platform::Error& e) { return {"error", e.message()}; }
Field err(const std::string& text) { return {"error", text}; }

// 500ms is 500000000 ns, a whole number, so it is written as the integer 500. 1500us is 1500000
// ns, so it is written as the double 1.5.
Field duration_ms(const std::string& key, std::chrono::nanoseconds d) {
  auto ns = d.count();
  // A whole number of milliseconds is written without a fraction.
  if (ns % 1000000 == 0) return {key, ns / 1000000};
  return {key, static_cast<double>(ns) / 1e6};
}

// Level always comes first and time and message last, with the fields in their given order
// between. Every key and value goes through dump for escaping. Duplicate keys are written as
// given.
std::string format_json_line(Level level, std::chrono::system_clock::time_point time, const std::string& message,
                             const Fields& fields) {
  std::string out = "{\"level\":" + dump(level_name(level));
  for (const auto& f : fields) {
    out += "," + dump(f.key) + ":" + dump(f.value);
  }
  out += ",\"time\":" + dump(rfc3339_local(time));
  out += ",\"message\":" + dump(message) + "}";
  return out;
}

// Pointers are sorted rather than copies. stable_sort puts "error" fields first, then the others
// by byte order of key, keeping the input order of equal keys. An empty message is left out so no
// double space appears.
std::string format_console_line(Level level, std::chrono::system_clock::time_point time,
                                const std::string& message, const Fields& fields, bool color) {
  std::vector<std::string> parts = {colorize(kitchen_time(time), kDarkGray, color), console_level(level, color)};
  if (!message.empty()) parts.push_back(message);

  std::vector<const Field*> sorted;
  for (const auto& f : fields) sorted.push_back(&f);
  std::stable_sort(sorted.begin(), sorted.end(), [](const Field* a, const Field* b) {
    bool a_err = a->key == "error", b_err = b->key == "error";
    if (a_err != b_err) return a_err;
    return a->key < b->key;
  });
  for (const Field* f : sorted) {
    std::string text;
    if (f->value.is_string()) {
      const auto& s = f->value.get_ref<const std::string&>();
      // AllCharacters shows valid non-ASCII characters as they are. Only ASCII controls,
      // backslashes, quotes and invalid bytes are escaped.
      text = needs_quote(s) ? quote(s, Shown::AllCharacters) : s;
    } else {
      text = dump(f->value);
    }
    bool is_err = f->key == "error";
    std::string name = colorize(f->key + "=", kCyan, color);
    // The error value gets bold inside red, the reverse of the level tag's nesting.
    parts.push_back(name + (is_err ? colorize(colorize(text, kBold, color), kRed, color) : text));
  }

  std::string line;
  for (const auto& p : parts) {
    if (!line.empty()) line += ' ';
    line += p;
  }
  return line;
}

std::unique_ptr<Sink> json_sink(std::FILE* out, bool close_on_destroy) {
  return std::make_unique<FileSink>(out, close_on_destroy, false);
}

// Console sinks never close their stream, only flush it.
std::unique_ptr<Sink> console_sink(std::FILE* out) { return std::make_unique<FileSink>(out, false, true); }

// level is atomic so log can drop an entry without taking mu. mu guards sink and every call into
// it.
struct Logger::Core {
  std::atomic<int> level{static_cast<int>(Level::Info)};
  std::mutex mu;
  std::unique_ptr<Sink> sink;
};

// stderr is not owned, so replacing this sink only flushes it.
Logger::Logger() : core_(std::make_shared<Core>()) { core_->sink = json_sink(stderr); }

// The copy shares core_ and copies own_. An existing component is replaced in place, so a
// grandchild carries one component; otherwise the component is put first.
Logger Logger::with_component(const std::string& component) const {
  Logger child = *this;
  auto it = std::find_if(child.own_.begin(), child.own_.end(), [](const Field& f) { return f.key == "component"; });
  if (it != child.own_.end()) {
    it->value = component;
  } else {
    child.own_.insert(child.own_.begin(), Field{"component", component});
  }
  return child;
}

void Logger::set_level(Level level) const { core_->level.store(static_cast<int>(level)); }

Level Logger::level() const { return static_cast<Level>(core_->level.load()); }

// old is declared outside the locked block, so the previous sink's destructor (fclose or fflush)
// runs after mu is released. Passing nullptr leaves log writing nothing.
void Logger::set_sink(std::unique_ptr<Sink> sink) const {
  std::unique_ptr<Sink> old;
  {
    std::lock_guard lock(core_->mu);
    old = std::exchange(core_->sink, std::move(sink));
  }
}

void Logger::log(Level level, const std::string& msg, Fields fields) const {
  // An entry below the stored level returns before taking the time or the lock. Disabled (7) is
  // above every named level, so it drops them all, fatal included.
  if (static_cast<int>(level) < core_->level.load()) return;
  auto now = std::chrono::system_clock::now();
  // The logger's own fields go before the entry's, as Sink promises.
  if (!own_.empty()) fields.insert(fields.begin(), own_.begin(), own_.end());
  // Held across write, so sink calls from different threads run one at a time.
  std::lock_guard lock(core_->mu);
  if (core_->sink) core_->sink->write(level, now, msg, fields);
}

// The entry may be dropped by level, but the exit always happens.
void Logger::fatal(const std::string& msg, Fields fields) const {
  log(Level::Fatal, msg, std::move(fields));
  {
    std::lock_guard lock(core_->mu);
    // Taking mu waits for a write in progress on another thread. Afterwards other threads find no
    // sink and write nothing.
    core_->sink.reset();  // closes a log file, flushes a stream
  }
  // Flushes every open C output stream, because _Exit does not.
  std::fflush(nullptr);
  // No static destructors: other threads may still be running.
  std::_Exit(1);
}

}  // namespace korvald::logging

/*
 * Wraps spdlog's thread-safe rotating file sink so each record goes to the file exactly as given
 * and is flushed at once. The caller's hook runs before every opening of the file.
 */
#include "logging/rotating_file.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>

namespace korvald::logging {

RotatingFile::RotatingFile(const std::string& path, FileBound bound,
                           std::function<void(const std::string&)> before_open) {
  spdlog::file_event_handlers handlers;
  handlers.before_open = std::move(before_open);
  // The false turns rotate_on_open off, so an existing file is appended to at start rather than
  // rotated away.
  auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, bound.max_bytes, bound.rotated, false,
                                                                     handlers);
  // The record is written as it is: no time stamp or line end added.
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, ""));
  sink_ = std::move(sink);
}

RotatingFile::~RotatingFile() = default;

bool RotatingFile::write(std::string_view record) {
  try {
    sink_->log(spdlog::details::log_msg(spdlog::source_loc{}, "", spdlog::level::info,
                                        spdlog::string_view_t(record.data(), record.size())));
    sink_->flush();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace korvald::logging

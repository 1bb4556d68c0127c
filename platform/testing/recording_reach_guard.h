#pragma once
// The engines' block in a form that enforces nothing and records what it was
// asked, for tests whose children run outside a network of their own.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/engine_reach.h"

namespace platform::reach {

/// Each add and each removal is a line of lines(), and of the file `path`
/// when one is given: "add GROUP_ID PROGRAM ALLOWED..." and "remove
/// GROUP_ID", ALLOWED as "tcp:127.0.0.1:5000". Made with std::make_shared.
class RecordingGuard : public Guard, public std::enable_shared_from_this<RecordingGuard> {
 public:
  explicit RecordingGuard(std::string path = "") : path_(std::move(path)) {}
  Result<std::unique_ptr<Block>> add(const Target& target, const std::vector<Allowed>& allowed) override;
  void remove_stale() override;
  std::vector<std::string> lines() const;
  void record(const std::string& line);

 private:
  std::string path_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace platform::reach

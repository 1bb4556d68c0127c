// The recording form of the engines' block.
#include "recording_reach_guard.h"

#include <fstream>

namespace platform::reach {
namespace {

class RecordedBlock : public Block {
 public:
  // The block holds the guard through a shared_ptr, so the guard is still there when the
  // destructor writes the "remove" line.
  RecordedBlock(std::shared_ptr<RecordingGuard> guard, uint64_t id) : guard_(std::move(guard)), id_(id) {}
  ~RecordedBlock() override { guard_->record("remove " + std::to_string(id_)); }

 private:
  std::shared_ptr<RecordingGuard> guard_;
  uint64_t id_;
};

}  // namespace

Result<std::unique_ptr<Block>> RecordingGuard::add(const Target& target, const std::vector<Allowed>& allowed) {
  std::string line = "add " + std::to_string(target.group_id) + " " + target.program;
  for (const Allowed& a : allowed) line += " " + text_of(a);
  record(line);
  // shared_from_this() works only when the guard is already owned by a shared_ptr, hence the
  // std::make_shared rule.
  return std::unique_ptr<Block>(new RecordedBlock(shared_from_this(), target.group_id));
}

void RecordingGuard::remove_stale() { record("remove stale"); }

std::vector<std::string> RecordingGuard::lines() const {
  std::lock_guard lock(mu_);
  // Returns a copy taken under the lock, so a caller never reads the vector while record() is
  // changing it.
  return lines_;
}

void RecordingGuard::record(const std::string& line) {
  std::lock_guard lock(mu_);
  lines_.push_back(line);
  if (!path_.empty()) {
    // The file is reopened for append on each line, still under the lock, so its lines keep the
    // same order as lines().
    std::ofstream(path_, std::ios::app) << line << "\n";
  }
}

}  // namespace platform::reach

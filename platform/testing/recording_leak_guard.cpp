// The recording form of the IPv6 block.
#include "recording_leak_guard.h"

namespace platform::leak {
namespace {

// The block that add() hands out; it writes into the same shared recording, so its lines fall
// among those of the engines' block.
class RecordedBlock : public Block {
 public:
  explicit RecordedBlock(std::shared_ptr<platform::reach::RecordingGuard> lines) : lines_(std::move(lines)) {}
  ~RecordedBlock() override { lines_->record("leak release"); }
  Status allow(const Allowed& allowed) override {
    // The check runs before anything is recorded, so a refused allow leaves no line.
    if (auto bad = check(allowed); !bad.ok()) return bad.error();
    lines_->record("leak allow " + text_of(allowed));
    return {};
  }

 private:
  std::shared_ptr<platform::reach::RecordingGuard> lines_;
};

}  // namespace

Result<std::unique_ptr<Block>> RecordingGuard::add(const Allowed& allowed) {
  if (auto bad = check(allowed); !bad.ok()) return bad.error();
  lines_->record("leak hold " + text_of(allowed));
  // The block shares `lines_`, so the recording stays alive as long as any block does.
  return std::unique_ptr<Block>(new RecordedBlock(lines_));
}

void RecordingGuard::remove_stale() { lines_->record("leak remove stale"); }

}  // namespace platform::leak

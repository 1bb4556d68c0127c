#pragma once
// The IPv6 block in a form that enforces nothing and records what it was
// asked, among the lines of a recording of the engines' block, so that a
// test sees both in the order they came.
#include <memory>

#include "platform/leak_block.h"
#include "recording_reach_guard.h"

namespace platform::leak {

/// Each add is "leak hold ALLOWED", each allow() "leak allow ALLOWED",
/// each removal "leak release", remove_stale() "leak remove stale"; ALLOWED
/// as text_of() writes it. A refused `allowed` is refused as the system's
/// forms refuse it, and recorded as nothing.
class RecordingGuard : public Guard {
 public:
  explicit RecordingGuard(std::shared_ptr<platform::reach::RecordingGuard> lines) : lines_(std::move(lines)) {}
  Result<std::unique_ptr<Block>> add(const Allowed& allowed) override;
  void remove_stale() override;

 private:
  std::shared_ptr<platform::reach::RecordingGuard> lines_;
};

}  // namespace platform::leak

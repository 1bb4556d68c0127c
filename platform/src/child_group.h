#pragma once
// A control group of its own for a child tied to this process, the
// counterpart of the Windows job object: every socket the child makes
// carries the group's id, which the socket-diagnostics query reads back, so
// telling the child's connections apart costs one lookup however many
// descriptors it holds.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/unique_fd.h"

namespace platform::detail {

/// One child's group, made before the fork and removed once the child ended.
class ChildGroup {
 public:
  /// A new empty group, or null when the system offers none (no writable
  /// cgroup v2 hierarchy); the child then runs in this process's group.
  static std::unique_ptr<ChildGroup> make();
  ~ChildGroup();
  ChildGroup(const ChildGroup&) = delete;
  ChildGroup& operator=(const ChildGroup&) = delete;

  /// The group's folder, open: a child started with it is born in the group,
  /// which costs nothing, where a move of a running process into it waits for
  /// the kernel's grace period (milliseconds).
  int folder_fd() const { return folder_.get(); }
  /// The group's process list, open for writing: a child not born in the
  /// group writes "0" to it before exec and so moves itself in.
  int procs_fd() const { return procs_.get(); }
  /// Closes folder_fd and procs_fd once the child has started; then tells whether `pid`
  /// runs in the group, and if so remembers it for group_of.
  bool adopt(pid_t pid);
  /// The group's folder, its depth below the hierarchy's root and its id.
  const std::string& path() const { return path_; }
  int level() const { return level_; }
  uint64_t id() const { return id_; }
  /// Called once the child has been reaped: its pid is no longer the
  /// group's, and the group is removed when empty.
  void forget();

 private:
  ChildGroup(std::string path, int level, uint64_t id, UniqueFd folder, UniqueFd procs)
      : path_(std::move(path)), level_(level), id_(id), folder_(std::move(folder)), procs_(std::move(procs)) {}
  std::string path_;
  int level_;
  uint64_t id_;
  UniqueFd folder_;
  UniqueFd procs_;
  pid_t pid_ = -1;
};

/// The id of the group of its own that the running child `pid` was started
/// in, if any.
std::optional<uint64_t> group_of(pid_t pid);

}  // namespace platform::detail

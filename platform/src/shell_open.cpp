#include "platform/shell_open.h"

#include <thread>

namespace platform::shell {

Status start_detached(std::string_view tool, std::vector<std::string> args, const tools::RunOptions& opts) {
  auto spec = tools::spec(tool, std::move(args), opts);
  if (!spec) return spec.error();
  auto child = ChildProcess::start(*spec, {}, {}, opts.scope);
  if (!child) return child.error();
  // A ChildProcess ends its child when it goes, so the handle lives on a
  // thread of its own until the handler exits by itself.
  std::thread([child = std::move(child.value())]() mutable { child->wait(); }).detach();
  return {};
}

#ifndef _WIN32
Status open(std::string_view item) {
  tools::RunOptions opts;
  opts.hide_window = true;
  return start_detached("explorer", {std::string(item)}, opts);
}
#endif

}  // namespace platform::shell

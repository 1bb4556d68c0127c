/*
 * Runs nftables command text through libnftables with output and error text captured, and uses
 * that to delete inet tables left by processes that have ended. run() makes a fresh context for
 * each call, so calls share no state.
 */
#include "nft_run.h"

#include <nftables/libnftables.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace platform::nft {

Result<std::string> run(const std::string& commands) {
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  if (!ctx) return Error("nftables: no context");
  nft_ctx_buffer_output(ctx);
  nft_ctx_buffer_error(ctx);
  const int rc = nft_run_cmd_from_buffer(ctx, commands.c_str());
  // Each read of a buffer also empties it.
  const char* out_text = nft_ctx_get_output_buffer(ctx);
  const char* err_text = nft_ctx_get_error_buffer(ctx);
  std::string out = out_text ? out_text : "";
  std::string err = err_text ? err_text : "";
  nft_ctx_free(ctx);
  if (rc != 0) {
    while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
    size_t line = err.find('\n');
    return Error("nftables: " + (err.empty() ? std::string("failed") : err.substr(0, line)));
  }
  return out;
}

void remove_tables_of_ended_processes(const std::string& prefix) {
  auto listed = run("list tables inet\n");
  if (!listed.ok()) return;
  std::istringstream lines(listed.value());
  for (std::string line; std::getline(lines, line);) {
    constexpr std::string_view kHead = "table inet ";
    if (!line.starts_with(kHead)) continue;
    std::string name = line.substr(kHead.size());
    if (!name.starts_with(prefix)) continue;
    // atol reads the leading digits after the prefix, so "prefix4242" gives 4242. A name without
    // digits gives 0 and is skipped.
    pid_t owner = static_cast<pid_t>(std::atol(name.c_str() + prefix.size()));
    // Signal 0 only tests whether the process exists. Only ESRCH, meaning no such process, deletes
    // the table. EPERM means the process exists under another user, so its table stays, and this
    // process's own table is never touched.
    if (owner > 0 && owner != ::getpid() && ::kill(owner, 0) != 0 && errno == ESRCH) {
      (void)run("delete table inet " + name + "\n");
    }
  }
}

}  // namespace platform::nft

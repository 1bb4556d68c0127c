// The start-up's mode choice and service mode with a fake server and
// tunnel: "--live" starts with a live tunnel. Log entries go to standard
// error as JSON lines.
#include <string>

#include "service_windows.h"
#include "testing/fakes.h"

int main(int argc, char** argv) {
  using namespace korvald::startup;
  bool live = argc > 1 && std::string(argv[1]) == "--live";
  korvald::logging::Logger log;
  testing::FakeServer server(log);
  testing::FakeTunnel tunnel(log, live);
  Context ctx = platform::CancelScope::make();

  platform::Status ran = runService(ctx, server, tunnel, log);
  if (!ran) log.fatal("daemon execution failed", {korvald::logging::err(ran.error())});
  log.info("korvald shut down cleanly");
  ctx->cancel();
  return 0;
}

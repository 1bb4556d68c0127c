// A tiny service on the platform dispatcher. It reports start pending and
// running, answers Interrogate with the current status, echoes any other
// control as a running report whose check point is the control's number,
// and on Stop or Shutdown reports stop pending and returns.
//   --accept-none   accept no controls
//   --exit N        return exit code N (with --specific: service-specific)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/service_control.h"

namespace svc = platform::service;

namespace {

class EchoService : public svc::Handler {
 public:
  uint32_t accepts = svc::kAcceptStop | svc::kAcceptShutdown;
  svc::ExitCode exit;

  svc::ExitCode Execute(const std::vector<std::string>& args, svc::ChangeRequests& requests,
                        svc::StatusReports& changes) override {
    std::fprintf(stderr, "args=%s\n", args.empty() ? "" : args[0].c_str());
    changes.report({svc::State::StartPending});
    changes.report({svc::State::Running, accepts});
    for (;;) {
      svc::ChangeRequest request = requests.receive();
      auto cmd = static_cast<uint32_t>(request.cmd);
      if (request.cmd == svc::Cmd::Interrogate) {
        changes.report(request.current_status);
      } else if (request.cmd == svc::Cmd::Stop || request.cmd == svc::Cmd::Shutdown) {
        std::fprintf(stderr, "stopping on %u\n", cmd);
        changes.report({svc::State::StopPending});
        return exit;
      } else {
        changes.report({svc::State::Running, accepts, cmd});
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  EchoService service;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--accept-none") service.accepts = 0;
    if (arg == "--specific") service.exit.service_specific = true;
    if (arg == "--exit" && i + 1 < argc) service.exit.code = static_cast<uint32_t>(std::atoi(argv[++i]));
  }
  auto interactive = svc::is_interactive_session();
  std::fprintf(stderr, "interactive=%d\n", interactive.ok() && *interactive ? 1 : 0);
  std::fflush(stderr);

  platform::Status ran = svc::run("echo", service);
  if (!ran) {
    std::fprintf(stderr, "error: %s\n", ran.error().message().c_str());
    return 3;
  }
  return 0;
}

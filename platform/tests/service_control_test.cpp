#include "platform/service_control.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace svc = platform::service;

namespace {

class NeverRun : public svc::Handler {
 public:
  bool ran = false;
  svc::ExitCode Execute(const std::vector<std::string>&, svc::ChangeRequests&, svc::StatusReports&) override {
    ran = true;
    return {};
  }
};

TEST(ServiceDispatcher, FailsWhenNotStartedByTheManager) {
  ::unsetenv(svc::kControlEnv);
  NeverRun handler;
  platform::Status ran = svc::run("korvald", handler);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message(), "the service process could not connect to the service controller");
  EXPECT_FALSE(handler.ran);
}

TEST(ServiceDispatcher, FailsWhenTheManagerCannotBeReached) {
  ::setenv(svc::kControlEnv, "/nonexistent/control.sock", 1);
  NeverRun handler;
  platform::Status ran = svc::run("korvald", handler);
  ::unsetenv(svc::kControlEnv);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message(),
            "the service process could not connect to the service controller: "
            "connect /nonexistent/control.sock: no such file or directory");
  EXPECT_FALSE(handler.ran);
}

TEST(ServiceWire, StatusLinesReadBack) {
  svc::ServiceStatus status{svc::State::Running, svc::kAcceptStop | svc::kAcceptShutdown, 3, 4, 1066, 7};
  std::string line = svc::wire::status_line(status);
  ASSERT_EQ(line.back(), '\n');
  line.pop_back();
  EXPECT_EQ(line, "status 4 5 3 4 1066 7");
  EXPECT_EQ(svc::wire::parse_status(line), status);
}

TEST(ServiceWire, RejectsMalformedLines) {
  const char* const status_lines[] = {"status 4 5 3 4 1066", "status 4 5 3 4 1066 7 8", "state 4 5 3 4 0 0",
                                      "status 4 5 3 4 0 -1", "status 4 5 3 4 0 x", "status 4 5 3 4 0 99999999999"};
  for (const char* line : status_lines) EXPECT_FALSE(svc::wire::parse_status(line)) << line;
  EXPECT_EQ(svc::wire::parse_control("control 200"), 200u);
  const char* const control_lines[] = {"control", "control x", "control 1 2", "ctrl 1", "control -1"};
  for (const char* line : control_lines) EXPECT_FALSE(svc::wire::parse_control(line)) << line;
}

}  // namespace

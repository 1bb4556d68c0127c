/*
 * Tests service mode and the mode choice at three levels. vpnService::Execute is fed queued
 * control requests and its status reports are recorded. runService runs with hooks that replace
 * the session check, the dispatcher and the notifications. The built service_mode_program is run
 * end to end, once under a scripted service-manager session and once with no manager, and its JSON
 * log on standard error is checked.
 */
#include "service_windows.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <sstream>

#include "service_manager_session.h"
#include "testing/fakes.h"

// The process environment, copied (minus the control variable) for the spawned program.
extern char** environ;

namespace korvald::startup {
namespace {

namespace svc = platform::service;
using testing::FakeServer;
using testing::FakeTunnel;

// Keeps every reported status in order, so a whole run's sequence can be compared at once.
class RecordingReports : public svc::StatusReports {
 public:
  void report(const svc::ServiceStatus& status) override { reports.push_back(status); }
  std::vector<svc::ServiceStatus> reports;
};

struct Recorder {
  std::shared_ptr<std::vector<logging::MemorySink::Entry>> entries =
      std::make_shared<std::vector<logging::MemorySink::Entry>>();
  logging::Logger log;
  Recorder() { log.set_sink(std::make_unique<logging::MemorySink>(entries)); }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : *entries) out.push_back(e.message);
    return out;
  }
};

const svc::ServiceStatus kStartPending{svc::State::StartPending};
// While running, the service accepts exactly Stop and Shutdown.
const svc::ServiceStatus kRunning{svc::State::Running, svc::kAcceptStop | svc::kAcceptShutdown};
const svc::ServiceStatus kStopPending{svc::State::StopPending};
const svc::ServiceStatus kStopped{svc::State::Stopped};

TEST(VpnServiceExecute, FollowsTheControlRequests) {
  // Arbitrary field values: Execute reports the status it was given unchanged, so equality shows
  // the echo.
  const svc::ServiceStatus interrogated{svc::State::Running, 5, 9, 0, 0, 0};
  struct Case {
    std::string name;
    bool live;
    std::vector<svc::ChangeRequest> requests;
    std::vector<svc::ServiceStatus> reports;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"stop, no tunnel", false, {{svc::Cmd::Stop, {}}}, {kStartPending, kRunning, kStopPending, kStopped},
       {"gRPC server stopped"}},
      {"shutdown, live tunnel",
       true,
       {{svc::Cmd::Shutdown, {}}},
       {kStartPending, kRunning, kStopPending, kStopped},
       {"disconnecting active tunnel before service shutdown", "fake tunnel disconnected", "gRPC server stopped"}},
      {"interrogate answers the status it came with",
       false,
       {{svc::Cmd::Interrogate, interrogated}, {svc::Cmd::Stop, {}}},
       {kStartPending, kRunning, interrogated, kStopPending, kStopped},
       {"gRPC server stopped"}},
      {"other requests are warned about",
       false,
       {{static_cast<svc::Cmd>(200), {}}, {svc::Cmd::Pause, {}}, {svc::Cmd::Stop, {}}},
       {kStartPending, kRunning, kStopPending, kStopped},
       {"unexpected control request #200", "unexpected control request #2", "gRPC server stopped"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    FakeServer server(rec.log);
    FakeTunnel tunnel(rec.log, c.live);
    Context ctx = platform::CancelScope::make();
    vpnService service(ctx, server, tunnel, rec.log);
    svc::ChangeRequests requests;
    // Every request is queued before Execute starts, so receive hands them out in order; the final
    // Stop or Shutdown ends the loop.
    for (const auto& r : c.requests) requests.push(r);
    RecordingReports changes;

    svc::ExitCode exit = service.Execute({"korvald"}, requests, changes);
    // Execute always returns no service-specific code and code 0 when it stops.
    EXPECT_FALSE(exit.service_specific);
    EXPECT_EQ(exit.code, 0u);
    EXPECT_EQ(changes.reports, c.reports);
    EXPECT_EQ(rec.messages(), c.messages);
    for (const auto& e : *rec.entries) {
      // A prefix test: rfind from position 0 matches only at the start of the message.
      bool warning = e.message.rfind("unexpected", 0) == 0;
      EXPECT_EQ(e.level, warning ? logging::Level::Warn : logging::Level::Info) << e.message;
    }
    EXPECT_EQ(tunnel.disconnects, c.live ? 1 : 0);
    // The tunnel goes down before the context is cancelled.
    EXPECT_FALSE(tunnel.context_cancelled_at_disconnect);
    // Unlike console mode, service mode cancels the context itself, after the disconnect.
    EXPECT_TRUE(ctx->cancelled());
  }
}

// Offers "interrupt" as soon as a queue is registered, so any console-mode run stops immediately.
class FakeNotifications : public ShutdownNotifications {
 public:
  void notify(std::shared_ptr<NotificationQueue> queue) override { queue->offer("interrupt"); }
};

TEST(RunService, ChoosesTheMode) {
  struct Case {
    std::string name;
    platform::Result<bool> interactive;
    bool force;
    std::vector<std::string> messages;
    std::string error;
    bool dispatched;
  };
  // In the last case, force is set but the failed session check still wins: its error is returned
  // and nothing is logged.
  const Case cases[] = {
      {"interactive session", true, false, {"received shutdown signal", "gRPC server stopped"}, "", false},
      {"-interactive", false, true, {"received shutdown signal", "gRPC server stopped"}, "", false},
      {"service session", false, false, {"running as Windows Service"}, "not under the manager", true},
      {"undecided", platform::Error("read session"), true, {}, "read session", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    FakeServer server(rec.log);
    FakeTunnel tunnel(rec.log, false);
    FakeNotifications notifications;
    bool dispatched = false;
    ServiceHooks hooks;
    hooks.force_interactive = c.force;
    hooks.is_interactive_session = [&] { return c.interactive; };
    // Records that dispatch was called, checks the service name, and fails, so the service-session
    // case returns this error after logging only its mode line.
    hooks.dispatch = [&](const std::string& name, svc::Handler&) -> platform::Status {
      dispatched = true;
      EXPECT_EQ(name, "korvald");
      return platform::Error("not under the manager");
    };
    hooks.notifications = &notifications;

    platform::Status ran = runService(platform::CancelScope::make(), server, tunnel, rec.log, hooks);
    EXPECT_EQ(ran ? "" : ran.error().message(), c.error);
    EXPECT_EQ(rec.messages(), c.messages);
    EXPECT_EQ(dispatched, c.dispatched);
  }
}

TEST(RunService, OutsideTheManagerTheRealDispatcherFails) {
  ::unsetenv(svc::kControlEnv);
  Recorder rec;
  FakeServer server(rec.log);
  FakeTunnel tunnel(rec.log, false);
  ServiceHooks hooks;
  hooks.is_interactive_session = [] { return platform::Result<bool>(false); };
  platform::Status ran = runService(platform::CancelScope::make(), server, tunnel, rec.log, hooks);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message(), "the service process could not connect to the service controller");
}

// Keeps only the lines that start with '{' and parses each one as JSON; nlohmann::json::parse
// throws on a malformed line.
std::vector<nlohmann::json> json_lines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '{') out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

TEST(ServiceMode, RunsUnderTheServiceManager) {
  // Runs the program with "--live", so the stop also disconnects a tunnel; start_lines holds the
  // session's lines up to the Running report.
  stand_ins::service_manager::testing::Session session({SERVICE_MODE_PROGRAM, "--live"});
  EXPECT_EQ(session.start_lines(), (std::vector<std::string>{"started", "connected service=korvald",
                                                              "status START_PENDING",
                                                              "status RUNNING accepts=STOP,SHUTDOWN"}));
  // Command 200 only produces a warning and no status, so the next line read belongs to the
  // interrogate.
  session.send("control 200");
  session.send("interrogate");
  EXPECT_EQ(session.next_line(), "status RUNNING accepts=STOP,SHUTDOWN");
  session.send("stop");
  EXPECT_EQ(session.next_line(), "status STOP_PENDING");
  EXPECT_EQ(session.next_line(), "status STOPPED exit=0");
  EXPECT_EQ(session.next_line(), "exited code=0");
  EXPECT_EQ(session.wait(), 0);

  std::vector<std::pair<std::string, std::string>> entries;
  // The final entry, "korvald shut down cleanly", is logged by the program after runService
  // returns.
  for (const auto& j : json_lines(session.stderr_text())) entries.emplace_back(j["level"], j["message"]);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"info", "running as Windows Service"},
      {"warn", "unexpected control request #200"},
      {"info", "disconnecting active tunnel before service shutdown"},
      {"info", "fake tunnel disconnected"},
      {"info", "gRPC server stopped"},
      {"info", "korvald shut down cleanly"},
  };
  EXPECT_EQ(entries, want) << session.stderr_text();
}

// The program is spawned with stdin from /dev/null, stderr into a pipe, and the control variable
// removed, so it neither detects an interactive session nor reaches a manager.
TEST(ServiceMode, OutsideTheManagerStartUpFails) {
  // No terminal and no manager: the program's own run, as a scheduler or a
  // redirected shell would start it.
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  std::vector<std::string> env_entries;
  // Drops each entry whose text starts with the control variable's name followed by '='.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind(std::string(svc::kControlEnv) + "=", 0) != 0) env_entries.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = SERVICE_MODE_PROGRAM;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err[1]);
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = ::read(err[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
  ::close(err[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // The "daemon execution failed" entry is fatal, and the test expects the process to exit with
  // code 1.
  EXPECT_EQ(WEXITSTATUS(status), 1);

  auto lines = json_lines(text);
  ASSERT_EQ(lines.size(), 2u) << text;
  EXPECT_EQ(lines[0]["message"], "running as Windows Service");
  EXPECT_EQ(lines[1]["level"], "fatal");
  EXPECT_EQ(lines[1]["message"], "daemon execution failed");
  EXPECT_EQ(lines[1]["error"], "the service process could not connect to the service controller");
}

}  // namespace
}  // namespace korvald::startup

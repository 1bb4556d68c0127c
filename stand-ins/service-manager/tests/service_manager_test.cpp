/*
 * Drives the service manager through Session, which launches it with a program command line, sends
 * text commands, and reads its reply lines, its exit status and the service's stderr. The tests
 * cover a full start-to-stop lifecycle, the exit codes recorded for stop and shutdown, refused and
 * malformed commands, a program that cannot start, and an empty command line. Each test first
 * matches the four start lines. It then sends one command at a time and reads that command's reply
 * before sending the next.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "service_manager_session.h"

using stand_ins::service_manager::testing::Session;

namespace {

// Reads the whole file into a string; a file that cannot be opened yields an empty string, which
// the polling loop below treats as not written yet.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The four lines every successful start prints; only the last, the RUNNING status, differs, by the
// controls the service accepts.
std::vector<std::string> echo_start(const std::string& running) {
  return {"started", "connected service=echo", "status START_PENDING", running};
}

TEST(ServiceManager, RunsProgramAsServiceThroughItsLifecycle) {
  Session session({ECHO_SERVICE});
  EXPECT_EQ(session.start_lines(), echo_start("status RUNNING accepts=STOP,SHUTDOWN"));

  session.send("interrogate");
  EXPECT_EQ(session.next_line(), "status RUNNING accepts=STOP,SHUTDOWN");
  // A numbered control is answered with the service's status, which now carries checkpoint=200.
  session.send("control 200");
  EXPECT_EQ(session.next_line(), "status RUNNING accepts=STOP,SHUTDOWN checkpoint=200");
  // Interrogate carries the status reported last.
  session.send("interrogate");
  EXPECT_EQ(session.next_line(), "status RUNNING accepts=STOP,SHUTDOWN checkpoint=200");

  // Stopping yields STOP_PENDING, then STOPPED with the handler's exit code, then the manager's
  // own exit line.
  session.send("stop");
  EXPECT_EQ(session.next_line(), "status STOP_PENDING");
  EXPECT_EQ(session.next_line(), "status STOPPED exit=0");
  EXPECT_EQ(session.next_line(), "exited code=0");
  EXPECT_EQ(session.wait(), 0);
  // The service's stderr shows it ran non-interactively, got the single argument echo, and stopped
  // on control 1, the code stop sends.
  EXPECT_NE(session.stderr_text().find("interactive=0\n"), std::string::npos) << session.stderr_text();
  EXPECT_NE(session.stderr_text().find("args=echo\n"), std::string::npos);
  EXPECT_NE(session.stderr_text().find("stopping on 1\n"), std::string::npos);
}

TEST(ServiceManager, RecordsTheExitCodeTheHandlerReturns) {
  // One row per stop path: extra service arguments, the command that ends it, the STOPPED line
  // expected and the stderr note expected. shutdown arrives as control 5 and stop as control 1;
  // --exit 7 sets the handler's code, and --specific moves it into service_exit while exit=
  // carries another code. The manager itself exits 0 in every row.
  struct Case {
    std::vector<std::string> args;
    std::string command;
    std::string stopped;
    std::string stopping;
  };
  const Case cases[] = {
      {{}, "shutdown", "status STOPPED exit=0", "stopping on 5"},
      {{"--exit", "7"}, "stop", "status STOPPED exit=7", "stopping on 1"},
      {{"--exit", "7", "--specific"}, "stop", "status STOPPED exit=1066 service_exit=7", "stopping on 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stopped);
    std::vector<std::string> program = {ECHO_SERVICE};
    program.insert(program.end(), c.args.begin(), c.args.end());
    Session session(program);
    EXPECT_EQ(session.start_lines(), echo_start("status RUNNING accepts=STOP,SHUTDOWN"));
    session.send(c.command);
    EXPECT_EQ(session.next_line(), "status STOP_PENDING");
    EXPECT_EQ(session.next_line(), c.stopped);
    EXPECT_EQ(session.next_line(), "exited code=0");
    EXPECT_EQ(session.wait(), 0);
    EXPECT_NE(session.stderr_text().find(c.stopping), std::string::npos);
  }
}

TEST(ServiceManager, RefusesControlsTheServiceDoesNotAccept) {
  // The service's output goes to a log file in a per-process temporary directory, so it can still
  // be read after the manager is killed.
  auto dir = std::filesystem::temp_directory_path() / ("service-manager-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string output = (dir / "service.log").string();
  {
    Session session({ECHO_SERVICE, "--accept-none"}, output);
    // With --accept-none the RUNNING line lists no accepted controls.
    EXPECT_EQ(session.start_lines(), echo_start("status RUNNING"));
    // Each command and the single reply it must produce; refusals leave the service running, as
    // the final interrogate shows.
    const std::pair<const char*, const char*> exchanges[] = {
        {"stop", "error control 1 not accepted"},
        {"shutdown", "error control 5 not accepted"},
        {"control 1", "error control 1 not accepted"},
        {"bogus", "error unknown command: bogus"},
        {"control x", "error bad control number: x"},
        {"interrogate", "status RUNNING"},
    };
    for (const auto& [command, answer] : exchanges) {
      session.send(command);
      EXPECT_EQ(session.next_line(), answer) << command;
    }

    // The manager going away reaches the service as a shutdown.
    session.kill(SIGKILL);
    session.wait();
  }
  // The service logs its shutdown only after the manager has died, so the log is polled every 20
  // ms for up to 10 seconds until stopping on 5 appears.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string log;
  while (std::chrono::steady_clock::now() < deadline) {
    log = read_file(output);
    if (log.find("stopping on 5") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(log.find("interactive=0\n"), std::string::npos) << log;
  EXPECT_NE(log.find("stopping on 5\n"), std::string::npos) << log;
  std::filesystem::remove_all(dir);
}

// A missing program gives one error line with the system's message, and the manager exits 1.
TEST(ServiceManager, ReportsAProgramThatCannotStart) {
  Session session({"/nonexistent/program"});
  EXPECT_EQ(session.next_line(), "error start /nonexistent/program: No such file or directory");
  EXPECT_EQ(session.wait(), 1);
}

// No program at all makes the manager print its usage to stderr and exit 2.
TEST(ServiceManager, RefusesABadCommandLine) {
  Session session({});
  EXPECT_EQ(session.wait(), 2);
  EXPECT_NE(session.stderr_text().find("usage: service-control-manager run"), std::string::npos);
}

}  // namespace

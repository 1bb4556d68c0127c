/*
 * The test program doubles as the service it controls. A static initializer checks for the
 * "--as-service NAME RECORD" command line; when it is present, the initializer runs
 * RecordingService through svc::run and exits before any test starts. The manager test registers
 * this executable with that command line, starts and stops it, and then compares the manager's
 * status codes and the record file with what RecordingService reports and writes. Both sides meet
 * only through the record file and the manager.
 */
#include "platform/service_control.h"

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/known_folders.h"
#include "windows_test_support.h"

namespace svc = platform::service;

namespace {

std::string utf8(const wchar_t* text) {
  char buf[2048];
  // n counts the terminator, hence n - 1; a failed conversion, including text longer than 2,048
  // bytes, gives an empty string.
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, buf, sizeof buf, nullptr, nullptr);
  return std::string(buf, n > 0 ? static_cast<size_t>(n - 1) : 0);
}

// The service this program becomes when the manager starts it with
// "--as-service NAME RECORD": it writes what it is given to RECORD, a line
// each.
class RecordingService : public svc::Handler {
 public:
  explicit RecordingService(std::string record) : record_(std::move(record)) {}
  // Logs its arguments, reports Running with only stop accepted, then serves requests one at a
  // time until a stop arrives. It ignores every other request except interrogate, which it answers
  // by reporting the current status unchanged.
  svc::ExitCode Execute(const std::vector<std::string>& args, svc::ChangeRequests& requests,
                        svc::StatusReports& changes) override {
    std::string line = "args";
    for (const auto& a : args) line += " " + a;
    write(line);
    changes.report({svc::State::Running, svc::kAcceptStop});
    for (;;) {
      svc::ChangeRequest request = requests.receive();
      // Logged as numbers: a stop sent while running appears as "control 1 in state 4".
      write("control " + std::to_string(static_cast<uint32_t>(request.cmd)) + " in state " +
            std::to_string(static_cast<uint32_t>(request.current_status.state)));
      if (request.cmd == svc::Cmd::Interrogate) changes.report(request.current_status);
      if (request.cmd == svc::Cmd::Stop) {
        changes.report({svc::State::StopPending});
        // The manager test reads this return as a Win32 exit code of ERROR_SERVICE_SPECIFIC_ERROR
        // with 42 as the service-specific code.
        return {true, 42};
      }
    }
  }

 private:
  void write(const std::string& line) {
    // The file is opened and closed for each line in append mode, so every line is complete on
    // disk before the next step.
    std::ofstream(record_, std::ios::app) << line << "\n";
  }
  std::string record_;
};

// Runs during static initialization, before the test runner. A process started by the manager
// therefore serves and then exits with 0 or 3 without running any test. Any other command line,
// including a normal test run, falls through with false.
const bool service_ran = [] {
  int count = 0;
  wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  // Exactly four arguments, matching the command the manager test registers: program, flag, name,
  // record.
  if (count != 4 || std::wstring(args[1]) != L"--as-service") return false;
  RecordingService service(utf8(args[3]));
  auto interactive = svc::is_interactive_session();
  // Written before svc::run, so this line comes ahead of the "args" line that Execute writes.
  std::ofstream(utf8(args[3]), std::ios::app) << "interactive " << (interactive && *interactive) << "\n";
  auto ran = svc::run(utf8(args[2]), service);
  ::ExitProcess(ran.ok() ? 0 : 3);
}();

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits until the service reaches `state` (or 30 s pass) and returns its
// last status.
SERVICE_STATUS wait_for(SC_HANDLE service, DWORD state) {
  SERVICE_STATUS status{};
  // Up to 3,000 checks with 10 ms between them, about 30 s. If the state is never reached, the
  // last status is returned so the caller's EXPECT shows what the state actually was.
  for (int i = 0; i < 3000; ++i, ::Sleep(10)) {
    if (::QueryServiceStatus(service, &status) && status.dwCurrentState == state) break;
  }
  return status;
}

TEST(WindowsServiceControl, ADispatcherNotStartedByTheManagerFails) {
  class NeverRun : public svc::Handler {
   public:
    bool ran = false;
    svc::ExitCode Execute(const std::vector<std::string>&, svc::ChangeRequests&, svc::StatusReports&) override {
      ran = true;
      return {};
    }
  } handler;
  // Outside the manager the dispatcher cannot connect, so run fails without ever calling Execute.
  auto ran = svc::run("QuillonPlatformTest", handler);
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error().message(), "the service process could not connect to the service controller");
  EXPECT_FALSE(handler.ran);
  auto interactive = svc::is_interactive_session();
  ASSERT_TRUE(interactive.ok()) << interactive.error().message();
  EXPECT_TRUE(*interactive) << "a test program is no service";
}

// The whole round through the real manager: start, a request, stop, and the
// exit codes it records.
TEST(WindowsServiceControl, TheManagerStartsControlsAndStopsTheService) {
  const std::string record = platform::folders::temp_dir() + "\\service-" + std::to_string(::GetCurrentProcessId());
  ::DeleteFileA(record.c_str());
  // Full manager access is needed to create services; without it, for example without
  // administrator rights, the ASSERT ends the test.
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr) << ::GetLastError();
  const std::wstring name = L"QuillonPlatformTest" + std::to_wstring(::GetCurrentProcessId());
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  wchar_t wide_record[MAX_PATH];
  ::MultiByteToWideChar(CP_UTF8, 0, record.c_str(), -1, wide_record, MAX_PATH);
  // The program path and the record path are quoted because either may contain spaces; the name is
  // unquoted and has no spaces.
  const std::wstring command =
      L"\"" + std::wstring(self) + L"\" --as-service " + name + L" \"" + wide_record + L"\"";
  SC_HANDLE service = ::CreateServiceW(manager, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                       command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(service, nullptr) << ::GetLastError();
  ASSERT_TRUE(::StartServiceW(service, 0, nullptr)) << ::GetLastError();
  SERVICE_STATUS status = wait_for(service, SERVICE_RUNNING);
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(status.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP));
  // The stop request reaches Execute, which reports StopPending and returns, and the manager then
  // marks the service stopped.
  EXPECT_TRUE(::ControlService(service, SERVICE_CONTROL_STOP, &status)) << ::GetLastError();
  status = wait_for(service, SERVICE_STOPPED);
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(status.dwServiceSpecificExitCode, 42u);
  ::DeleteService(service);
  ::CloseServiceHandle(service);
  ::CloseServiceHandle(manager);
  // The name arrives as Execute's only argument. Exactly one control was received: the stop, while
  // running.
  EXPECT_EQ(read_all(record), "interactive 0\nargs QuillonPlatformTest" + std::to_string(::GetCurrentProcessId()) +
                                  "\ncontrol 1 in state 4\n");
  ::DeleteFileA(record.c_str());
}

}  // namespace

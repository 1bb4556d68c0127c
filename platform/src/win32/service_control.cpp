// The service control manager on Windows: the real dispatcher
// (StartServiceCtrlDispatcherW), a control handler that queues every
// request for the service's handler, and its reports as SetServiceStatus.
#include "platform/service_control.h"

#include <windows.h>
#include <tlhelp32.h>

#include "platform/ascii.h"
#include "platform/unique_handle.h"
#include "win32_support.h"

namespace platform::service {
namespace {

const char* const kNotStarted = "the service process could not connect to the service controller";

// The one service of this process, between run() and its ServiceMain.
struct Dispatch : StatusReports {
  std::string name;
  Handler* handler = nullptr;
  SERVICE_STATUS_HANDLE status_handle = nullptr;
  ChangeRequests requests;
  std::mutex mu;
  ServiceStatus last{State::StartPending};
  // Set by service_main when registering the control handler fails; run() returns it once the
  // dispatcher ends.
  Status failed;

  // Remembers the status and forwards it under mu, so reports from the handler's threads and
  // current() from the control thread see one consistent last status.
  void report(const ServiceStatus& status) override {
    std::lock_guard lock(mu);
    last = status;
    SERVICE_STATUS s{};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = static_cast<DWORD>(status.state);
    s.dwControlsAccepted = status.accepts;
    s.dwWin32ExitCode = status.exit_code;
    s.dwServiceSpecificExitCode = status.service_exit_code;
    s.dwCheckPoint = status.check_point;
    s.dwWaitHint = status.wait_hint;
    ::SetServiceStatus(status_handle, &s);
  }

  ServiceStatus current() {
    std::lock_guard lock(mu);
    return last;
  }
};

// Set by run() around StartServiceCtrlDispatcherW because service_main gets no context argument;
// it points at run()'s local Dispatch.
Dispatch* the_dispatch = nullptr;

// Every control code is queued with the status last reported and answered NO_ERROR; acting on the
// request is left to the service's handler.
DWORD WINAPI on_control(DWORD control, DWORD, void*, void* context) {
  auto* dispatch = static_cast<Dispatch*>(context);
  dispatch->requests.push({static_cast<Cmd>(control), dispatch->current()});
  return NO_ERROR;
}

void WINAPI service_main(DWORD argc, wchar_t** argv) {
  Dispatch* dispatch = the_dispatch;
  auto name = win32::to_wide(dispatch->name);
  dispatch->status_handle = ::RegisterServiceCtrlHandlerExW(name->c_str(), on_control, dispatch);
  if (!dispatch->status_handle) {
    dispatch->failed = win32::last_error("register the control handler of " + dispatch->name);
    return;
  }
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(win32::to_utf8(argv[i]));
  // Keeps args non-empty, with the service name first, when the manager passes no arguments.
  if (args.empty()) args.push_back(dispatch->name);
  ExitCode exit = dispatch->handler->Execute(args, dispatch->requests, *dispatch);
  ServiceStatus stopped{State::Stopped};
  // A service-specific exit puts kServiceSpecificError in the Win32 code and the code itself
  // beside it, so code 5 lands in service_exit_code; otherwise code 5 goes to exit_code and
  // service_exit_code is 0.
  stopped.exit_code = exit.service_specific ? kServiceSpecificError : exit.code;
  stopped.service_exit_code = exit.service_specific ? exit.code : 0;
  // Reports Stopped only when the handler has not already reported this exact status.
  if (dispatch->current() != stopped) dispatch->report(stopped);
}

}  // namespace

Result<bool> is_interactive_session() {
  UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return win32::last_error("list the processes");
  const DWORD self = ::GetCurrentProcessId();
  DWORD parent = 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
  }
  // A parent missing from the snapshot, or one whose image cannot be read, counts as interactive.
  if (parent == 0) return true;
  // The manager's own process starts every service: the image of its pid
  // (which nobody else can take while it runs).
  UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent));
  if (!process) return true;
  wchar_t image[MAX_PATH];
  DWORD size = MAX_PATH;
  if (!::QueryFullProcessImageNameW(process.get(), 0, image, &size)) return true;
  wchar_t system[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
  // Compares in lower case, so a difference in letter case in the system directory path still
  // matches.
  const std::string expected = ascii_lower(win32::to_utf8(std::wstring_view(system, n)) + "\\services.exe");
  return ascii_lower(win32::to_utf8(std::wstring_view(image, size))) != expected;
}

platform::Status run(const std::string& name, Handler& handler) {
  auto wide = win32::to_wide(name);
  if (!wide || wide->empty()) return Error("run service \"" + name + "\": not a service name");
  Dispatch dispatch;
  dispatch.name = name;
  dispatch.handler = &handler;
  the_dispatch = &dispatch;
  SERVICE_TABLE_ENTRYW table[] = {{wide->data(), service_main}, {nullptr, nullptr}};
  // Blocks until the service has stopped; the error code is read at once, before another call can
  // change it.
  const bool dispatched = ::StartServiceCtrlDispatcherW(table);
  const DWORD code = ::GetLastError();
  the_dispatch = nullptr;
  if (!dispatched) {
    // The usual result when the program was started from a console rather than by the service
    // controller.
    if (code == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return Error(kNotStarted);
    return Error::wrap(kNotStarted, win32::error("StartServiceCtrlDispatcherW", code));
  }
  return dispatch.failed;
}

}  // namespace platform::service

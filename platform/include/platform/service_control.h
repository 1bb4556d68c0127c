#pragma once
// The service control manager: the kind of session a process runs in, and
// the dispatcher that hands a service process to the manager, which then
// sends it control requests and receives its status reports.
//
// On this platform the manager is the stand-in program `service-manager`. It
// starts the service with the environment entry PLATFORM_SERVICE_CONTROL
// naming a Unix socket on which the dispatcher meets it. On Windows it is the
// service control manager itself (StartServiceCtrlDispatcherW).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace platform::service {

/// The environment entry that carries the manager's handshake.
inline constexpr const char* kControlEnv = "PLATFORM_SERVICE_CONTROL";

/// Whether the process runs in an interactive session: its standard input or
/// standard error is a terminal (on Windows: it was not started by the
/// service control manager, services.exe). A service never has one.
Result<bool> is_interactive_session();

/// Service states, with the manager's numbers.
enum class State : uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

/// Control requests, with the manager's numbers; any other number may
/// arrive too (user-defined controls are 128 to 255).
enum class Cmd : uint32_t {
  Stop = 1,
  Pause = 2,
  Continue = 3,
  Interrogate = 4,
  Shutdown = 5,
};

/// Bits of `ServiceStatus::accepts`: the controls the service takes.
inline constexpr uint32_t kAcceptStop = 1;
inline constexpr uint32_t kAcceptPauseAndContinue = 2;
inline constexpr uint32_t kAcceptShutdown = 4;

/// The exit code the manager records for a service-specific exit code.
inline constexpr uint32_t kServiceSpecificError = 1066;

/// One status report.
struct ServiceStatus {
  State state = State::Stopped;
  uint32_t accepts = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;
  uint32_t exit_code = 0;
  uint32_t service_exit_code = 0;

  bool operator==(const ServiceStatus&) const = default;
};

/// One control request and the status last reported before it arrived.
struct ChangeRequest {
  Cmd cmd = Cmd::Interrogate;
  ServiceStatus current_status;
};

/// The queue of control requests a handler takes one at a time.
class ChangeRequests {
 public:
  /// Adds a request (the dispatcher; tests).
  void push(const ChangeRequest& request);
  /// Waits for the next request.
  ChangeRequest receive();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ChangeRequest> queue_;
};

/// Where a handler sends its status reports.
class StatusReports {
 public:
  virtual ~StatusReports() = default;
  virtual void report(const ServiceStatus& status) = 0;
};

/// What the handler's run ended with.
struct ExitCode {
  /// `code` is the service's own exit code rather than a system one.
  bool service_specific = false;
  uint32_t code = 0;
};

/// The service's side: runs until it reports stopped, then returns.
class Handler {
 public:
  virtual ~Handler() = default;
  /// `args` are the start arguments, the service name first.
  virtual ExitCode Execute(const std::vector<std::string>& args, ChangeRequests& requests,
                           StatusReports& changes) = 0;
};

/// Hands the process to the manager as the service `name` and runs `handler`
/// until it returns (on the calling thread; on Windows on the thread the
/// manager starts the service on, while the calling one serves the manager); the manager then records the
/// service as stopped with the handler's exit code. When the manager goes
/// away the handler receives Shutdown. A process the manager did not start
/// gets an error at once.
platform::Status run(const std::string& name, Handler& handler);

/// The line protocol between the dispatcher and the stand-in manager, one
/// message a line: the service sends "hello NAME" and then
/// "status STATE ACCEPTS CHECKPOINT WAITHINT EXIT SERVICEEXIT" (numbers);
/// the manager sends "control CMD".
namespace wire {
std::string hello_line(const std::string& name);
std::string status_line(const ServiceStatus& status);
std::string control_line(uint32_t cmd);
/// Reads a status line (without its newline); none when it is not one.
std::optional<ServiceStatus> parse_status(const std::string& line);
/// Reads a control line (without its newline); none when it is not one.
std::optional<uint32_t> parse_control(const std::string& line);
}  // namespace wire

}  // namespace platform::service

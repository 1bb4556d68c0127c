// Stand-in for the service control manager.
//
//   service-control-manager run [--output FILE] -- PROGRAM [ARGS...]
//
// Starts PROGRAM as a service: in a session of its own, without a terminal
// (standard input /dev/null, output to FILE or to this program's standard
// error through a pipe), with PLATFORM_SERVICE_CONTROL naming the control
// socket its dispatcher connects to. Commands, one a line on standard input:
// stop, shutdown, interrogate, control N. Standard output gets one line per
// event: "started pid=N", "connected service=NAME", each status the service
// reports ("status RUNNING accepts=STOP,SHUTDOWN"), "error ..." for a refused
// command and "exited code=N" (or "exited signal=N"); the manager then ends
// with the service's exit code.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/service_control.h"

extern char** environ;

namespace {

namespace svc = platform::service;

void say(const std::string& line) {
  std::string out = line + "\n";
  (void)!::write(STDOUT_FILENO, out.data(), out.size());
}

std::string state_name(svc::State state) {
  switch (state) {
    case svc::State::Stopped: return "STOPPED";
    case svc::State::StartPending: return "START_PENDING";
    case svc::State::StopPending: return "STOP_PENDING";
    case svc::State::Running: return "RUNNING";
    case svc::State::ContinuePending: return "CONTINUE_PENDING";
    case svc::State::PausePending: return "PAUSE_PENDING";
    case svc::State::Paused: return "PAUSED";
  }
  return "STATE_" + std::to_string(static_cast<uint32_t>(state));
}

std::string hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

std::string describe(const svc::ServiceStatus& s) {
  std::string line = "status " + state_name(s.state);
  if (s.accepts != 0) {
    std::string names;
    auto add = [&](const std::string& name) { names += (names.empty() ? "" : ",") + name; };
    uint32_t rest = s.accepts;
    if (rest & svc::kAcceptStop) add("STOP");
    if (rest & svc::kAcceptPauseAndContinue) add("PAUSE_CONTINUE");
    if (rest & svc::kAcceptShutdown) add("SHUTDOWN");
    rest &= ~(svc::kAcceptStop | svc::kAcceptPauseAndContinue | svc::kAcceptShutdown);
    for (uint32_t bit = 8; bit != 0; bit <<= 1) {
      if (rest & bit) add(hex(bit));
    }
    line += " accepts=" + names;
  }
  if (s.check_point != 0) line += " checkpoint=" + std::to_string(s.check_point);
  if (s.wait_hint != 0) line += " wait_hint=" + std::to_string(s.wait_hint);
  if (s.state == svc::State::Stopped || s.exit_code != 0) line += " exit=" + std::to_string(s.exit_code);
  if (s.service_exit_code != 0) line += " service_exit=" + std::to_string(s.service_exit_code);
  return line;
}

// Splits complete lines off `buffer`.
std::vector<std::string> take_lines(std::string& buffer) {
  std::vector<std::string> lines;
  for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
    lines.push_back(buffer.substr(0, nl));
    buffer.erase(0, nl + 1);
  }
  return lines;
}

struct Manager {
  int listen_fd = -1;
  int conn_fd = -1;
  std::string conn_buffer;
  std::optional<svc::ServiceStatus> last;

  void on_service_line(const std::string& line) {
    if (line.rfind("hello ", 0) == 0) {
      say("connected service=" + line.substr(6));
    } else if (auto status = svc::wire::parse_status(line)) {
      last = *status;
      say(describe(*status));
    }
  }

  // Reads what the service sent; false once the connection has ended.
  bool read_service() {
    char chunk[4096];
    ssize_t n = ::read(conn_fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) {
      ::close(conn_fd);
      conn_fd = -1;
      return false;
    }
    conn_buffer.append(chunk, static_cast<size_t>(n));
    for (const auto& line : take_lines(conn_buffer)) on_service_line(line);
    return true;
  }

  // Like the real manager, Stop, Shutdown, Pause and Continue go only to a
  // service that accepts them; Interrogate and other numbers always go.
  void on_command(const std::string& line) {
    std::optional<uint32_t> cmd;
    std::string name = line;
    if (line == "stop") cmd = 1;
    if (line == "shutdown") cmd = 5;
    if (line == "interrogate") cmd = 4;
    if (line.rfind("control ", 0) == 0) {
      cmd = svc::wire::parse_control(line);
      if (!cmd) return say("error bad control number: " + line.substr(8));
    }
    if (line.empty()) return;
    if (!cmd) return say("error unknown command: " + line);
    if (conn_fd < 0) return say("error service not connected");
    uint32_t needs = *cmd == 1 ? svc::kAcceptStop
                     : *cmd == 5 ? svc::kAcceptShutdown
                     : (*cmd == 2 || *cmd == 3) ? svc::kAcceptPauseAndContinue
                                                : 0;
    if (needs != 0 && (!last || (last->accepts & needs) == 0)) {
      return say("error control " + std::to_string(*cmd) + " not accepted");
    }
    std::string out = svc::wire::control_line(*cmd);
    (void)!::send(conn_fd, out.data(), out.size(), MSG_NOSIGNAL);
  }
};

int usage() {
  std::fprintf(stderr, "usage: service-control-manager run [--output FILE] -- PROGRAM [ARGS...]\n");
  return 2;
}

// Copies what is readable on `fd` to standard error; false at its end.
bool copy_output(int fd) {
  char chunk[4096];
  ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  (void)!::write(STDERR_FILENO, chunk, static_cast<size_t>(n));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] != "run") return usage();
  std::string output_file;
  size_t i = 1;
  for (; i < args.size() && args[i] != "--"; ++i) {
    if (args[i] == "--output" && i + 1 < args.size()) {
      output_file = args[++i];
    } else {
      return usage();
    }
  }
  if (i + 1 >= args.size()) return usage();
  std::vector<std::string> program(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());

  // The control socket sits in a folder only this account can enter.
  const char* tmp = std::getenv("TMPDIR");
  std::string dir_template = std::string(tmp && *tmp ? tmp : "/tmp") + "/service-control-manager-XXXXXX";
  if (::mkdtemp(dir_template.data()) == nullptr) {
    std::fprintf(stderr, "service-control-manager: mkdtemp: %s\n", std::strerror(errno));
    return 1;
  }
  std::string socket_path = dir_template + "/control.sock";
  auto cleanup = [&] {
    ::unlink(socket_path.c_str());
    ::rmdir(dir_template.c_str());
  };

  Manager manager;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "service-control-manager: socket path too long: %s\n", socket_path.c_str());
    cleanup();
    return 1;
  }
  std::strcpy(addr.sun_path, socket_path.c_str());
  manager.listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (manager.listen_fd < 0 || ::bind(manager.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(manager.listen_fd, 1) != 0) {
    std::fprintf(stderr, "service-control-manager: listen %s: %s\n", socket_path.c_str(), std::strerror(errno));
    cleanup();
    return 1;
  }

  int out_fd = -1;
  int pipe_read = -1;
  if (!output_file.empty()) {
    out_fd = ::open(output_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (out_fd < 0) {
      std::fprintf(stderr, "service-control-manager: open %s: %s\n", output_file.c_str(), std::strerror(errno));
      cleanup();
      return 1;
    }
  } else {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      std::fprintf(stderr, "service-control-manager: pipe: %s\n", std::strerror(errno));
      cleanup();
      return 1;
    }
    pipe_read = fds[0];
    out_fd = fds[1];
  }

  std::vector<std::string> env_entries;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "PLATFORM_SERVICE_CONTROL=", 25) != 0) env_entries.emplace_back(*e);
  }
  env_entries.push_back(std::string(svc::kControlEnv) + "=" + socket_path);
  std::vector<char*> envp;
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argvp;
  for (auto& a : program) argvp.push_back(a.data());
  argvp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // A session of its own: no controlling terminal, like a real service.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  // The program path is used as given; it is never looked up on PATH.
  int spawned = ::posix_spawn(&pid, argvp[0], &actions, &attr, argvp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_fd);
  if (spawned != 0) {
    say("error start " + program[0] + ": " + std::strerror(spawned));
    cleanup();
    return 1;
  }
  say("started pid=" + std::to_string(pid));

  bool stdin_open = true;
  std::string stdin_buffer;
  std::optional<int> wait_status;
  while (!wait_status || manager.conn_fd >= 0 || pipe_read >= 0) {
    std::vector<pollfd> fds;
    auto watch = [&](int fd) {
      if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    };
    if (!wait_status) {
      if (stdin_open) watch(STDIN_FILENO);
      if (manager.conn_fd < 0) watch(manager.listen_fd);
    }
    watch(manager.conn_fd);
    watch(pipe_read);
    // The child's end is noticed by polling: no SIGCHLD handler to race with.
    int ready = ::poll(fds.data(), fds.size(), wait_status ? 1000 : 50);
    if (ready < 0 && errno != EINTR) break;
    for (const auto& p : fds) {
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      if (p.fd == STDIN_FILENO) {
        char chunk[1024];
        ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) {
          if (n == 0 || errno != EINTR) stdin_open = false;
          continue;
        }
        stdin_buffer.append(chunk, static_cast<size_t>(n));
        for (const auto& line : take_lines(stdin_buffer)) manager.on_command(line);
      } else if (p.fd == manager.listen_fd) {
        int fd = ::accept4(manager.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) manager.conn_fd = fd;
      } else if (p.fd == manager.conn_fd) {
        manager.read_service();
      } else if (p.fd == pipe_read) {
        if (!copy_output(pipe_read)) {
          ::close(pipe_read);
          pipe_read = -1;
        }
      }
    }
    if (!wait_status) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) wait_status = status;
    } else if (ready == 0) {
      break;  // the child ended; what it left behind never closes
    }
  }

  cleanup();
  int status = wait_status.value_or(0);
  if (WIFSIGNALED(status)) {
    say("exited signal=" + std::to_string(WTERMSIG(status)));
    return 128 + WTERMSIG(status);
  }
  say("exited code=" + std::to_string(WEXITSTATUS(status)));
  return WEXITSTATUS(status);
}

/*
 * Serves the management protocol over one TCP connection at a time. That connection is either
 * accepted on a loopback listening socket or opened out to the service's port. start_session makes
 * a Connection whose input and close callbacks drive on_input and end_session. The client first
 * answers the password prompt if a password is set, then gets the greeting, and its lines go
 * through dispatch to the command handlers. Per-session state (signed in, password tries,
 * real-time state flag, bytecount timer) lives in Session and goes away at end_session, while
 * tunnel events reach the client through notice and state_changed only once it is signed in.
 */
#include "openvpn/management.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "stand_in_setup.h"
#include "openvpn/options.h"

namespace stand_ins::engine::openvpn {

namespace {

// The third wrong password closes the session.
constexpr int kPasswordTries = 3;

// Signs, spaces and the empty string are rejected, so "-1" and "" both fail.
bool all_digits(const std::string& text) {
  // Nine digits at most, so the number always fits an int.
  return !text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

ManagementServer::ManagementServer(EventLoop& loop, Tunnel& tunnel, ManagementSettings settings)
    : loop_(loop), tunnel_(tunnel), settings_(std::move(settings)) {}

ManagementServer::~ManagementServer() {
  // The bytecount timer's callback uses this object, so the timer is cancelled before the object
  // goes.
  if (session_ && session_->bytecount_timer) loop_.cancel(session_->bytecount_timer);
  session_.reset();
  if (listen_fd_ >= 0) {
    loop_.unwatch(listen_fd_);
    ::close(listen_fd_);
  }
}

void ManagementServer::listen() {
  if (settings_.connect_out) {
    // Without a delay, a failed connect throws Fatal out of listen(); with a delay, it throws from
    // the timer callback and out of loop.run().
    if (settings_.connect_delay_ms <= 0) return connect_out();
    loop_.after(Millis(settings_.connect_delay_ms), [this] { connect_out(); });
    return;
  }
  listen_fd_ = listen_loopback(settings_.port, "MANAGEMENT: Socket bind failed on local address");
  loop_.watch(listen_fd_, POLLIN, [this](short) { accept_one(); });
}

void ManagementServer::connect_out() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(settings_.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The connect blocks until done, because the socket is made nonblocking only afterwards.
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw Fatal(1, "MANAGEMENT: connect to [AF_INET]127.0.0.1:" + std::to_string(settings_.port) +
                       " failed: " + std::strerror(errno));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  start_session(fd);
}

void ManagementServer::accept_one() {
  const int fd = accept_connection(listen_fd_);
  // When accept fails, the listening socket stays watched for the next client.
  if (fd < 0) return;
  // One client at a time: later ones wait in the listen queue until this
  // session ends.
  loop_.unwatch(listen_fd_);
  start_session(fd);
}

void ManagementServer::start_session(int fd) {
  session_ = std::make_unique<Session>();
  // Input on the connection runs on_input; its closing runs end_session.
  session_->connection = std::make_unique<Connection>(loop_, fd, [this] { on_input(); }, [this] { end_session(); });
  // A silent session gets no prompt and no greeting and never becomes signed in, so no notice or
  // state line reaches it.
  if (settings_.silent) return;
  if (settings_.password) {
    // Sent without the line ending that reply() adds.
    session_->connection->send("ENTER PASSWORD:");
  } else {
    greet();
  }
}

void ManagementServer::end_session() {
  if (session_ && session_->bytecount_timer) loop_.cancel(session_->bytecount_timer);
  session_.reset();
  // As the engine: a lost connection to the service's listener ends it.
  if (settings_.connect_out) return tunnel_.exit(0, "management-exit");
  // Watching the listening socket again lets the next queued client be accepted.
  loop_.watch(listen_fd_, POLLIN, [this](short) { accept_one(); });
}

void ManagementServer::greet() {
  session_->signed_in = true;
  reply(">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info");
  // A hold or password request that began before the client signed in is reported in the greeting.
  if (tunnel_.holding()) reply(">HOLD:Waiting for hold release:0");
  if (auto request = tunnel_.password_request()) reply(*request);
}

void ManagementServer::reply(const std::string& line) {
  // Does nothing without a session or when silent; every line gets "\r\n" appended.
  if (session_ && !settings_.silent) session_->connection->send(line + "\r\n");
}

void ManagementServer::notice(const std::string& line) {
  if (session_ && session_->signed_in) reply(line);
}

void ManagementServer::state_changed(const StateEntry& entry) {
  if (session_ && session_->signed_in && session_->state_realtime) reply(">STATE:" + entry.text());
}

void ManagementServer::flush_before_exit() {
  if (session_) session_->connection->flush_before_exit();
}

void ManagementServer::on_input() {
  // The session may end inside a command (exit, a bad password): check it
  // before every line.
  while (session_ && !session_->connection->closed()) {
    auto line = take_line(session_->connection->input());
    // With no complete line left, return and wait for more input.
    if (!line) return;
    // Lines from a silent session are consumed and dropped.
    if (settings_.silent) continue;
    if (!session_->signed_in) {
      // Reached only when a password is set: without one, start_session has already greeted the
      // client and signed it in.
      check_password(*line);
      continue;
    }
    std::vector<std::string> words = split_words(*line);
    if (!words.empty()) dispatch(words);
  }
}

void ManagementServer::check_password(const std::string& line) {
  if (line == *settings_.password) {
    reply("SUCCESS: password is correct");
    return greet();
  }
  reply("ERROR: bad password");
  // Example: the third wrong answer makes password_tries 3, so the connection closes once the
  // "ERROR: bad password" line has been written.
  if (++session_->password_tries >= kPasswordTries) return session_->connection->close_after_output();
  session_->connection->send("ENTER PASSWORD:");
}

void ManagementServer::dispatch(const std::vector<std::string>& words) {
  const std::string& command = words[0];
  const std::string arg1 = words.size() > 1 ? words[1] : "";
  if (command == "exit" || command == "quit") {
    session_->connection->close();
  } else if (command == "help") {
    for (const char* line : {"Management Interface for OpenVPN (stand-in)", "Commands:",
                             "bytecount n            : Show bytes in/out, update every n secs (0=off).",
                             "exit|quit              : Close management session.",
                             "hold [on|off|release]  : Set/show hold flag to on/off state, or release current hold.",
                             "password type p        : Enter password p for a queried OpenVPN password.",
                             "pid                    : Show process ID of the current OpenVPN process.",
                             "signal s               : Send signal s to daemon, s = SIGHUP|SIGTERM|SIGUSR1|SIGUSR2.",
                             "state [on|off] [N|all] : Like log, but show state history.",
                             "status [n]             : Show current daemon status info using format #n.",
                             "username type u        : Enter username u for a queried OpenVPN username.",
                             "version                : Show current version number.", "END"}) {
      reply(line);
    }
  } else if (command == "state") {
    // "state" alone prints the latest entry, and a second parameter is also handled, so "state on
    // all" turns real-time lines on and then prints the whole history.
    state_command(words.size() > 1 ? words[1] : "1");
    if (words.size() > 2) state_command(words[2]);
  } else if (command == "status") {
    status_command(words);
  } else if (command == "bytecount") {
    bytecount_command(words);
  } else if (command == "hold") {
    hold_command(words);
  } else if (command == "signal") {
    if (words.size() != 2) return reply("ERROR: the signal command needs one parameter");
    if (arg1 != "SIGHUP" && arg1 != "SIGTERM" && arg1 != "SIGUSR1" && arg1 != "SIGUSR2") {
      return reply("ERROR: signal '" + arg1 + "' is not a known signal type");
    }
    reply("SUCCESS: signal " + arg1 + " thrown");
    // Posted so that the tunnel acts on the signal after this reply and outside the input
    // callback.
    loop_.post([this, arg1] { tunnel_.signal(arg1); });
  } else if (command == "pid") {
    reply("SUCCESS: pid=" + std::to_string(::getpid()));
  } else if (command == "version") {
    reply("OpenVPN Version: OpenVPN 2.6.14 stand-in");
    reply("Management Version: 5");
    reply("END");
  } else if (command == "username" || command == "password") {
    if (words.size() != 3) return reply("ERROR: the " + command + " command needs 2 parameters");
    reply(command == "username" ? tunnel_.give_username(words[1], words[2])
                                : tunnel_.give_password(words[1], words[2]));
  } else if (command == "log" || command == "echo") {
    // Nothing is switched; the command only answers, and any other parameter gets an empty list
    // ending in "END".
    if (arg1 == "on" || arg1 == "off") {
      reply("SUCCESS: real-time " + command + " notification set to " + (arg1 == "on" ? "ON" : "OFF"));
    } else {
      reply("END");
    }
  } else {
    reply("ERROR: unknown command, enter 'help' for more options");
  }
}

void ManagementServer::state_command(const std::string& parameter) {
  if (parameter == "on" || parameter == "off") {
    session_->state_realtime = parameter == "on";
    return reply(std::string("SUCCESS: real-time state notification set to ") + (parameter == "on" ? "ON" : "OFF"));
  }
  if (parameter == "all") return history(tunnel_.history().size());
  // Zero, and anything that is not all digits, falls through to the error.
  if (all_digits(parameter) && std::stoi(parameter) > 0) return history(std::stoul(parameter));
  reply("ERROR: state parameter must be 'on' or 'off' or some number n or 'all'");
}

void ManagementServer::history(size_t count) {
  const auto& entries = tunnel_.history();
  // Starts count entries from the end: with 5 entries and a count of 2, i runs from 3 to 4; with a
  // count of 10 it starts at 0.
  for (size_t i = entries.size() > count ? entries.size() - count : 0; i < entries.size(); ++i) {
    reply(entries[i].text());
  }
  reply("END");
}

void ManagementServer::status_command(const std::vector<std::string>& words) {
  // No parameter counts as format 1.
  if (words.size() > 1 && words[1] != "1" && words[1] != "2" && words[1] != "3") {
    return reply("ERROR: bad status format, must be 1, 2 or 3");
  }
  // A client's statistics look the same in every status format.
  const ByteCounters counters = tunnel_.report_counters();
  reply("OpenVPN STATISTICS");
  reply("Updated," + local_time_text());
  // Bytes read from the tun device are reported as outgoing and bytes written to it as incoming;
  // the socket lines use the opposite pairing.
  reply("TUN/TAP read bytes," + std::to_string(counters.out));
  reply("TUN/TAP write bytes," + std::to_string(counters.in));
  reply("TCP/UDP read bytes," + std::to_string(counters.in));
  reply("TCP/UDP write bytes," + std::to_string(counters.out));
  reply("Auth read bytes," + std::to_string(counters.in));
  reply("END");
}

void ManagementServer::bytecount_command(const std::vector<std::string>& words) {
  if (words.size() != 2 || !all_digits(words[1])) {
    return reply("ERROR: the bytecount command needs a number of seconds");
  }
  // A new interval replaces the old timer, and 0 leaves none running.
  if (session_->bytecount_timer) loop_.cancel(session_->bytecount_timer);
  session_->bytecount_timer = 0;
  const int seconds = std::stoi(words[1]);
  if (seconds > 0) {
    // The first line comes one interval from now, not at once.
    session_->bytecount_timer = loop_.every(std::chrono::seconds(seconds), [this] {
      const ByteCounters counters = tunnel_.report_counters();
      reply(">BYTECOUNT:" + std::to_string(counters.in) + "," + std::to_string(counters.out));
    });
  }
  reply("SUCCESS: bytecount interval changed");
}

void ManagementServer::hold_command(const std::vector<std::string>& words) {
  const std::string parameter = words.size() > 1 ? words[1] : "";
  // Without a parameter, the current flag is reported and nothing changes.
  if (parameter.empty()) return reply("SUCCESS: hold=" + std::string(tunnel_.hold_flag() ? "1" : "0"));
  if (parameter == "on" || parameter == "off") {
    tunnel_.set_hold_flag(parameter == "on");
    return reply(std::string("SUCCESS: hold flag set to ") + (parameter == "on" ? "ON" : "OFF"));
  }
  if (parameter == "release") {
    tunnel_.release_hold();
    return reply("SUCCESS: hold release succeeded");
  }
  reply("ERROR: bad hold command parameter");
}

}  // namespace stand_ins::engine::openvpn

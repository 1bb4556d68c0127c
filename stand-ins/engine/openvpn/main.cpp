// Stand-in for the OpenVPN client. It takes the command line the service
// builds (--config FILE --management 127.0.0.1 PORT
// --management-query-passwords --disable-dco [--auth-user-pass FILE]),
// ignores the options it does not act on, and plays the management
// interface as the real client does while pretending to connect. It never
// opens a tun device and sends nothing to the profile's server. Behaviour:
// "# stand-in: {...}" lines in the profile over the JSON object in
// STAND_IN_ENGINE (see README.md).
#include <signal.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "event_loop.h"
#include "stand_in_setup.h"
#include "openvpn/management.h"
#include "openvpn/options.h"
#include "openvpn/tunnel.h"

namespace stand_ins::engine::openvpn {
namespace {

// Each line starts with the local time and is flushed at once, so a reader on a pipe sees it
// immediately.
void log_out(const std::string& message) { std::cout << local_time_text() << " " << message << "\n" << std::flush; }

// Keys missing from the behaviour keep the TunnelSettings defaults, except never_connect and
// reset_counters_every, which get false and 0 here; the two expect_ fields are assigned only when
// their key is present.
TunnelSettings tunnel_settings(const nlohmann::json& behaviour) {
  TunnelSettings s;
  s.handshake_delay_ms = setting<int64_t>(behaviour, "handshake_delay_ms", s.handshake_delay_ms);
  s.never_connect = setting<bool>(behaviour, "never_connect", false);
  s.assigned_ip = setting<std::string>(behaviour, "assigned_ip", s.assigned_ip);
  s.bytes_in = setting<uint64_t>(behaviour, "bytes_in", s.bytes_in);
  s.bytes_out = setting<uint64_t>(behaviour, "bytes_out", s.bytes_out);
  s.reset_counters_every = setting<int64_t>(behaviour, "reset_counters_every", 0);
  if (behaviour.contains("expect_username")) s.expect_username = setting<std::string>(behaviour, "expect_username", "");
  if (behaviour.contains("expect_password")) s.expect_password = setting<std::string>(behaviour, "expect_password", "");
  return s;
}

int run(const std::vector<std::string>& argv) {
  // argv[0] is the program name and is skipped.
  const OpenvpnOptions options = read_options({argv.begin() + 1, argv.end()});
  const nlohmann::json behaviour = behaviour_settings(options.behaviour);
  write_side_files(behaviour, argv);
  log_out("OpenVPN 2.6.14 stand-in (no tun device, no network)");
  std::cerr << "stand-in: the tunnel is pretended; nothing on this machine changes\n" << std::flush;
  // With an immediate exit status the process ends before any loop, socket or tunnel exists.
  if (auto status = immediate_exit_status(behaviour)) {
    std::cerr << "stand-in: exiting with status " << *status << "\n";
    return *status;
  }

  // Declared before the tunnel and the management server so that it is destroyed after them; the
  // server's destructor still cancels timers and unwatches descriptors on it.
  EventLoop loop;
  Tunnel tunnel(loop, tunnel_settings(behaviour), options);
  std::unique_ptr<ManagementServer> management;
  // A zero port means no --management option was given, so management stays null, which the event
  // callbacks below check for.
  if (options.management_port) {
    management = std::make_unique<ManagementServer>(
        loop, tunnel,
        ManagementSettings{options.management_port, options.management_password,
                           setting<bool>(behaviour, "silent_management", false), options.management_client,
                           setting<int64_t>(behaviour, "management_connect_delay_ms", 0)});
  }
  tunnel.set_events({
      .state_changed = [&](const StateEntry& entry) { if (management) management->state_changed(entry); },
      .notice = [&](const std::string& line) { if (management) management->notice(line); },
      .log = log_out,
      .exited =
          [&](int status) {
            // Queued output is written before the loop stops, so the client still receives the
            // last lines.
            if (management) management->flush_before_exit();
            loop.stop(status);
          },
  });
  if (management) {
    management->listen();
    log_out(std::string(options.management_client ? "MANAGEMENT: Connected to management server at "
                                                   : "MANAGEMENT: TCP Socket listening on ") +
            "[AF_INET]127.0.0.1:" + std::to_string(options.management_port));
  }

  if (const auto after = setting<int64_t>(behaviour, "exit_after_ms", 0); after > 0) {
    const int status = setting<int>(behaviour, "exit_status", 0);
    // Capturing the tunnel by reference holds because the loop runs and ends inside this function.
    loop.after(Millis(after), [&tunnel, status] { tunnel.exit(status, "exit-after"); });
  }
  // Both signals end the tunnel with status 0; only the reason text differs.
  loop.on_signal([&tunnel](int signal) { tunnel.exit(0, signal == SIGINT ? "SIGINT" : "SIGTERM"); });
  tunnel.start();
  // Returns the status passed to loop.stop(), normally the one given to the tunnel's exited event.
  return loop.run();
}

}  // namespace
}  // namespace stand_ins::engine::openvpn

int main(int argc, char** argv) {
  try {
    return stand_ins::engine::openvpn::run(std::vector<std::string>(argv, argv + argc));
  } catch (const stand_ins::engine::Fatal& f) {
    std::cerr << f.what() << "\n" << std::flush;
    return f.status;
  }
}

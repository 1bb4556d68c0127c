/*
 * Runs a simulated OpenVPN client connection on the event loop and reports each change through the
 * TunnelEvents callbacks. start calls begin, which either parks in hold or records CONNECTING and
 * WAIT and arms a timer. When the timer fires, authenticate either raises a password request or
 * checks the credentials and walks through to CONNECTED. The management answers release_hold,
 * give_username, give_password and signal re-enter that path; the first two post their work to the
 * loop, so their reply goes out before any state line. history_, pending_request_ and exited_ are
 * shared by every path, and exit acts only once.
 */
#include "openvpn/tunnel.h"

#include "stand_in_setup.h"

namespace stand_ins::engine::openvpn {

// Empty fields stay as empty slots, so {5, "WAIT"} with everything else empty gives
// "5,WAIT,,,,,,", six commas after the name, the last two for the local address and port.
std::string StateEntry::text() const {
  return std::to_string(time) + "," + name + "," + description + "," + local_ip + "," + remote_ip + "," +
         remote_port + ",,";
}

// options_ is a reference, so the OpenvpnOptions must outlive the Tunnel; hold_flag_ starts from
// --management-hold and later follows set_hold_flag.
Tunnel::Tunnel(EventLoop& loop, TunnelSettings settings, const OpenvpnOptions& options)
    : loop_(loop), settings_(std::move(settings)), options_(options), hold_flag_(options.hold) {}

void Tunnel::start() { begin(true); }

void Tunnel::begin(bool may_hold) {
  // The first start and every SIGHUP or SIGUSR1 restart pass may_hold true, so a set hold flag
  // stops them here before any state is recorded.
  if (may_hold && hold_flag_) {
    holding_ = true;
    events_.notice(">HOLD:Waiting for hold release:0");
    return;
  }
  set_state("CONNECTING");
  set_state("WAIT");
  // With never_connect no timer is armed, so WAIT stays the last state until a signal or exit.
  if (settings_.never_connect) return;
  // The timer id is kept so signal and exit can cancel a handshake still pending; the callback
  // zeroes it because the timer has already fired.
  handshake_timer_ = loop_.after(Millis(settings_.handshake_delay_ms), [this] {
    handshake_timer_ = 0;
    authenticate();
  });
}

bool Tunnel::release_hold() {
  if (!holding_) return false;
  holding_ = false;
  // Posted so the command's own answer goes out before the first state line.
  loop_.post([this] {
    if (!exited_) begin(false);  // a release leaves the hold flag as it is
  });
  return true;
}

void Tunnel::authenticate() {
  // authenticate runs again after each password is given, and this check keeps AUTH from being
  // recorded twice in a row.
  if (history_.empty() || history_.back().name != "AUTH") set_state("AUTH");
  // The key password is asked first: with both askpass and auth-user-pass, "Private Key" is
  // pending, and once it is given the posted authenticate comes back here and asks for "Auth".
  if (options_.needs_key_password && !key_password_) {
    pending_request_ = "Private Key";
  } else if (options_.needs_credentials && !(given_username_ && given_password_)) {
    pending_request_ = "Auth";
  } else {
    pending_request_.clear();
  }
  if (!pending_request_.empty()) return events_.notice(*password_request());

  // A rejected login is final: the engine ends with status 1 instead of asking again.
  if (!credentials_accepted()) {
    events_.notice(">PASSWORD:Verification Failed: 'Auth'");
    events_.log("AUTH: Received control message: AUTH_FAILED");
    return exit(1, "auth-failure");
  }
  set_state("GET_CONFIG");
  // Only ASSIGN_IP and CONNECTED carry the assigned address.
  set_state("ASSIGN_IP", "", true);
  set_state("ADD_ROUTES");
  set_state("CONNECTED", "SUCCESS", true);
  events_.log("Initialization Sequence Completed");
}

bool Tunnel::credentials_accepted() const {
  // Credentials from the auth file win over any given over management; an expect_* setting left
  // unset accepts anything, including no credentials at all.
  std::optional<Credentials> used = options_.credentials;
  if (!used && given_username_ && given_password_) used = Credentials{*given_username_, *given_password_};
  if (settings_.expect_username && (!used || used->username != *settings_.expect_username)) return false;
  if (settings_.expect_password && (!used || used->password != *settings_.expect_password)) return false;
  return true;
}

std::optional<std::string> Tunnel::password_request() const {
  if (pending_request_.empty()) return std::nullopt;
  if (pending_request_ == "Auth") return ">PASSWORD:Need 'Auth' username/password";
  return ">PASSWORD:Need '" + pending_request_ + "' password";
}

std::string Tunnel::give_username(const std::string& type, const std::string& value) {
  // A username is taken only while "Auth" is pending, and a second one replaces the first.
  if (pending_request_ != "Auth" || type != "Auth") return "ERROR: no username is currently needed at this time";
  given_username_ = value;
  return "SUCCESS: 'Auth' username entered, but not yet verified";
}

std::string Tunnel::give_password(const std::string& type, const std::string& value) {
  if (pending_request_.empty() || type != pending_request_) {
    return "ERROR: no password is currently needed at this time";
  }
  // For "Auth" the password needs the username already given, so the password alone never
  // completes the pair.
  if (type == "Auth" && !given_username_) return "ERROR: the username must be given first";
  (type == "Auth" ? given_password_ : key_password_) = value;
  pending_request_.clear();
  // Verification is posted so the SUCCESS answer reaches the client before the request, failure or
  // state lines that authenticate produces.
  loop_.post([this] {
    if (!exited_) authenticate();
  });
  return "SUCCESS: '" + type + "' password entered, but not yet verified";
}

ByteCounters Tunnel::report_counters() {
  // Counters grow only while the last state is CONNECTED. With bytes_in 2000 and
  // reset_counters_every 2, the reports give 2000, then 4000 (after which the counters reset),
  // then 2000 again.
  if (history_.empty() || history_.back().name != "CONNECTED") return counters_;
  counters_.in += settings_.bytes_in;
  counters_.out += settings_.bytes_out;
  ByteCounters reported = counters_;
  if (settings_.reset_counters_every > 0 && ++reports_ % settings_.reset_counters_every == 0) counters_ = {};
  return reported;
}

bool Tunnel::signal(const std::string& name) {
  events_.log("MANAGEMENT: signal " + name + " asked for");
  if (name == "SIGTERM") {
    exit(0, "SIGTERM");
  } else if (name == "SIGHUP" || name == "SIGUSR1") {
    // A restart drops the pending handshake and request but keeps any username, password and key
    // password already given, so the next authenticate does not ask for them again.
    if (handshake_timer_) loop_.cancel(handshake_timer_);
    handshake_timer_ = 0;
    pending_request_.clear();
    events_.log(name + "[soft,] received, process restarting");
    set_state("RECONNECTING", name);
    begin(true);
  } else if (name == "SIGUSR2") {
    events_.log("SIGUSR2[soft,] received, printing statistics");
  } else {
    return false;
  }
  return true;
}

void Tunnel::exit(int status, const std::string& reason) {
  if (exited_) return;
  exited_ = true;
  // The handshake timer is cancelled so no authenticate runs after EXITING.
  if (handshake_timer_) loop_.cancel(handshake_timer_);
  events_.log(reason + " received, process exiting");
  set_state("EXITING", reason);
  events_.exited(status);
}

void Tunnel::set_state(const std::string& name, const std::string& description, bool with_addresses) {
  StateEntry entry{unix_time(), name, description, "", "", ""};
  if (with_addresses) entry.local_ip = settings_.assigned_ip;
  if (name == "CONNECTED") {
    entry.remote_ip = options_.remote_host;
    // The remote port is left empty when no remote host was read.
    entry.remote_port = options_.remote_host.empty() ? "" : options_.remote_port;
  }
  history_.push_back(entry);
  events_.state_changed(entry);
}

}  // namespace stand_ins::engine::openvpn

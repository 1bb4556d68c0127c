// The OpenVPN stand-in, started with the command line the tunnel manager
// builds and driven over its management interface on real loopback
// sockets, the way the manager's handshake waiter and traffic poller talk
// to it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "../../platform/tests/test_support.h"
#include "engine_test_support.h"

namespace {

using namespace stand_ins::engine::testing;
using nlohmann::json;
using platform::testing::read_text;
using platform::testing::TempFolder;
using platform::testing::write_text;

// The first line of every session, read after any management password exchange.
const std::string kGreeting = ">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info";

// A client profile whose stand-in line carries `behaviour`.
std::string profile(const json& behaviour = json::object(), const std::string& extra = "") {
  std::string text = "client\ndev tun\nproto udp\nremote 1.2.3.4 1194\nnobind\n<ca>\n-----BEGIN CERTIFICATE-----\n"
                     "remote 9.9.9.9 1\n-----END CERTIFICATE-----\n</ca>\n" +
                     extra;
  if (!behaviour.empty()) text += "# stand-in: " + behaviour.dump() + "\n";
  return text;
}

// The handshake waiter's attempt: a fresh connection, "state", every line up
// to "END" (greeting included). The lines, or none when the dialogue failed.
std::optional<std::vector<std::string>> state_dialogue(uint16_t port) {
  // The greeting is not read separately and arrives as the first returned line; before connecting,
  // a dialogue gives three lines: greeting, WAIT line, END.
  auto client = LoopbackClient::connect(port);
  if (!client) return std::nullopt;
  client->send("state\n");
  return client->lines_until_end(3s);
}

// False both when the connection or dialogue fails and when no CONNECTED line is listed, so it can
// be polled with eventually.
bool reports_connected(uint16_t port) {
  auto lines = state_dialogue(port);
  return lines && std::any_of(lines->begin(), lines->end(),
                              [](const std::string& l) { return l.find("CONNECTED,SUCCESS") != std::string::npos; });
}

// The traffic poller's query: the greeting, "status 2", the two counters.
struct Counters {
  uint64_t read = 0, write = 0;
  bool operator==(const Counters&) const = default;
};
// Lets gtest print Counters as "read/write" in failure messages.
std::ostream& operator<<(std::ostream& out, const Counters& c) { return out << c.read << "/" << c.write; }

std::optional<Counters> query_stats(uint16_t port) {
  auto client = LoopbackClient::connect(port);
  // A session that sends no greeting, such as one asking for a management password or a silent
  // one, gives nullopt.
  if (!client || !client->line()) return std::nullopt;
  client->send("status 2\n");
  auto lines = client->lines_until_end();
  if (!lines) return std::nullopt;
  Counters c;
  for (const std::string& l : *lines) {
    // 19 and 20 are the lengths of the "TCP/UDP read bytes," and "TCP/UDP write bytes," prefixes;
    // a counter line that never comes leaves its field at 0.
    if (l.rfind("TCP/UDP read bytes,", 0) == 0) c.read = std::stoull(l.substr(19));
    if (l.rfind("TCP/UDP write bytes,", 0) == 0) c.write = std::stoull(l.substr(20));
  }
  return c;
}

// The stand-in started the way the manager starts openvpn.
struct OpenVpn {
  /// `extra_args` follow the manager's arguments; a `management_password`
  /// is written to a file named as the third --management parameter.
  explicit OpenVpn(const std::string& profile_text, const std::string& env_behaviour = "",
                   std::vector<std::string> extra_args = {}, const std::string& management_password = "")
      : port(free_port()) {
    write_text(dir / "openvpn.ovpn", profile_text);
    // This order is the argv the record_file test compares against, with extra_args last.
    std::vector<std::string> args = {"--config", dir / "openvpn.ovpn", "--management", "127.0.0.1",
                                     std::to_string(port)};
    // The password file goes right after the port, as the third --management parameter.
    if (!management_password.empty()) {
      write_text(dir / "management-pw", management_password + "\n");
      args.push_back(dir / "management-pw");
    }
    args.insert(args.end(), {"--management-query-passwords", "--disable-dco"});
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    engine = std::make_unique<Engine>("openvpn", args, env_behaviour);
  }

  /// A management session past the greeting.
  std::unique_ptr<LoopbackClient> session();
  /// Waits for CONNECTED, then a session with real-time states on.
  std::unique_ptr<LoopbackClient> connected_session();

  // dir is declared before engine, so the engine is destroyed before the folder holding its
  // profile.
  TempFolder dir;
  uint16_t port;
  std::unique_ptr<Engine> engine;
};

std::unique_ptr<LoopbackClient> OpenVpn::session() {
  auto client = LoopbackClient::connect(port);
  if (!client) return nullptr;
  // EXPECT rather than ASSERT because a helper returning a value cannot use ASSERT; a wrong
  // greeting is recorded and the client is still returned.
  EXPECT_EQ(client->line(), kGreeting);
  return client;
}

std::unique_ptr<LoopbackClient> OpenVpn::connected_session() {
  // The wait runs on separate short connections; "state on" then turns on real-time state lines
  // only for the returned session.
  if (!eventually([&] { return reports_connected(port); })) return nullptr;
  auto client = session();
  if (!client) return nullptr;
  client->send("state on\n");
  EXPECT_EQ(client->line(), "SUCCESS: real-time state notification set to ON");
  return client;
}

TEST(OpenVpnStandIn, NeedsAReadableConfigAndCredentialsFile) {
  TempFolder dir;
  write_text(dir / "ok.ovpn", profile());
  write_text(dir / "one-line.txt", "alice\n");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--management", "127.0.0.1", "7506"},
           {"--config", dir / "missing.ovpn"},
           {"--config", dir.path()},
           {"--config"},
           {"--config", dir / "ok.ovpn", "--auth-user-pass", dir / "missing.txt"},
           {"--config", dir / "ok.ovpn", "--auth-user-pass", dir / "one-line.txt"},
           {"--config", dir / "ok.ovpn", "--management", "0.0.0.0", "7506"},
           {"--config", dir / "ok.ovpn", "--management", "127.0.0.1", "port"},
           {"--config", dir / "ok.ovpn", "stray"},
       }) {
    Engine engine("openvpn", args);
    EXPECT_EQ(engine.wait_exit(), 1) << ::testing::PrintToString(args);
    EXPECT_FALSE(engine.err().empty()) << ::testing::PrintToString(args);
  }
}

TEST(OpenVpnStandIn, IgnoresOptionsItDoesNotActOn) {
  TempFolder dir;
  write_text(dir / "ok.ovpn", profile({{"handshake_delay_ms", 0}}, "cipher AES-256-GCM\nverb 3\n"));
  const uint16_t port = free_port();
  Engine engine("openvpn", {"--config", dir / "ok.ovpn", "--script-security", "1", "--verb", "3", "--dev", "tun",
                            "--management", "127.0.0.1", std::to_string(port), "--route-nopull"});
  EXPECT_TRUE(eventually([&] { return reports_connected(port); })) << engine.err();
}

TEST(OpenVpnStandIn, ReportsConnectedOnlyAfterTheHandshakeDelay) {
  // With a 600 ms delay, the first dialogue finds only WAIT, and CONNECTED cannot come sooner than
  // 600 ms after the start.
  OpenVpn vpn(profile({{"handshake_delay_ms", 600}}));
  auto early = state_dialogue(vpn.port);
  ASSERT_TRUE(early) << vpn.engine->err();
  ASSERT_EQ(early->size(), 3u) << ::testing::PrintToString(*early);
  EXPECT_EQ((*early)[0], kGreeting);
  EXPECT_TRUE(std::regex_match((*early)[1], std::regex("[0-9]+,WAIT,,,,,,"))) << (*early)[1];
  EXPECT_TRUE(eventually([&] { return reports_connected(vpn.port); }));
  EXPECT_GE(vpn.engine->running_for(), 600ms);
  // The log line reaches our reader a moment after the state flips.
  EXPECT_TRUE(eventually([&] { return vpn.engine->out().find("Initialization Sequence Completed") != std::string::npos; }));
}

TEST(OpenVpnStandIn, ConnectedLineCarriesTheAssignedAndRemoteAddresses) {
  struct Case {
    json behaviour;
    std::string remote;
    std::string expected;
  };
  for (const Case& c : {Case{json::object(), "", ",CONNECTED,SUCCESS,10.8.0.2,1.2.3.4,1194,,"},
                        Case{{{"assigned_ip", "10.9.0.7"}}, "remote vpn.example.test 443 tcp\n",
                             ",CONNECTED,SUCCESS,10.9.0.7,vpn.example.test,443,,"}}) {
    // The first remote line counts; one inside an inline block is no option.
    std::string text = c.remote + profile(c.behaviour);
    OpenVpn vpn(text);
    ASSERT_TRUE(eventually([&] { return reports_connected(vpn.port); }));
    auto lines = state_dialogue(vpn.port);
    ASSERT_TRUE(lines && lines->size() == 3u);
    const std::string& line = (*lines)[1];
    // Compared from the first comma, which skips the time field.
    EXPECT_EQ(line.substr(line.find(',')), c.expected);
    EXPECT_GT(line.find(','), 0u) << "a time first";
  }
}

TEST(OpenVpnStandIn, RealTimeStatesFollowTheHandshakeInOrder) {
  // The 300 ms delay leaves time to turn on real-time states; CONNECTING and WAIT are already
  // recorded by then, so the real-time names start at AUTH.
  OpenVpn vpn(profile({{"handshake_delay_ms", 300}}));
  auto client = vpn.session();
  ASSERT_TRUE(client);
  client->send("state on\n");
  EXPECT_EQ(client->line(), "SUCCESS: real-time state notification set to ON");
  std::vector<std::string> names;
  while (names.empty() || names.back() != "CONNECTED") {
    auto line = client->line();
    ASSERT_TRUE(line && line->rfind(">STATE:", 0) == 0) << line.value_or("(nothing)");
    // Takes the second comma-separated field: ">STATE:123,AUTH,,,,,," gives "AUTH".
    names.push_back(line->substr(line->find(',') + 1, line->find(',', line->find(',') + 1) - line->find(',') - 1));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"AUTH", "GET_CONFIG", "ASSIGN_IP", "ADD_ROUTES", "CONNECTED"}));
  // "state all" lists the whole history, seven entries, then END.
  client->send("state all\n");
  auto all = client->lines_until_end();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 8u) << "CONNECTING, WAIT, the five above, END";
  EXPECT_NE((*all)[0].find(",CONNECTING,"), std::string::npos);
  // "state 2" gives the last two entries and END, so CONNECTED is the second line.
  client->send("state 2\n");
  auto last_two = client->lines_until_end();
  ASSERT_TRUE(last_two && last_two->size() == 3u);
  EXPECT_NE((*last_two)[1].find(",CONNECTED,SUCCESS,"), std::string::npos);
}

TEST(OpenVpnStandIn, CountersGrowAtEveryStatusQueryOnceConnected) {
  struct Case {
    json behaviour;
    std::vector<Counters> expected;
  };
  // Each status query is one report: 300/100 per query in the first case, a reset after every
  // second report in the second, and zeros throughout when never connected.
  for (const Case& c : {
           Case{{{"handshake_delay_ms", 0}, {"bytes_in", 300}, {"bytes_out", 100}},
                {{300, 100}, {600, 200}, {900, 300}}},
           Case{{{"handshake_delay_ms", 0}, {"reset_counters_every", 2}}, {{2000, 1000}, {4000, 2000}, {2000, 1000}}},
           Case{{{"never_connect", true}}, {{0, 0}, {0, 0}}},
       }) {
    OpenVpn vpn(profile(c.behaviour));
    // The never_connect case would never report CONNECTED; the wait polls with "state", which
    // leaves the counters as they are.
    if (!c.behaviour.contains("never_connect")) {
      ASSERT_TRUE(eventually([&] { return reports_connected(vpn.port); }));
    }
    std::vector<Counters> seen;
    // A failed query counts as {1, 1}, which no case expects, so it cannot pass for a zero report.
    for (size_t i = 0; i < c.expected.size(); ++i) seen.push_back(query_stats(vpn.port).value_or(Counters{1, 1}));
    EXPECT_EQ(seen, c.expected) << c.behaviour;
  }
}

// Plain "status" is the first report, so it shows the default 2000 and 1000; the eight lines
// include END. "status 7" asks for a format that is not offered.
TEST(OpenVpnStandIn, StatusListsTheClientStatistics) {
  OpenVpn vpn(profile({{"handshake_delay_ms", 0}}));
  auto client = vpn.connected_session();
  ASSERT_TRUE(client);
  client->send("status\n");
  auto lines = client->lines_until_end();
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 8u);
  EXPECT_EQ((*lines)[0], "OpenVPN STATISTICS");
  EXPECT_TRUE(std::regex_match((*lines)[1], std::regex("Updated,[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}"))) << (*lines)[1];
  EXPECT_EQ((*lines)[4], "TCP/UDP read bytes,2000");
  EXPECT_EQ((*lines)[5], "TCP/UDP write bytes,1000");
  client->send("status 7\n");
  EXPECT_EQ(client->line()->rfind("ERROR:", 0), 0u);
}

TEST(OpenVpnStandIn, BytecountSendsRealTimeCounters) {
  // With "bytecount 1", a line comes every second and each one is a report, so the values grow 5,3
  // then 10,6; "bytecount 0" stops them, which 1.5 s of quiet checks against the one-second
  // interval.
  OpenVpn vpn(profile({{"handshake_delay_ms", 0}, {"bytes_in", 5}, {"bytes_out", 3}}));
  auto client = vpn.connected_session();
  ASSERT_TRUE(client);
  client->send("bytecount 1\n");
  EXPECT_EQ(client->line(), "SUCCESS: bytecount interval changed");
  EXPECT_EQ(client->line(3s), ">BYTECOUNT:5,3");
  EXPECT_EQ(client->line(3s), ">BYTECOUNT:10,6");
  client->send("bytecount 0\n");
  EXPECT_EQ(client->line(), "SUCCESS: bytecount interval changed");
  EXPECT_TRUE(client->quiet_for(1500ms));
}

TEST(OpenVpnStandIn, NeverConnectStaysWaiting) {
  // Even with no delay, never_connect leaves WAIT as the last state after 400 ms, and the engine
  // keeps running.
  OpenVpn vpn(profile({{"never_connect", true}, {"handshake_delay_ms", 0}}));
  ASSERT_TRUE(vpn.session());
  std::this_thread::sleep_for(400ms);
  auto lines = state_dialogue(vpn.port);
  ASSERT_TRUE(lines && lines->size() == 3u);
  EXPECT_NE((*lines)[1].find(",WAIT,"), std::string::npos);
  EXPECT_TRUE(vpn.engine->running());
}

TEST(OpenVpnStandIn, SilentManagementAcceptsAndSaysNothing) {
  // silent_management accepts the connection but sends no greeting and answers nothing; even
  // "signal SIGTERM" is not acted on.
  OpenVpn vpn(profile({{"silent_management", true}, {"handshake_delay_ms", 0}}));
  auto client = LoopbackClient::connect(vpn.port);
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->quiet_for(400ms));
  client->send("state\nstatus 2\nsignal SIGTERM\n");
  EXPECT_TRUE(client->quiet_for(400ms));
  EXPECT_TRUE(vpn.engine->running());
}

TEST(OpenVpnStandIn, ServesOneManagementClientAtATime) {
  OpenVpn vpn(profile());
  auto first = vpn.session();
  ASSERT_TRUE(first);
  // The second connect completes in the kernel's listen queue but gets no greeting until the first
  // session quits.
  auto second = LoopbackClient::connect(vpn.port);
  ASSERT_TRUE(second) << "the second waits in the listen queue";
  EXPECT_TRUE(second->quiet_for(300ms));
  first->send("quit\n");
  EXPECT_TRUE(first->closed_within());
  EXPECT_EQ(second->line(), kGreeting);
}

TEST(OpenVpnStandIn, ManagementClientConnectsOutAndEndsWithThatConnection) {
  // A loopback listener on a port the kernel picks; getsockname reads that port back for the
  // --management-client address.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  TempFolder dir;
  write_text(dir / "openvpn.ovpn", profile({{"handshake_delay_ms", 0}}));
  write_text(dir / "management-pw", "letmein\n");
  Engine engine("openvpn", {"--config", dir / "openvpn.ovpn", "--management", "127.0.0.1",
                            std::to_string(ntohs(addr.sin_port)), dir / "management-pw", "--management-client",
                            "--management-query-passwords", "--disable-dco"});
  auto service = LoopbackClient::accept_from(listener);
  ::close(listener);
  ASSERT_TRUE(service) << "the stand-in did not connect out";
  EXPECT_EQ(service->read_until("ENTER PASSWORD:"), "ENTER PASSWORD:");
  service->send("letmein\n");
  EXPECT_EQ(service->line(), "SUCCESS: password is correct");
  EXPECT_EQ(service->line(), kGreeting);
  // Each try sends "state" again on the same connection until the first line is CONNECTED.
  EXPECT_TRUE(eventually([&] {
    service->send("state\n");
    auto lines = service->lines_until_end();
    return lines && lines->front().find(",CONNECTED,SUCCESS,") != std::string::npos;
  }));
  service.reset();
  // With --management-client, closing the one management connection ends the engine with status 0.
  EXPECT_EQ(engine.wait_exit(), 0) << "a closed management connection ends the engine";

  Engine alone("openvpn", {"--config", dir / "openvpn.ovpn", "--management", "127.0.0.1",
                           std::to_string(ntohs(addr.sin_port)), "--management-client"});
  EXPECT_EQ(alone.wait_exit(), 1);
  EXPECT_NE(alone.err().find("MANAGEMENT: connect to [AF_INET]127.0.0.1:"), std::string::npos) << alone.err();
}

TEST(OpenVpnStandIn, ManagementPasswordIsAskedAndChecked) {
  OpenVpn vpn(profile(), "", {}, "letmein");
  auto client = LoopbackClient::connect(vpn.port);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->read_until("ENTER PASSWORD:"), "ENTER PASSWORD:");
  // A wrong password gives an error and the prompt again; the greeting comes only after the right
  // one.
  client->send("guess\n");
  EXPECT_EQ(client->line(), "ERROR: bad password");
  EXPECT_EQ(client->read_until("ENTER PASSWORD:"), "ENTER PASSWORD:");
  client->send("letmein\n");
  EXPECT_EQ(client->line(), "SUCCESS: password is correct");
  EXPECT_EQ(client->line(), kGreeting);
  client->send("pid\n");
  EXPECT_EQ(client->line(), "SUCCESS: pid=" + std::to_string(vpn.engine->pid()));
  client.reset();

  // The manager's waiter sends "state" at once: that is a wrong password.
  EXPECT_FALSE(reports_connected(vpn.port));
  auto stubborn = LoopbackClient::connect(vpn.port);
  ASSERT_TRUE(stubborn);
  // Three wrong passwords in a row close the session.
  stubborn->send("a\nb\nc\n");
  EXPECT_TRUE(stubborn->closed_within()) << "three wrong passwords end the session";
}

TEST(OpenVpnStandIn, SignalsEndOrRestartTheConnection) {
  OpenVpn vpn(profile({{"handshake_delay_ms", 0}}));
  auto client = vpn.connected_session();
  ASSERT_TRUE(client);
  // SIGUSR1 answers first, then RECONNECTING with the signal name as its description, then runs
  // the handshake again to CONNECTED.
  client->send("signal SIGUSR1\n");
  EXPECT_EQ(client->line(), "SUCCESS: signal SIGUSR1 thrown");
  auto restart = client->line();
  ASSERT_TRUE(restart);
  EXPECT_TRUE(std::regex_match(*restart, std::regex(">STATE:[0-9]+,RECONNECTING,SIGUSR1,,,,,"))) << *restart;
  ASSERT_TRUE(client->read_until(",CONNECTED,SUCCESS,")) << "connects again";
  // Reads the rest of the CONNECTED line that read_until stopped inside.
  client->line();

  // An unknown signal name is an error and changes nothing; SIGTERM then ends the engine with
  // status 0 and closes the session.
  client->send("signal SIGKILL\n");
  EXPECT_EQ(client->line(), "ERROR: signal 'SIGKILL' is not a known signal type");
  client->send("signal SIGTERM\n");
  EXPECT_EQ(client->line(), "SUCCESS: signal SIGTERM thrown");
  auto exiting = client->line();
  ASSERT_TRUE(exiting);
  EXPECT_TRUE(std::regex_match(*exiting, std::regex(">STATE:[0-9]+,EXITING,SIGTERM,,,,,"))) << *exiting;
  EXPECT_TRUE(client->closed_within());
  EXPECT_EQ(vpn.engine->wait_exit(), 0);
}

TEST(OpenVpnStandIn, EndsCleanlyOnTheTerminationSignal) {
  OpenVpn vpn(profile({{"handshake_delay_ms", 0}}));
  auto client = vpn.connected_session();
  ASSERT_TRUE(client);
  // A real termination signal takes the same path as "signal SIGTERM": EXITING with SIGTERM and
  // status 0.
  vpn.engine->terminate();
  auto exiting = client->line();
  ASSERT_TRUE(exiting);
  EXPECT_NE(exiting->find(",EXITING,SIGTERM,"), std::string::npos) << *exiting;
  EXPECT_EQ(vpn.engine->wait_exit(), 0);
  EXPECT_NE(vpn.engine->out().find("SIGTERM received, process exiting"), std::string::npos);
  EXPECT_FALSE(vpn.engine->err().empty()) << "both output streams carry a line";
}

TEST(OpenVpnStandIn, HoldWaitsForRelease) {
  // --management-hold parks the tunnel before any state, so the hold notice follows the greeting.
  OpenVpn vpn(profile({{"handshake_delay_ms", 0}}), "", {"--management-hold"});
  auto client = vpn.session();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->line(), ">HOLD:Waiting for hold release:0");
  std::this_thread::sleep_for(200ms);
  client->send("state\nhold\n");
  // During hold "state" lists nothing, only END.
  EXPECT_EQ(client->line(), "END") << "no state before the release";
  EXPECT_EQ(client->line(), "SUCCESS: hold=1");
  client->send("hold release\n");
  EXPECT_EQ(client->line(), "SUCCESS: hold release succeeded");
  client.reset();
  // After release the session is dropped, and the handshake goes on to CONNECTED.
  EXPECT_TRUE(eventually([&] { return reports_connected(vpn.port); }));
}

TEST(OpenVpnStandIn, AsksForCredentialsOverManagementAndVerifiesThem) {
  struct Case {
    std::string password_command;
    bool accepted;
  };
  // The first password is the quoted form of p"w 1 and matches expect_password; the second is
  // single-quoted and wrong.
  for (const Case& c : {Case{R"(password "Auth" "p\"w 1")", true}, Case{R"(password 'Auth' wrong)", false}}) {
    OpenVpn vpn(profile({{"handshake_delay_ms", 0}, {"expect_username", "user name"}, {"expect_password", "p\"w 1"}},
                        "auth-user-pass\n"));
    auto client = vpn.session();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->line(), ">PASSWORD:Need 'Auth' username/password");
    // A password before any username is refused, and "Auth" stays pending.
    client->send("password \"Auth\" early\n");
    EXPECT_EQ(client->line(), "ERROR: the username must be given first");
    // The backslash joins "user name" into one word; both commands go in one write and are
    // answered in order.
    client->send("username \"Auth\" user\\ name\n" + c.password_command + "\n");
    EXPECT_EQ(client->line(), "SUCCESS: 'Auth' username entered, but not yet verified");
    EXPECT_EQ(client->line(), "SUCCESS: 'Auth' password entered, but not yet verified");
    if (c.accepted) {
      client.reset();
      EXPECT_TRUE(eventually([&] { return reports_connected(vpn.port); })) << c.password_command;
    } else {
      // A wrong pair gives the verification failure and the engine ends with status 1.
      EXPECT_EQ(client->line(), ">PASSWORD:Verification Failed: 'Auth'");
      EXPECT_EQ(vpn.engine->wait_exit(), 1);
    }
  }
}

TEST(OpenVpnStandIn, AProfileThatNeedsAPasswordWaitsForIt) {
  // What the manager meets when a profile asks for a private key password:
  // the question comes, "CONNECTED,SUCCESS" never does.
  OpenVpn vpn(profile({{"handshake_delay_ms", 0}}, "askpass\n"));
  auto client = vpn.session();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->line(), ">PASSWORD:Need 'Private Key' password");
  client.reset();
  std::this_thread::sleep_for(300ms);
  auto lines = state_dialogue(vpn.port);
  ASSERT_TRUE(lines);
  // A new client gets the pending request right after the greeting, before the answer to "state",
  // whose entry is AUTH.
  EXPECT_EQ((*lines)[1], ">PASSWORD:Need 'Private Key' password") << "asked again of every new client";
  EXPECT_NE((*lines)[2].find(",AUTH,"), std::string::npos);
  EXPECT_FALSE(reports_connected(vpn.port));

  // Without --management-query-passwords nothing could answer it.
  TempFolder dir;
  // auth-user-pass with no file and no --management-query-passwords cannot be answered, so the
  // engine ends with status 1.
  write_text(dir / "p.ovpn", profile({}, "auth-user-pass\n"));
  Engine no_query("openvpn", {"--config", dir / "p.ovpn"});
  EXPECT_EQ(no_query.wait_exit(), 1);
}

TEST(OpenVpnStandIn, ReadsCredentialsFromTheAuthFile) {
  struct Case {
    std::string file;
    bool accepted;
  };
  // CRLF line ends are accepted; a wrong password or username is refused with status 1.
  for (const Case& c : {Case{"alice\nsecret\n", true}, Case{"alice\r\nsecret\r\n", true}, Case{"alice\nwrong\n", false},
                        Case{"bob\nsecret", false}}) {
    TempFolder side;
    write_text(side / "vpn-auth.tmp", c.file);
    OpenVpn vpn(profile({{"handshake_delay_ms", 0}, {"expect_username", "alice"}, {"expect_password", "secret"}},
                        "auth-user-pass\n"),
                "", {"--auth-user-pass", side / "vpn-auth.tmp"});
    if (c.accepted) {
      EXPECT_TRUE(eventually([&] { return reports_connected(vpn.port); })) << c.file;
    } else {
      EXPECT_EQ(vpn.engine->wait_exit(), 1) << c.file;
    }
  }
}

TEST(OpenVpnStandIn, ExitsWhenAndHowItsBehaviourSays) {
  struct Case {
    json behaviour;
    int status;
    Millis not_before;
  };
  // The engine exits with exit_status after exit_after_ms: status 0 when only the delay is set,
  // and at once when only the status is set.
  for (const Case& c : {Case{{{"exit_after_ms", 400}, {"exit_status", 5}}, 5, 400ms},
                        Case{{{"exit_after_ms", 300}}, 0, 300ms}, Case{{{"exit_status", 6}}, 6, 0ms}}) {
    OpenVpn vpn(profile(c.behaviour));
    EXPECT_EQ(vpn.engine->wait_exit(), c.status) << c.behaviour;
    EXPECT_GE(vpn.engine->running_for(), c.not_before) << c.behaviour;
  }
}

TEST(OpenVpnStandIn, ProfileSettingsWinOverTheEnvironment) {
  // The profile and the environment merge key by key: the profile's assigned_ip wins, and the
  // environment's zero delay still applies.
  OpenVpn vpn(profile({{"assigned_ip", "10.2.2.2"}}), R"({"assigned_ip": "10.1.1.1", "handshake_delay_ms": 0})");
  ASSERT_TRUE(eventually([&] { return reports_connected(vpn.port); }, 1s)) << "the environment's delay applies";
  auto lines = state_dialogue(vpn.port);
  ASSERT_TRUE(lines && lines->size() == 3u);
  EXPECT_NE((*lines)[1].find(",SUCCESS,10.2.2.2,"), std::string::npos) << (*lines)[1];
}

TEST(OpenVpnStandIn, AnswersOtherCommandsInTheInterfacesForms) {
  struct Case {
    std::string command;
    std::string first_line;
  };
  OpenVpn vpn(profile());
  auto client = vpn.session();
  ASSERT_TRUE(client);
  // Only the first line of each answer is checked; "version" and "help" answer with several lines
  // up to END, which are drained before the next command.
  for (const Case& c : {Case{"frobnicate", "ERROR: unknown command, enter 'help' for more options"},
                        Case{"state sideways",
                             "ERROR: state parameter must be 'on' or 'off' or some number n or 'all'"},
                        Case{"state off", "SUCCESS: real-time state notification set to OFF"},
                        Case{"hold on", "SUCCESS: hold flag set to ON"}, Case{"hold", "SUCCESS: hold=1"},
                        Case{"hold off", "SUCCESS: hold flag set to OFF"},
                        Case{"username Auth x", "ERROR: no username is currently needed at this time"},
                        Case{"log on", "SUCCESS: real-time log notification set to ON"},
                        Case{"version", "OpenVPN Version: OpenVPN 2.6.14 stand-in"},
                        Case{"help", "Management Interface for OpenVPN (stand-in)"},
                        Case{"bytecount soon", "ERROR: the bytecount command needs a number of seconds"}}) {
    client->send(c.command + "\n");
    EXPECT_EQ(client->line(), c.first_line) << c.command;
    if (c.command == "version" || c.command == "help") client->lines_until_end();
  }
  // "exit" closes the session like "quit".
  client->send("exit\n");
  EXPECT_TRUE(client->closed_within());
}

TEST(OpenVpnStandIn, FailsWhenTheManagementPortIsTaken) {
  OpenVpn first(profile());
  ASSERT_TRUE(first.session());
  TempFolder dir;
  write_text(dir / "p.ovpn", profile());
  // The second engine binds the port the first is serving, so it fails with status 1 and a bind
  // error.
  Engine second("openvpn", {"--config", dir / "p.ovpn", "--management", "127.0.0.1", std::to_string(first.port)});
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_NE(second.err().find("MANAGEMENT: Socket bind failed"), std::string::npos) << second.err();
}

TEST(OpenVpnStandIn, WritesItsPidAndTheCommandLineItWasGiven) {
  TempFolder side;
  write_text(side / "vpn-auth.tmp", "u\np\n");
  OpenVpn vpn(profile({{"pid_file", side / "pid"}, {"record_file", side / "record.json"}}), "",
              {"--auth-user-pass", side / "vpn-auth.tmp"});
  ASSERT_TRUE(eventually([&] { return reports_connected(vpn.port); }));
  EXPECT_EQ(read_text(side / "pid"), std::to_string(vpn.engine->pid()) + "\n");
  EXPECT_EQ(json::parse(read_text(side / "record.json"))["argv"],
            json({stand_in("openvpn"), "--config", vpn.dir / "openvpn.ovpn", "--management", "127.0.0.1",
                  std::to_string(vpn.port), "--management-query-passwords", "--disable-dco", "--auth-user-pass",
                  side / "vpn-auth.tmp"}));
}

TEST(OpenVpnStandIn, BadStandInLinesAreTheTestsFault) {
  // Not JSON, a JSON array, and a bytes_in below zero all end the engine with status 2, distinct
  // from the status 1 of an options error.
  for (const char* line : {"# stand-in: not json\n", "# stand-in: [1]\n", "# stand-in: {\"bytes_in\": -1}\n"}) {
    TempFolder dir;
    write_text(dir / "p.ovpn", profile() + line);
    Engine engine("openvpn", {"--config", dir / "p.ovpn"});
    EXPECT_EQ(engine.wait_exit(), 2) << line;
  }
}

}  // namespace

// The sing-box stand-in, run as the tunnel manager runs the engine, its
// traffic stream read over real loopback sockets (with libcurl, as an HTTP
// client would, and raw where the framing itself is checked).
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fstream>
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

// A configuration as the service writes it: the controller on `port`,
// the stand-in's behaviour as a top-level member.
json config_for(uint16_t port, json behaviour = json::object()) {
  json config = {{"log", {{"level", "info"}}},
                 {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}}})},
                 {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(port)}}}}}};
  if (!behaviour.empty()) config["stand_in"] = behaviour;
  return config;
}

struct SingBox {
  SingBox(const json& config, const std::string& env_behaviour = "", std::vector<std::string> extra_args = {})
      : path(dir / "korvald-singbox.json") {
    write_text(path, config.dump());
    std::vector<std::string> args = {"run", "-c", path};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    engine = std::make_unique<Engine>("sing-box", args, env_behaviour);
  }
  TempFolder dir;
  std::string path;
  std::unique_ptr<Engine> engine;
};

// The traffic reader's rule for one line: trimmed, "data:" dropped, a JSON
// object; "up" and "down" count 0 when missing. None for a skipped line.
std::optional<std::pair<uint64_t, uint64_t>> sample_of(std::string line) {
  auto trim = [](std::string s) {
    s.erase(0, s.find_first_not_of(" \t\r\n"));
    s.erase(s.find_last_not_of(" \t\r\n") + 1);
    return s;
  };
  line = trim(line);
  if (line.empty()) return std::nullopt;
  if (line.rfind("data:", 0) == 0) line = trim(line.substr(5));
  json value = json::parse(line, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  return std::pair{value.value("up", uint64_t{0}), value.value("down", uint64_t{0})};
}

// A GET of the traffic stream with libcurl, stopped after `max_lines` lines
// or when the stream ends, and at the latest after `limit`.
struct CurlResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::vector<std::string> lines;
};

CurlResult curl_traffic(uint16_t port, size_t max_lines, Millis limit = 5s) {
  struct Sink {
    std::string partial;
    std::vector<std::string> lines;
    size_t max_lines;
  } sink{"", {}, max_lines};
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/traffic";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t, size_t n, void* user) -> size_t {
    auto* s = static_cast<Sink*>(user);
    s->partial.append(data, n);
    for (size_t end; (end = s->partial.find('\n')) != std::string::npos;) {
      s->lines.push_back(s->partial.substr(0, end));
      s->partial.erase(0, end + 1);
    }
    return s->lines.size() >= s->max_lines ? 0 : n;  // 0 ends the transfer
  });
  CurlResult result;
  result.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  curl_easy_cleanup(curl);
  result.lines = std::move(sink.lines);
  return result;
}

// Sends a raw request; the answer's head (up to the blank line).
std::string request_head(LoopbackClient& client, const std::string& request) {
  client.send(request);
  return client.read_until("\r\n\r\n").value_or("");
}

TEST(SingBoxStandIn, CheckAndRunAcceptOnlyAJsonObject) {
  struct Case {
    const char* text;
    int status;
  };
  for (const Case& c : {Case{"{}", 0}, Case{R"({"log":{"level":"warn"}})", 0}, Case{"not json", 1},
                        Case{"[1,2]", 1}, Case{"", 1}, Case{R"({"log":)", 1}}) {
    TempFolder dir;
    write_text(dir / "c.json", c.text);
    Engine check("sing-box", {"check", "-c", dir / "c.json"});
    EXPECT_EQ(check.wait_exit(), c.status) << c.text;
    if (c.status == 0) continue;
    Engine run("sing-box", {"run", "-c", dir / "c.json"});
    EXPECT_EQ(run.wait_exit(), 1) << c.text;
    EXPECT_NE(run.err().find("decode config at " + dir / "c.json"), std::string::npos) << run.err();
  }
  Engine missing("sing-box", {"run", "-c", "/nonexistent/korvald-singbox.json"});
  EXPECT_EQ(missing.wait_exit(), 1);
  EXPECT_NE(missing.err().find("read config at"), std::string::npos);
}

TEST(SingBoxStandIn, StreamsOneSampleALineWithTheConfiguredValues) {
  struct Case {
    json behaviour;
    uint64_t up, down;
  };
  for (const Case& c : {Case{{{"interval_ms", 50}}, 1000, 2000},
                        Case{{{"interval_ms", 50}, {"up", 7}, {"down", 9}}, 7, 9}}) {
    const uint16_t port = free_port();
    SingBox singbox(config_for(port, c.behaviour));
    ASSERT_TRUE(LoopbackClient::connect(port)) << singbox.engine->err();
    CurlResult result = curl_traffic(port, 3);
    EXPECT_EQ(result.status, 200);
    ASSERT_EQ(result.lines.size(), 3u) << curl_easy_strerror(result.code);
    for (const std::string& line : result.lines) {
      EXPECT_EQ(json::parse(line), json({{"up", c.up}, {"down", c.down}})) << line;
    }
  }
}

TEST(SingBoxStandIn, SendsASampleEverySecondByDefault) {
  const uint16_t port = free_port();
  SingBox singbox(config_for(port));
  ASSERT_TRUE(LoopbackClient::connect(port));
  const auto begun = SteadyClock::now();
  CurlResult result = curl_traffic(port, 2, 5s);
  ASSERT_EQ(result.lines.size(), 2u);
  // Two ticks one second apart: more than one second in all.
  EXPECT_GE(SteadyClock::now() - begun, 900ms);
}

TEST(SingBoxStandIn, Http11IsChunkedAndHttp10IsCloseDelimited) {
  const uint16_t port = free_port();
  SingBox singbox(config_for(port, {{"interval_ms", 50}, {"close_after_lines", 2}}));
  auto chunked = LoopbackClient::connect(port);
  ASSERT_TRUE(chunked);
  std::string head = request_head(*chunked, "GET /traffic HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
  const std::string line = "{\"up\":1000,\"down\":2000}\n";
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", line.size());
  for (int i = 0; i < 2; ++i) EXPECT_EQ(chunked->read_until(line + "\r\n"), size + line + "\r\n");
  EXPECT_EQ(chunked->read_until("0\r\n\r\n"), "0\r\n\r\n");
  EXPECT_TRUE(chunked->closed_within());

  auto plain = LoopbackClient::connect(port);
  head = request_head(*plain, "GET /traffic HTTP/1.0\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << head;
  EXPECT_EQ(head.find("chunked"), std::string::npos) << head;
  EXPECT_EQ(plain->line(), line.substr(0, line.size() - 1));
  EXPECT_EQ(plain->line(), line.substr(0, line.size() - 1));
  EXPECT_TRUE(plain->closed_within());
  EXPECT_TRUE(plain->pending().empty());
}

TEST(SingBoxStandIn, CloseAfterLinesEndsTheStreamCleanly) {
  const uint16_t port = free_port();
  SingBox singbox(config_for(port, {{"interval_ms", 50}, {"close_after_lines", 3}}));
  ASSERT_TRUE(LoopbackClient::connect(port));
  CurlResult result = curl_traffic(port, 100);
  EXPECT_EQ(result.code, CURLE_OK) << curl_easy_strerror(result.code);
  EXPECT_EQ(result.lines.size(), 3u);
  EXPECT_TRUE(singbox.engine->running()) << "only the stream ends, not the engine";
}

TEST(SingBoxStandIn, JunkLinesMixNoiseWithPrefixedAndPlainSamples) {
  const uint16_t port = free_port();
  SingBox singbox(config_for(port, {{"interval_ms", 50}, {"junk_lines", true}, {"up", 3}, {"down", 4}}));
  ASSERT_TRUE(LoopbackClient::connect(port));
  CurlResult result = curl_traffic(port, 8);
  ASSERT_EQ(result.lines.size(), 8u);
  int not_json = 0, empty = 0, prefixed = 0, plain = 0, zero_samples = 0;
  for (const std::string& line : result.lines) {
    if (line.empty()) ++empty;
    if (line.rfind("data:", 0) == 0) ++prefixed;
    if (line.rfind("{\"up\"", 0) == 0) ++plain;
    auto sample = sample_of(line);
    if (!sample && !line.empty()) ++not_json;
    if (sample && *sample == std::pair<uint64_t, uint64_t>{0, 0}) ++zero_samples;
    if (sample && *sample != std::pair<uint64_t, uint64_t>{0, 0}) {
      EXPECT_EQ(*sample, (std::pair<uint64_t, uint64_t>{3, 4}));
    }
  }
  EXPECT_EQ(not_json, 2);
  EXPECT_EQ(empty, 2);
  EXPECT_EQ(zero_samples, 2) << "objects without up and down";
  EXPECT_EQ(prefixed, 1);
  EXPECT_EQ(plain, 1);
}

TEST(SingBoxStandIn, StartDelayKeepsTheControllerClosedUntilItEnds) {
  const uint16_t port = free_port();
  SingBox singbox(config_for(port, {{"interval_ms", 50}, {"start_delay_ms", 1500}}));
  ASSERT_TRUE(singbox.engine->wait_for_out("sing-box started"));
  EXPECT_FALSE(LoopbackClient::try_connect(port)) << "listening before the delay";
  ASSERT_TRUE(LoopbackClient::connect(port, 5s));
  EXPECT_GE(singbox.engine->running_for(), 1400ms);
  EXPECT_EQ(curl_traffic(port, 1).lines.size(), 1u);
}

TEST(SingBoxStandIn, WithoutAControllerNothingListens) {
  struct Case {
    const char* name;
    json config;
  };
  const uint16_t port = free_port();
  json no_experimental = config_for(port);
  no_experimental.erase("experimental");
  for (const Case& c : {Case{"no_controller", config_for(port, {{"no_controller", true}})},
                        Case{"no clash_api", no_experimental}}) {
    SingBox singbox(c.config);
    ASSERT_TRUE(singbox.engine->wait_for_out("sing-box started")) << c.name;
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(LoopbackClient::try_connect(port)) << c.name;
    EXPECT_TRUE(singbox.engine->running()) << c.name;
    singbox.engine->terminate();
    EXPECT_EQ(singbox.engine->wait_exit(), 0) << c.name;
  }
}

TEST(SingBoxStandIn, ExitsWhenAndHowItsBehaviourSays) {
  struct Case {
    json behaviour;
    int status;
    Millis not_before;
  };
  for (const Case& c : {Case{{{"exit_after_ms", 400}, {"exit_status", 3}}, 3, 400ms},
                        Case{{{"exit_after_ms", 300}}, 0, 300ms}, Case{{{"exit_status", 4}}, 4, 0ms},
                        Case{{{"exit_status", 0}}, 0, 0ms}}) {
    const uint16_t port = free_port();
    SingBox singbox(config_for(port, c.behaviour));
    EXPECT_EQ(singbox.engine->wait_exit(), c.status) << c.behaviour;
    EXPECT_GE(singbox.engine->running_for(), c.not_before) << c.behaviour;
    EXPECT_NE(singbox.engine->out().find("sing-box started"), std::string::npos);
  }
}

TEST(SingBoxStandIn, WritesBothStreamsAndEndsCleanlyOnSigterm) {
  const uint16_t port = free_port();
  SingBox singbox(config_for(port, {{"interval_ms", 50}, {"log_lines", true}}));
  ASSERT_TRUE(eventually([&] {
    const std::string out = singbox.engine->out();
    return std::count(out.begin(), out.end(), '\n') >= 5;
  })) << singbox.engine->out();
  EXPECT_NE(singbox.engine->out().find("traffic up=1000 down=2000"), std::string::npos);
  EXPECT_NE(singbox.engine->err().find("WARN"), std::string::npos);
  singbox.engine->terminate();
  EXPECT_EQ(singbox.engine->wait_exit(), 0);
  EXPECT_NE(singbox.engine->out().find("sing-box closed"), std::string::npos);
}

TEST(SingBoxStandIn, WritesItsPidAndTheCommandLineItWasGiven) {
  TempFolder side;
  const uint16_t port = free_port();
  SingBox singbox(config_for(port, {{"pid_file", side / "pid"},
                                    {"record_file", side / "record.json"},
                                    {"record_env", {"ENABLE_DEPRECATED_OUTBOUND_DNS_RULE_ITEM", "NOT_SET_ANYWHERE"}}}));
  ASSERT_TRUE(LoopbackClient::connect(port));
  EXPECT_EQ(read_text(side / "pid"), std::to_string(singbox.engine->pid()) + "\n");
  json record = json::parse(read_text(side / "record.json"));
  EXPECT_EQ(record["argv"], json({stand_in("sing-box"), "run", "-c", singbox.path}));
  EXPECT_EQ(record["env"], json::object()) << "the test's environment does not set the variable";

  const uint16_t port2 = free_port();
  TempFolder dir;
  write_text(dir / "c.json", config_for(port2, {{"record_file", side / "r2.json"},
                                                {"record_env", {"ENABLE_DEPRECATED_OUTBOUND_DNS_RULE_ITEM"}}})
                                 .dump());
  const std::pair<std::string, std::string> entry = {"ENABLE_DEPRECATED_OUTBOUND_DNS_RULE_ITEM", "true"};
  Engine with_env("sing-box", {"run", "-c", dir / "c.json"}, "", {entry});
  ASSERT_TRUE(LoopbackClient::connect(port2));
  EXPECT_EQ(json::parse(read_text(side / "r2.json"))["env"], json({{entry.first, entry.second}}));
}

TEST(SingBoxStandIn, EnvironmentSettingsApplyAndTheFileWins) {
  const uint16_t port = free_port();
  SingBox singbox(config_for(port, {{"up", 11}}), R"({"up": 5, "down": 6, "interval_ms": 50})");
  ASSERT_TRUE(LoopbackClient::connect(port));
  CurlResult result = curl_traffic(port, 1);
  ASSERT_EQ(result.lines.size(), 1u);
  EXPECT_EQ(json::parse(result.lines[0]), json({{"up", 11}, {"down", 6}}));
}

TEST(SingBoxStandIn, ControllerNamesMatchInAnyLetterCase) {
  const uint16_t port = free_port();
  json config = {{"Experimental", {{"Clash_API", {{"External_Controller", "127.0.0.1:" + std::to_string(port)}}}}},
                 {"stand_in", {{"interval_ms", 50}}}};
  SingBox singbox(config);
  ASSERT_TRUE(LoopbackClient::connect(port)) << singbox.engine->err();
  EXPECT_EQ(curl_traffic(port, 1).lines.size(), 1u);
}

TEST(SingBoxStandIn, AnswersOtherRequestsWithTheEnginesErrors) {
  struct Case {
    const char* secret;
    const char* request;
    const char* status_line;
    const char* body;
  };
  for (const Case& c : {
           Case{"s3", "GET /traffic HTTP/1.1\r\n\r\n", "HTTP/1.1 401 Unauthorized", "{\"message\":\"Unauthorized\"}\n"},
           Case{"s3", "GET /traffic HTTP/1.1\r\nAuthorization: Bearer wrong\r\n\r\n", "HTTP/1.1 401 Unauthorized",
                "{\"message\":\"Unauthorized\"}\n"},
           Case{"s3", "GET /traffic HTTP/1.1\r\nauthorization:  Bearer s3 \r\n\r\n", "HTTP/1.1 200 OK", nullptr},
           Case{"", "GET /connections HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "404 page not found\n"},
           Case{"", "POST /traffic HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", ""},
           Case{"", "nonsense\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
       }) {
    const uint16_t port = free_port();
    json config = config_for(port, {{"interval_ms", 50}});
    if (*c.secret) config["experimental"]["clash_api"]["secret"] = c.secret;
    SingBox singbox(config);
    auto client = LoopbackClient::connect(port);
    ASSERT_TRUE(client);
    const std::string head = request_head(*client, c.request);
    EXPECT_EQ(head.substr(0, head.find("\r\n")), c.status_line) << c.request;
    if (!c.body) continue;
    EXPECT_TRUE(client->closed_within()) << c.request;
    EXPECT_EQ(client->pending(), c.body) << c.request;
  }
}

TEST(SingBoxStandIn, RefusesAControllerItMustNotOrCannotOpen) {
  struct Case {
    std::string address;
    const char* message;
  };
  const uint16_t taken_port = free_port();
  int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(taken_port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  for (const Case& c : {Case{"0.0.0.0:9090", "only 127.0.0.1"}, Case{":9090", "only 127.0.0.1"},
                        Case{"10.0.0.1:9090", "only 127.0.0.1"}, Case{"127.0.0.1:http", "invalid address"},
                        Case{"127.0.0.1:70000", "invalid address"},
                        Case{"127.0.0.1:" + std::to_string(taken_port), "address already in use"}}) {
    json config = config_for(0);
    config["experimental"]["clash_api"]["external_controller"] = c.address;
    SingBox singbox(config);
    EXPECT_EQ(singbox.engine->wait_exit(), 1) << c.address;
    EXPECT_NE(singbox.engine->err().find(c.message), std::string::npos) << c.address << ": " << singbox.engine->err();
  }
  ::close(taken);
}

TEST(SingBoxStandIn, BadStandInSettingsAreTheTestsFault) {
  struct Case {
    json behaviour;
    std::string env;
  };
  for (const Case& c : {Case{{{"up", "lots"}}, ""}, Case{json::object(), "not json"}, Case{json::object(), "[1]"},
                        Case{{{"start_delay_ms", true}}, ""}}) {
    json config = config_for(free_port(), c.behaviour);
    if (!c.behaviour.is_object() || c.behaviour.empty()) config.erase("stand_in");
    SingBox singbox(config, c.env);
    EXPECT_EQ(singbox.engine->wait_exit(), 2) << c.behaviour << " " << c.env;
  }
}

TEST(SingBoxStandIn, RejectsCommandLinesTheEngineWouldReject) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"serve", "-c", "x.json"}, {"run", "--bogus", "-c", "x.json"}, {"run", "-c"}}) {
    Engine engine("sing-box", args);
    EXPECT_EQ(engine.wait_exit(), 1) << ::testing::PrintToString(args);
  }
}

}  // namespace

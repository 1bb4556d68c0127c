// The updater's queries against a real gRPC peer: the commands' fake
// service, written against the contract alone.
#include <gtest/gtest.h>

#include "../commands/testdata/fake_service.h"
#include "traffic_updater.h"
#include "updater_test_support.h"

namespace quillon::traffic_widget {
namespace {

using nlohmann::json;
using testing::sample_of;


// Each case sets the fake service's scenario and clears its recorded calls, then runs a real
// read_pass through service_query; the monitor stub always answers "7 B/s" and "8 B/s", so a case
// that falls back shows those texts. With figures, the service's byte counts 1536 and 3145728 come
// back as "1.5 KB/s" and "3.0 MB/s".
TEST(TrafficUpdaterService, PassFollowsWhatTheServiceAnswers) {
  quillon::testing::FakeKorvald service;
  const struct {
    const char* name;
    json scenario;
    bool connected;
    const char* upload;
    const char* download;
    // The calls the fake service saw; every case expects exactly one GetStatus, because read_pass
    // takes the state and the figures from a single reply.
    std::vector<std::string> methods;
  } cases[] = {
      {"connected with figures",
       {{"GetStatus", {{"reply", {{"state", "CONNECTION_STATE_CONNECTED"},
                                  {"traffic", {{"upload_speed", "1536"}, {"download_speed", "3145728"}}}}}}}},
       true, "1.5 KB/s", "3.0 MB/s", {"GetStatus"}},
      {"connected without figures", {{"GetStatus", {{"reply", {{"state", "CONNECTION_STATE_CONNECTED"}}}}}}, true,
       "7 B/s", "8 B/s", {"GetStatus"}},
      {"reconnecting", {{"GetStatus", {{"reply", {{"state", "CONNECTION_STATE_RECONNECTING"}}}}}}, false, "7 B/s",
       "8 B/s", {"GetStatus"}},
      {"disconnected", {{"GetStatus", {{"reply", {{"state", "CONNECTION_STATE_DISCONNECTED"}}}}}}, false, "7 B/s",
       "8 B/s", {"GetStatus"}},
      {"status fails", {{"GetStatus", {{"status", 14}, {"message", "down"}}}}, false, "7 B/s", "8 B/s", {"GetStatus"}},
  };
  for (const auto& c : cases) {
    service.set_scenario(c.scenario);
    // Without clearing, methods() would still hold the previous case's call and no case could
    // expect exactly one.
    service.clear_calls();
    PassView view = read_pass(service_query(), [] { return sample_of("7 B/s", "8 B/s"); });
    // Names the case in any failure below, since all cases share one loop.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(view.connected, c.connected);
    EXPECT_EQ(view.upload, c.upload);
    EXPECT_EQ(view.download, c.download);
    EXPECT_EQ(service.methods(), c.methods);
  }
}

// With the port closed the query fails, and read_pass counts a failed query as not connected, so
// the tooltip carries the Internet heading and the monitor's texts.
TEST(TrafficUpdaterService, AServiceThatIsNotRunningMeansInternet) {
  setenv("KORVALD_PORT", std::to_string(quillon::testing::closed_port()).c_str(), 1);
  PassView view = read_pass(service_query(), [] { return sample_of("7 B/s", "8 B/s"); });
  EXPECT_FALSE(view.connected);
  EXPECT_EQ(view.tooltip(), "Aurelix \u2014 Internet\n\u2191 7 B/s  \u2193 8 B/s");
}

}  // namespace
}  // namespace quillon::traffic_widget

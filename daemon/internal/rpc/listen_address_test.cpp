// The listen address: the configured host and port on loopback only.
#include <gtest/gtest.h>

#include "listen_address.h"

namespace korvald::rpc {
namespace {

TEST(ListenAddressFor, UsesLoopbackAddressesAndTheDefaultOtherwise) {
  struct Case {
    std::string configured;
    std::string address;
    bool filledIn;
  };
  const std::vector<Case> cases = {
      {R"(\\.\pipe\korvald)", "127.0.0.1:50051", false},
      {"127.0.0.1:6000", "127.0.0.1:6000", false},
      {"127.3.4.5:6000", "127.3.4.5:6000", false},
      {"[::1]:6000", "[::1]:6000", false},
      {"localhost", "127.0.0.1:50051", false},
      {"", "127.0.0.1:50051", false},
      {R"(C:\x:6000)", "127.0.0.1:50051", false},
      {":6000", "127.0.0.1:6000", true},
      {"127.0.0.1:0", "127.0.0.1:0", false},
      {"localhost:6000", "127.0.0.1:6000", false},
      {"LocalHost:6000", "127.0.0.1:6000", false},
  };
  for (const Case& c : cases) {
    platform::Result<ListenAddress> got = listenAddressFor(c.configured);
    ASSERT_TRUE(got.ok()) << c.configured << ": " << got.error().message();
    EXPECT_EQ(got->address, c.address) << c.configured;
    EXPECT_EQ(got->hostFilledIn, c.filledIn) << c.configured;
  }
}

TEST(ListenAddressFor, RefusesEveryAddressOffTheLoopbackInterface) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0.0.0.0:6000", "\"0.0.0.0\" is not a loopback address"},
      {"[::]:6000", "\"::\" is not a loopback address"},
      {"192.168.1.10:6000", "\"192.168.1.10\" is not a loopback address"},
      {"localhost.example.com:6000", "\"localhost.example.com\" is not a loopback address"},
      {"[localhost]:6000", "\"localhost\" is not a loopback address"},
      {"[::ffff:127.0.0.1]:6000", "\"::ffff:127.0.0.1\" is not a loopback address"},
      {"127.0.0.1:http", "invalid port \"http\""},
      {"127.0.0.1:65536", "invalid port \"65536\""},
      {"127.0.0.1:", "invalid port \"\""},
  };
  for (const auto& [configured, message] : cases) {
    platform::Result<ListenAddress> got = listenAddressFor(configured);
    ASSERT_FALSE(got.ok()) << configured;
    EXPECT_EQ(got.error().message(), message) << configured;
  }
}

}  // namespace
}  // namespace korvald::rpc

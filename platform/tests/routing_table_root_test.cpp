// In a network namespace of the test's own, on a thread of its own: the
// machine's routes and rules are never touched.
#include <sched.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/process.h"
#include "platform/routing_table.h"

namespace {

using platform::net::RoutingEntry;

void ip(std::vector<std::string> args) {
  platform::ProcessSpec spec{.program = "/usr/sbin/ip", .args = std::move(args)};
  auto ran = platform::run_captured(spec);
  ASSERT_TRUE(ran.ok()) << ran.error().message();
  ASSERT_EQ(ran->exit_code, 0) << ran->err;
}

void inOwnNamespace(const std::function<void()>& body) {
  std::thread([&] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare: " << errno;
    body();
  }).join();
}

TEST(RoutingTableRoot, WhatWasAddedSinceIsFoundAndRemovedAndNothingElse) {
  inOwnNamespace([] {
    ip({"link", "set", "lo", "up"});
    ip({"link", "add", "d0", "type", "veth", "peer", "name", "d1"});
    ip({"link", "set", "d1", "up"});
    ip({"addr", "add", "10.9.0.1/24", "dev", "d0"});
    ip({"link", "set", "d0", "up"});
    // Already there: a rule of the same priority as one added later, and a route.
    ip({"rule", "add", "priority", "9000", "from", "10.9.0.1", "lookup", "main"});
    ip({"route", "add", "10.40.0.0/16", "via", "10.9.0.2"});
    auto before = platform::net::routing_entries();
    ASSERT_TRUE(before.ok()) << before.error().message();

    // What the engines add: routes via the link's gateway, a table of
    // their own and the rules that lead to it, IPv6's refusal.
    ip({"route", "add", "10.50.0.0/16", "via", "10.9.0.2", "dev", "d0"});
    ip({"route", "add", "default", "dev", "d0", "table", "2022"});
    ip({"rule", "add", "priority", "9000", "from", "all", "to", "10.60.0.0/16", "lookup", "2022"});
    ip({"rule", "add", "priority", "9002", "not", "from", "all", "dport", "53", "lookup", "main",
        "suppress_prefixlength", "0"});
    ip({"-6", "rule", "add", "priority", "9000", "from", "all", "unreachable"});
    auto during = platform::net::routing_entries();
    ASSERT_TRUE(during.ok()) << during.error().message();
    std::vector<RoutingEntry> added;
    for (const auto& e : during.value()) {
      if (std::find(before->begin(), before->end(), e) == before->end()) added.push_back(e);
    }
    ASSERT_EQ(added.size(), 5u);
    for (const auto& e : added) {
      auto removed = platform::net::remove_routing_entry(e);
      EXPECT_TRUE(removed.ok()) << platform::net::routing_record_line(e) << ": " << removed.error().message();
    }
    auto after = platform::net::routing_entries();
    ASSERT_TRUE(after.ok()) << after.error().message();
    EXPECT_EQ(after.value(), before.value());
  });
}

}  // namespace

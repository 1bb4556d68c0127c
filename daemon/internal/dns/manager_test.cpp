/*
 * Tests the DNS manager's flag and its log: the order and level of entries, their fields, and
 * silence for an empty list or a repeated Restore.
 */
#include "dns/manager.h"

#include <gtest/gtest.h>

namespace korvald::dns {
namespace {

using logging::Level;
using logging::MemorySink;

// The sink appends to a shared vector the test then reads; Trace level keeps the debug entries
// from the platform hooks.
struct Recorded {
  std::shared_ptr<std::vector<MemorySink::Entry>> entries = std::make_shared<std::vector<MemorySink::Entry>>();
  logging::Logger log;
  Recorded() {
    log.set_sink(std::make_unique<MemorySink>(entries));
    log.set_level(Level::Trace);
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : *entries) out.push_back(e.message);
    return out;
  }
};

TEST(DnsManager, SetThenRestoreLogsBothAndClearsTheFlag) {
  Recorded rec;
  // with_component puts a "component" field first on every entry.
  auto m = NewManager(rec.log.with_component("dns"));
  EXPECT_FALSE(m->IsActive());
  m->Set({"1.1.1.1", "8.8.8.8"});
  EXPECT_TRUE(m->IsActive());
  m->Restore();
  EXPECT_FALSE(m->IsActive());
  // Each debug hook entry comes before its info entry.
  EXPECT_EQ(rec.messages(), (std::vector<std::string>{"Windows DNS managed by sing-box tun auto_route",
                                                      "DNS configured for VPN tunnel",
                                                      "Windows DNS restored by sing-box cleanup",
                                                      "DNS restored to original configuration"}));
  // Index 1 is the info entry from Set.
  const auto& configured = (*rec.entries)[1];
  EXPECT_EQ(configured.level, Level::Info);
  ASSERT_EQ(configured.fields.size(), 2u);
  EXPECT_EQ(configured.fields[0].key, "component");
  EXPECT_EQ(configured.fields[0].value, "dns");
  EXPECT_EQ(configured.fields[1].key, "dns");
  EXPECT_EQ(configured.fields[1].value, nlohmann::ordered_json::array({"1.1.1.1", "8.8.8.8"}));
}

TEST(DnsManager, EmptyListLeavesItInactiveAndRestoreSilent) {
  Recorded rec;
  Manager m(rec.log);
  m.Set({});
  m.Restore();
  EXPECT_FALSE(m.IsActive());
  // No entry at all, not even debug, since both calls return at once.
  EXPECT_TRUE(rec.entries->empty());
}

TEST(DnsManager, SecondRestoreWritesNothing) {
  Recorded rec;
  Manager m(rec.log);
  m.Set({"9.9.9.9"});
  m.Restore();
  // The count after the first Restore is the reference for the second.
  size_t after_first = rec.entries->size();
  m.Restore();
  EXPECT_EQ(rec.entries->size(), after_first);
}

}  // namespace
}  // namespace korvald::dns

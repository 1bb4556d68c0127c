// The WFP form of the IPv6 block: what it takes and refuses before the
// filter engine is asked (Windows' own address parser). The filters at work
// are left out: Wine has no filter engine, and on a Windows machine they
// would hold the machine's own IPv6, which no test changes.
#include <gtest/gtest.h>

#include "platform/leak_block.h"

namespace {

namespace leak = platform::leak;

TEST(WindowsLeakBlock, RefusesWhatIsNotAPlainNameOrAnAddressBeforeAskingTheFilterEngine) {
  for (const leak::Allowed& bad : {leak::Allowed{{"vpn*"}, {}}, leak::Allowed{{"Local Area"}, {}},
                                    leak::Allowed{{}, {"fe80::1%12"}}, leak::Allowed{{}, {"vpn.example.com"}},
                                    leak::Allowed{{}, {"2001:db8::/32"}}}) {
    auto refused = leak::check(bad);
    ASSERT_FALSE(refused.ok()) << leak::text_of(bad);
    // Refused for what it is, not by a filter engine.
    auto added = leak::system_guard()->add(bad);
    ASSERT_FALSE(added.ok()) << leak::text_of(bad);
    EXPECT_EQ(added.error().message(), refused.error().message());
  }
  EXPECT_TRUE(leak::check({{"vpn0"}, {"2001:db8::1", "192.0.2.1"}}).ok());
}

}  // namespace

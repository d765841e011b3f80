// DnsResolver against dnsmasq on 127.0.0.1 (zone example.test: MX 10 mx1,
// MX 20 mx2 with their A records, nomx with an A record only).
#include <gtest/gtest.h>

#include <map>

#include "relay/dns/dns_resolver.h"
#include "tests/peers/peer.h"

namespace kv::dns {
namespace {

// GoogleTest builds a new fixture for each test, so each case starts with its own peer and a
// resolver that has no earlier reply loaded.
class DnsmasqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REQUIRE_PEER("dnsmasq");
    ASSERT_TRUE(dns_.Start());
    // Read only after Start() has succeeded; a failed ASSERT_TRUE leaves SetUp() before this line.
    resolver_.setPort(static_cast<uint16_t>(dns_.port()));
  }
  kv::test::Peer dns_{"dnsmasq"};
  DnsResolver resolver_;
};

TEST_F(DnsmasqTest, MailExchangersWithTheirAddresses) {
  ASSERT_EQ(resolver_.query("127.0.0.1", "example.test", kTypeMX), DnsResolver::kOk) << resolver_.lastError();
  std::map<std::string, std::string> found;
  std::map<std::string, int> preference;
  std::string host, addr;
  while (resolver_.nextMx(&host, &addr) == 0) found[host] = addr;
  // nextMx() yields only host and address, so the preferences are read from the raw records, where
  // data1 of an MX record is the exchange's host name.
  for (const auto& r : resolver_.records())
    if (r.type == kTypeMX) preference[r.data1] = r.preference;
  // Collecting into maps keeps the check independent of the order in which dnsmasq lists the
  // records.
  EXPECT_EQ(found, (std::map<std::string, std::string>{{"mx1.example.test", "127.0.0.1"},
                                                       {"mx2.example.test", "127.0.0.2"}}));
  EXPECT_EQ(preference, (std::map<std::string, int>{{"mx1.example.test", 10}, {"mx2.example.test", 20}}));
}

TEST_F(DnsmasqTest, DomainWithoutMxAndUnknownName) {
  ASSERT_EQ(resolver_.query("127.0.0.1", "nomx.example.test", kTypeMX), DnsResolver::kOk)
      << resolver_.lastError();
  std::string host, addr;
  // A name that exists without MX records is a successful query with nothing to walk, hence kOk
  // above and 1 here.
  EXPECT_EQ(resolver_.nextMx(&host, &addr), 1);

  EXPECT_EQ(resolver_.query("127.0.0.1", "nobody.example.test", kTypeMX), DnsResolver::kBadResponse);
  EXPECT_EQ(resolver_.lastDnsError(), DnsError::ServerFailure);
  // The failed query leaves the earlier table in place, so the name is still that of the first
  // query.
  EXPECT_EQ(resolver_.queriedName(), "nomx.example.test");
}

TEST_F(DnsmasqTest, AuthoritativeLookupOfTheLocalZone) {
  ASSERT_EQ(resolver_.authoritativeLookup("127.0.0.1", "example.test", kTypeANY), 0) << resolver_.lastError();
  EXPECT_TRUE(resolver_.authoritative());
  std::string host, addr;
  EXPECT_EQ(resolver_.nextMx(&host, &addr), 0);
  // A negative reply ends the lookup with kLookupFailed.
  EXPECT_EQ(resolver_.authoritativeLookup("127.0.0.1", "nobody.example.test", kTypeANY),
            DnsResolver::kLookupFailed);
}

}  // namespace
}  // namespace kv::dns

#include "net/client_table.h"

#include <gtest/gtest.h>

namespace vireod {
namespace {

using namespace std::chrono_literals;
using Admission = ClientTable::Admission;

ClientKey Key(const char* address) { return IpAddress::Parse(address)->ToClientKey(); }

const ClientTable::Clock::time_point t0{};

TEST(ClientTableTest, CapPerClientAndOneLogEntryAMinute) {
  ClientTable table({2, 0});
  const ClientKey a = Key("192.0.2.1"), b = Key("192.0.2.2");
  EXPECT_EQ(table.AdmitConnection(a, t0).admission, Admission::kAdmitted);
  EXPECT_EQ(table.AdmitConnection(a, t0).admission, Admission::kAdmitted);
  const auto refused = table.AdmitConnection(a, t0);
  EXPECT_EQ(refused.admission, Admission::kTooManyConnections);
  EXPECT_TRUE(refused.log);
  EXPECT_FALSE(table.AdmitConnection(a, t0 + 59s).log);                     // the same minute
  EXPECT_EQ(table.AdmitConnection(b, t0).admission, Admission::kAdmitted);  // its own count
  table.Release(a, t0 + 1s);
  EXPECT_EQ(table.AdmitConnection(a, t0 + 1s).admission, Admission::kAdmitted);
  const auto later = table.AdmitConnection(a, t0 + 61s);
  EXPECT_EQ(later.admission, Admission::kTooManyConnections);
  EXPECT_TRUE(later.log);
}

TEST(ClientTableTest, Ipv6ClientsAreTheirSlash64) {
  ClientTable table({1, 0});
  EXPECT_EQ(table.AdmitConnection(Key("2001:db8:1:2::1"), t0).admission, Admission::kAdmitted);
  EXPECT_EQ(table.AdmitConnection(Key("2001:db8:1:2:ffff::9"), t0).admission,
            Admission::kTooManyConnections);
  EXPECT_EQ(table.AdmitConnection(Key("2001:db8:1:3::1"), t0).admission, Admission::kAdmitted);
}

TEST(ClientTableTest, TokenBucketHoldsAMinutesWorthAndRefills) {
  ClientTable table({0, 6});  // 6 a minute: one every 10 s
  const ClientKey a = Key("192.0.2.1");
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(table.TakeToken(a, t0).admission, Admission::kAdmitted) << i;
  EXPECT_FALSE(table.HasToken(a, t0));
  const auto limited = table.TakeToken(a, t0);
  EXPECT_EQ(limited.admission, Admission::kRateLimited);
  EXPECT_TRUE(limited.log);
  EXPECT_FALSE(table.TakeToken(a, t0 + 1s).log);  // one entry a minute
  EXPECT_FALSE(table.HasToken(a, t0 + 9s));
  EXPECT_EQ(table.TakeToken(a, t0 + 9s).admission, Admission::kRateLimited);
  EXPECT_TRUE(table.HasToken(a, t0 + 10s));
  EXPECT_EQ(table.TakeToken(a, t0 + 10s).admission, Admission::kAdmitted);
  // A long pause refills no more than a minute's worth.
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(table.TakeToken(a, t0 + 1h).admission, Admission::kAdmitted) << i;
  const auto again = table.TakeToken(a, t0 + 1h);
  EXPECT_EQ(again.admission, Admission::kRateLimited);
  EXPECT_TRUE(again.log);  // more than a minute after the last entry
}

// Connections cost no tokens: a client that connects and sends nothing
// (a balancer's health check) keeps its whole allowance.
TEST(ClientTableTest, ConnectionsTakeNoTokens) {
  ClientTable table({0, 3});
  const ClientKey a = Key("192.0.2.1");
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(table.AdmitConnection(a, t0).admission, Admission::kAdmitted);
    table.Release(a, t0);
  }
  EXPECT_TRUE(table.HasToken(a, t0));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(table.TakeToken(a, t0).admission, Admission::kAdmitted);
  EXPECT_EQ(table.TakeToken(a, t0).admission, Admission::kRateLimited);
  // Without a rate limit every query has its token.
  ClientTable off({1, 0});
  EXPECT_TRUE(off.HasToken(a, t0));
  EXPECT_EQ(off.TakeToken(a, t0).admission, Admission::kAdmitted);
}

// HTTP: the connection is counted once, each query takes its own token.
TEST(ClientTableTest, ConnectionsAndQueriesApart) {
  ClientTable table({1, 2});
  const ClientKey a = Key("192.0.2.1");
  EXPECT_EQ(table.AdmitConnection(a, t0).admission, Admission::kAdmitted);
  EXPECT_EQ(table.AdmitConnection(a, t0).admission, Admission::kTooManyConnections);
  EXPECT_EQ(table.TakeToken(a, t0).admission, Admission::kAdmitted);
  EXPECT_EQ(table.TakeToken(a, t0).admission, Admission::kAdmitted);
  EXPECT_EQ(table.TakeToken(a, t0).admission, Admission::kRateLimited);
  EXPECT_EQ(table.SecondsUntilToken(a, t0), 30);  // 2 a minute: one every 30 s
  EXPECT_EQ(table.SecondsUntilToken(a, t0 + 29s), 1);
  table.Release(a, t0);
  EXPECT_EQ(table.AdmitConnection(a, t0).admission, Admission::kAdmitted);
}

TEST(ClientTableTest, MemoryIsBoundedWhateverTheNumberOfAddresses) {
  ClientTable table({32, 60}, /*capacity=*/100);
  for (uint32_t i = 0; i < 10000; ++i) {
    const ClientKey key = IpAddress::V4(0x0A000000 + i).ToClientKey();
    table.AdmitConnection(key, t0);
    table.TakeToken(key, t0);
    table.Release(key, t0);  // a bucket not yet full: worth keeping, for a while
  }
  EXPECT_LE(table.SizeForTesting(), 100u);
  // Without limits nothing is kept at all.
  ClientTable off({0, 0});
  off.AdmitConnection(Key("192.0.2.1"), t0);
  EXPECT_EQ(off.SizeForTesting(), 0u);
}

TEST(ClientTableTest, OpenConnectionsAreNeverEvicted) {
  ClientTable table({1, 0}, /*capacity=*/2);
  const ClientKey held = Key("192.0.2.1");
  ASSERT_EQ(table.AdmitConnection(held, t0).admission, Admission::kAdmitted);
  for (uint32_t i = 0; i < 100; ++i) {
    const ClientKey key = IpAddress::V4(0x0A000000 + i).ToClientKey();
    table.AdmitConnection(key, t0);
    table.AdmitConnection(key, t0);  // refused: logged, so kept a minute
    table.Release(key, t0);
  }
  EXPECT_EQ(table.AdmitConnection(held, t0).admission, Admission::kTooManyConnections);
}

}  // namespace
}  // namespace vireod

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

// A search takes what the bucket holds, up to what it may use, and gives
// back what its page did not use; never more than a minute's worth.
TEST(ClientTableTest, SearchesTakeTokensAndGiveBackTheRest) {
  ClientTable table({0, 10});
  const ClientKey a = Key("192.0.2.1");
  size_t taken = 99;
  EXPECT_EQ(table.TakeTokens(a, t0, 4, &taken).admission, Admission::kAdmitted);
  EXPECT_EQ(taken, 4u);
  table.ReturnTokens(a, t0, 3);  // one result
  EXPECT_EQ(table.TakeTokens(a, t0, 100, &taken).admission, Admission::kAdmitted);
  EXPECT_EQ(taken, 9u);
  const auto refused = table.TakeTokens(a, t0, 5, &taken);
  EXPECT_EQ(refused.admission, Admission::kRateLimited);
  EXPECT_TRUE(refused.log);
  EXPECT_EQ(taken, 0u);
  EXPECT_EQ(table.TakeToken(a, t0 + 6s).admission, Admission::kAdmitted);  // one refilled
  table.ReturnTokens(a, t0 + 6s, 50);
  EXPECT_EQ(table.TakeTokens(a, t0 + 6s, 100, &taken).admission, Admission::kAdmitted);
  EXPECT_EQ(taken, 10u);

  ClientTable unlimited({0, 0});
  EXPECT_EQ(unlimited.TakeTokens(a, t0, 7, &taken).admission, Admission::kAdmitted);
  EXPECT_EQ(taken, 7u);
  unlimited.ReturnTokens(a, t0, 7);
  EXPECT_EQ(unlimited.SizeForTesting(), 0u);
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

// One query each from more addresses than the table holds: a limited
// client stays limited, newcomers share their /24 once the table is full of
// entries that hold something, and the memory stays within the capacity.
TEST(ClientTableTest, NoFloodOfAddressesResetsALimit) {
  ClientTable table({0, 2});  // a token every 30 s
  const ClientKey limited = Key("192.0.2.1");
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(table.TakeToken(limited, t0).admission, Admission::kAdmitted);
  ASSERT_EQ(table.TakeToken(limited, t0).admission, Admission::kRateLimited);
  size_t admitted = 0;
  for (uint32_t i = 0; i < 65600; ++i)
    admitted += table.TakeToken(IpAddress::V4(0x0A000000 + i).ToClientKey(), t0 + 1s).admission ==
                Admission::kAdmitted;
  EXPECT_EQ(table.TakeToken(limited, t0 + 2s).admission, Admission::kRateLimited);
  EXPECT_LE(table.SizeForTesting(), ClientTable::kDefaultCapacity);
  // 65,535 own entries (the limited client's among them); the last 66 of
  // the flood share 10.0.255.0/24 (2) and 10.1.0.0/24 (64), two tokens each.
  EXPECT_EQ(admitted, 65534u + 2 + 2);
  EXPECT_EQ(table.TakeToken(Key("10.1.0.200"), t0 + 2s).admission, Admission::kRateLimited);
  EXPECT_EQ(table.TakeToken(Key("198.51.100.1"), t0 + 2s).admission, Admission::kAdmitted);
  EXPECT_EQ(table.TakeToken(Key("198.51.100.2"), t0 + 2s).admission, Admission::kAdmitted);
  EXPECT_EQ(table.TakeToken(Key("198.51.100.3"), t0 + 2s).admission, Admission::kRateLimited);
  // A minute on the flood's buckets are full: they hold nothing, and a
  // newcomer gets an entry of its own again.
  EXPECT_EQ(table.TakeToken(Key("203.0.113.1"), t0 + 62s).admission, Admission::kAdmitted);
  EXPECT_EQ(table.TakeToken(Key("203.0.113.1"), t0 + 62s).admission, Admission::kAdmitted);
  EXPECT_EQ(table.TakeToken(Key("203.0.113.1"), t0 + 62s).admission, Admission::kRateLimited);
  EXPECT_EQ(table.TakeToken(Key("203.0.113.2"), t0 + 62s).admission, Admission::kAdmitted);
}

// IPv6 clients are their /64; once the table is full they share their /48,
// and once the prefixes are full too, one entry of every client.
TEST(ClientTableTest, Ipv6KeysUnderAFlood) {
  ClientTable table({0, 1}, /*capacity=*/10);  // 7 own keys, 2 prefixes, every client
  for (int i = 1; i <= 7; ++i) {
    const std::string address = "2001:db8:1:" + std::to_string(i) + "::1";
    ASSERT_EQ(table.TakeToken(Key(address.c_str()), t0).admission, Admission::kAdmitted) << i;
  }
  const struct {
    const char* client;
    Admission admission;
    const char* why;
  } steps[] = {
      {"2001:db8:1:1::2", Admission::kRateLimited, "its own /64"},
      {"2001:db8:1:ff::1", Admission::kAdmitted, "2001:db8:1::/48, a new prefix"},
      {"2001:db8:1:fe::9", Admission::kRateLimited, "the same /48"},
      {"2001:db8:2:ff::1", Admission::kAdmitted, "2001:db8:2::/48"},
      {"2001:db8:2:ff::2", Admission::kRateLimited, "the same /48"},
      {"2001:db8:3::1", Admission::kAdmitted, "no prefix left: every client's entry"},
      {"2001:db8:4::1", Admission::kRateLimited, "every client's entry"},
      {"192.0.2.1", Admission::kRateLimited, "every client's entry"},
      {"2001:db8:1:7::1", Admission::kRateLimited, "still its own /64"},
  };
  for (const auto& step : steps)
    EXPECT_EQ(table.TakeToken(Key(step.client), t0).admission, step.admission)
        << step.client << ": " << step.why;
  EXPECT_EQ(table.SizeForTesting(), 10u);
}

// A connection counted under a shared entry is released there, wherever
// its client would be counted by then.
TEST(ClientTableTest, ConnectionsAreReleasedWhereTheyWereCounted) {
  ClientTable table({2, 0}, /*capacity=*/5);  // 3 own keys, 1 prefix, every client
  const ClientKey own[] = {Key("192.0.2.1"), Key("192.0.2.2"), Key("192.0.2.3")};
  for (const ClientKey& key : own)
    ASSERT_EQ(table.AdmitConnection(key, t0).admission, Admission::kAdmitted);
  const ClientKey a = Key("198.51.100.1"), b = Key("198.51.100.2"), c = Key("198.51.100.3");
  EXPECT_EQ(table.AdmitConnection(a, t0).admission, Admission::kAdmitted);  // 198.51.100.0/24
  EXPECT_EQ(table.AdmitConnection(b, t0).admission, Admission::kAdmitted);
  EXPECT_EQ(table.AdmitConnection(c, t0).admission, Admission::kTooManyConnections);
  EXPECT_TRUE(table.FullForTesting(c, t0));
  table.Release(own[0], t0);  // room for an own key again
  EXPECT_FALSE(table.FullForTesting(c, t0));
  EXPECT_TRUE(table.FullForTesting(a, t0));  // a stays where its connection counts
  table.Release(a, t0);
  EXPECT_FALSE(table.FullForTesting(b, t0));
  EXPECT_EQ(table.AdmitConnection(b, t0).admission, Admission::kAdmitted);
  EXPECT_TRUE(table.FullForTesting(b, t0));
  // Nothing held, nothing kept (the refusal of c, logged a minute ago, no
  // longer counts).
  for (const ClientKey& key : {b, b, own[1], own[2]}) table.Release(key, t0 + 61s);
  EXPECT_EQ(table.SizeForTesting(), 0u);
}

TEST(ClientTableTest, WiderKeys) {
  const struct {
    const char* client;
    const char* prefix;
  } cases[] = {
      {"192.0.2.7", "192.0.2.0/24"},
      {"::ffff:192.0.2.7", "192.0.2.0/24"},
      {"2001:db8:1:2:3::4", "2001:db8:1::/48"},
      {"2001:db8:1:ffff::4", "2001:db8:1::/48"},
  };
  for (const auto& c : cases) {
    const ClientKey prefix = Key(c.client).Wider();
    EXPECT_EQ(prefix.ToString(), c.prefix) << c.client;
    EXPECT_EQ(prefix.Wider().ToString(), "*") << c.client;
    EXPECT_EQ(prefix.Wider().Wider(), prefix.Wider()) << c.client;
  }
  EXPECT_NE(Key("192.0.2.0"), Key("192.0.2.0").Wider());
}

}  // namespace
}  // namespace vireod

#include "net/handshake_gate.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace nurak {

namespace {

std::uint32_t Address(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

class HandshakeGateTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = GetHandshakeLimits(); }
  void TearDown() override { SetHandshakeLimits(saved_); }
  HandshakeLimits saved_;
};

TEST_F(HandshakeGateTest, CapsPerSourceAndInTotalAndSlotsComeBack) {
  ASSERT_TRUE(SetHandshakeLimits({60, 5, 3}));
  const std::uint32_t a = Address("192.0.2.1"), b = Address("192.0.2.2"), c = Address("192.0.2.3");
  std::vector<std::unique_ptr<HandshakeSlot>> held;
  std::string why;
  for (int i = 0; i < 3; i++) held.push_back(TakeHandshakeSlot(a, &why));
  for (const auto& s : held) ASSERT_NE(s, nullptr);
  EXPECT_EQ(TakeHandshakeSlot(a, &why), nullptr);
  EXPECT_NE(why.find("handshake_cap_per_source"), std::string::npos) << why;
  EXPECT_EQ(HandshakesInProgressFrom(a), 3);
  // Another source still gets in, up to the total.
  held.push_back(TakeHandshakeSlot(b, &why));
  held.push_back(TakeHandshakeSlot(b, &why));
  ASSERT_NE(held.back(), nullptr);
  why.clear();
  EXPECT_EQ(TakeHandshakeSlot(c, &why), nullptr);
  EXPECT_NE(why.find("(handshake_cap)"), std::string::npos) << why;
  EXPECT_EQ(HandshakesInProgress(), 5);
  // A handshake that ends gives its place back, to any source.
  held.erase(held.begin());
  EXPECT_EQ(HandshakesInProgressFrom(a), 2);
  EXPECT_NE(TakeHandshakeSlot(c, &why), nullptr);  // taken and given back at once
  held.clear();
  EXPECT_EQ(HandshakesInProgress(), 0);
  EXPECT_EQ(HandshakesInProgressFrom(a), 0);
}

TEST_F(HandshakeGateTest, LimitsBelowOneAreRefused) {
  ASSERT_TRUE(SetHandshakeLimits({7, 8, 9}));
  for (HandshakeLimits bad : {HandshakeLimits{0, 8, 9}, HandshakeLimits{7, 0, 9}, HandshakeLimits{7, 8, -1}})
    EXPECT_FALSE(SetHandshakeLimits(bad));
  HandshakeLimits now = GetHandshakeLimits();
  EXPECT_EQ(now.seconds, 7);
  EXPECT_EQ(now.total, 8);
  EXPECT_EQ(now.per_source, 9);
}

TEST_F(HandshakeGateTest, ARefusalIsLoggedOnceAMinutePerSource) {
  const std::uint32_t a = Address("198.51.100.1"), b = Address("198.51.100.2");
  EXPECT_TRUE(RefusalLogDue(a, 1000));
  EXPECT_FALSE(RefusalLogDue(a, 1001));
  EXPECT_FALSE(RefusalLogDue(a, 1059));
  EXPECT_TRUE(RefusalLogDue(b, 1059));
  EXPECT_TRUE(RefusalLogDue(a, 1060));
  EXPECT_FALSE(RefusalLogDue(a, 1119));
}

TEST_F(HandshakeGateTest, TheRefusalClockStaysBoundedUnderAFloodOfSources) {
  // Far more sources than the clock holds: the memory stays bounded, and
  // once the first entries are older than a minute new sources are logged.
  int logged = 0;
  for (std::uint32_t i = 0; i < 10000; i++) logged += RefusalLogDue(htonl(0x0a000000u + i), 5000) ? 1 : 0;
  EXPECT_GE(logged, 4000);
  EXPECT_LT(logged, 10000);
  EXPECT_TRUE(RefusalLogDue(htonl(0x0b000001u), 5061));
}

}  // namespace

}  // namespace nurak

#include "agent/dispatcher_rules.h"

#include <gtest/gtest.h>

namespace nurak {

namespace {

TEST(DispatcherRules, LoggingRuleTable) {
  struct Case {
    const char* message;
    bool logged;
  } cases[] = {
      {"this_version", true},
      {"config client get all x", false},
      {"config client getv2 all x", false},
      {"config systime get", false},
      {"config systime set 12:00", true},
      {"set_password2 admin a b", false},
      {"set_password admin 0123 4567", false},
      {"SET_PASSWORD admin 0123 4567", false},
      {"  Set_Password admin x y", false},
      {"check_file_list\n/etc/passwd", false},
      {"config client add_nomad x", false},
      {"config client reactivate x", false},
      {"list you \"DB|srv|user\" \"pw\"", false},
      {"LIST YOU \"db|srv|user\" \"pw\"", false},
      {"list you \"DB|srv\"", true},
      {"list you \"/etc\" \"x\" \"y\"", true},
      {"db_plugin connect user=sa password=x", false},
      {"set_priv_key H1", false},
      {"set_pub_key H1", false},
      {"get_key H1", false},
      {"echo hello", true},
  };
  for (const auto& c : cases) EXPECT_EQ(LoggedForm(c.message).has_value(), c.logged) << c.message;
}

TEST(DispatcherRules, SendFastDedupIsLoggedWithoutItsKey) {
  EXPECT_EQ(*LoggedForm("send_fast_dedup m1 7 3 64 abcdef0123"), "send_fast_dedup m1 7 3 64 <key>");
  EXPECT_EQ(*LoggedForm("send_fast_dedup m1 7 0 64"), "send_fast_dedup m1 7 0 64");
  // Whatever is not a plain mid or number may hold the key.
  EXPECT_EQ(*LoggedForm("send_fast_dedup  m1  7 3 64   abc def"), "send_fast_dedup m1 7 3 64 <key>");
  EXPECT_EQ(*LoggedForm("send_fast_dedup m1 7 3 64\tSECRETKEY"), "send_fast_dedup m1 7 3 <key>");
  EXPECT_EQ(*LoggedForm("send_fast_dedup m1\tSECRETKEY"), "send_fast_dedup <key>");
  EXPECT_EQ(*LoggedForm("send_fast_dedup m1 7 SECRETKEY"), "send_fast_dedup m1 7 <key>");
}

TEST(DispatcherRules, PlainComponents) {
  for (const char* ok : {"H12345", "pelmor_admin", "a.b", "x-y_z"}) EXPECT_TRUE(IsPlainComponent(ok)) << ok;
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", "a|b", "a\nb"}) EXPECT_FALSE(IsPlainComponent(bad)) << bad;
  EXPECT_FALSE(IsPlainComponent(std::string(256, 'a')));
}

TEST(DispatcherRules, DateAndHostTexts) {
  for (const char* ok : {"2026-12-31 10:00:00", "31 DEC 2026 10:00", "12/31/2026", "+1 hour"})
    EXPECT_TRUE(IsDateText(ok)) << ok;
  for (const char* bad : {"", "; reboot", "$(id)", "`id`", "a|b", "a&b", "x\ny", "'x'", "-f /etc/x", "a>b"})
    EXPECT_FALSE(IsDateText(bad)) << bad;
  EXPECT_TRUE(IsHostText("pool.ntp.org"));
  EXPECT_TRUE(IsHostText("10.0.0.1"));
  EXPECT_FALSE(IsHostText("x; rm -rf /"));
  EXPECT_FALSE(IsHostText("-oProxy"));
}

}  // namespace

}  // namespace nurak

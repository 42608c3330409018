#include "net/rsa_key.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "net/key_test_env.h"

namespace nurak {

namespace {

class RsaKeyTest : public KeyTestEnv {};

TEST_F(RsaKeyTest, GeneratedPairsHave1024BitModuliAndInvertEachOther) {
  std::set<std::string> moduli;
  for (int i = 0; i < 4; ++i) {
    RSAKey pub, priv;
    ASSERT_TRUE(GenerateKeyPair(&pub, &priv));
    EXPECT_EQ(mpz_sizeinbase(pub.modulus(), 2), 1024u);
    EXPECT_EQ(mpz_cmp(pub.modulus(), priv.modulus()), 0);
    EXPECT_LE(mpz_sizeinbase(pub.exponent(), 2), 511u);
    EXPECT_EQ(pub.GetModuloSize(16), 256u);
    moduli.insert(pub.GetModulo());
    // Both orders invert, for small and large numbers.
    for (const char* x : {"2", "fffff", "123456789abcdef0123456789abcdef"}) {
      std::string text = x;
      ASSERT_TRUE(RSACrypt(&text, priv));
      EXPECT_NE(text, x);
      ASSERT_TRUE(RSACrypt(&text, pub));
      EXPECT_EQ(text, x);
      ASSERT_TRUE(RSACrypt(&text, pub));
      ASSERT_TRUE(RSACrypt(&text, priv));
      EXPECT_EQ(text, x);
    }
  }
  EXPECT_EQ(moduli.size(), 4u);
}

TEST_F(RsaKeyTest, NumberAboveTheModulusIsRefusedAndResultUntouched) {
  RSAKey key;
  ASSERT_TRUE(key.SetModulo("d5"));  // 213
  ASSERT_TRUE(key.SetExponent("7"));
  mpz_t number, result;
  mpz_init_set_ui(number, 214);
  mpz_init_set_ui(result, 4242);
  EXPECT_FALSE(RSACrypt(result, number, key));
  EXPECT_EQ(mpz_cmp_ui(result, 4242), 0);
  mpz_set_si(number, -1);
  EXPECT_FALSE(RSACrypt(result, number, key));
  EXPECT_EQ(mpz_cmp_ui(result, 4242), 0);
  // Equal to the modulus is not above it.
  mpz_set_ui(number, 213);
  EXPECT_TRUE(RSACrypt(result, number, key));
  EXPECT_EQ(mpz_sgn(result), 0);
  mpz_set_ui(number, 2);
  EXPECT_TRUE(RSACrypt(result, number, key));
  EXPECT_EQ(mpz_cmp_ui(result, 128 % 213), 0);
  mpz_clears(number, result, nullptr);

  // The text form: refused texts are left as they were.
  char buf[16] = "d6";
  EXPECT_FALSE(RSACrypt(buf, sizeof buf, key));
  EXPECT_STREQ(buf, "d6");
  char bad[16] = "12z";
  EXPECT_FALSE(RSACrypt(bad, sizeof bad, key));
  EXPECT_STREQ(bad, "12z");
  char empty[16] = "";
  EXPECT_FALSE(RSACrypt(empty, sizeof empty, key));
  char ok[16] = "2";
  EXPECT_TRUE(RSACrypt(ok, sizeof ok, key));
  EXPECT_STREQ(ok, "80");
  // A result that would not fit the caller's buffer is refused.
  char tiny[2] = "2";
  EXPECT_FALSE(RSACrypt(tiny, sizeof tiny, key));
  EXPECT_STREQ(tiny, "2");
}

TEST_F(RsaKeyTest, UnsetKeyIsRefused) {
  RSAKey key;
  std::string text = "1";
  EXPECT_FALSE(RSACrypt(&text, key));
  EXPECT_EQ(text, "1");
}

TEST_F(RsaKeyTest, HexTextAccessors) {
  RSAKey key;
  EXPECT_TRUE(key.SetExponent("00ABCdef"));
  EXPECT_EQ(key.GetExponent(), "abcdef");
  EXPECT_EQ(key.GetExponentSize(16), 6u);
  for (const char* bad : {"", "0x12", "-5", "12 34", "g"}) {
    EXPECT_FALSE(key.SetModulo(bad)) << bad;
    EXPECT_FALSE(key.SetExponent(bad)) << bad;
  }
  EXPECT_EQ(key.GetExponent(), "abcdef");
  EXPECT_EQ(key.GetModulo(), "0");
  RSAKey copy(key);
  EXPECT_EQ(copy.GetExponent(), "abcdef");
}

TEST_F(RsaKeyTest, LiveObjectCounterFollowsKeys) {
  int before = rsa_key_count.load();
  {
    RSAKey a, b;
    RSAKey c(a);
    EXPECT_EQ(rsa_key_count.load(), before + 3);
  }
  EXPECT_EQ(rsa_key_count.load(), before);
}

TEST_F(RsaKeyTest, PasswordKeyIsAFunctionOfTheNameAlone) {
  RSAKey pub1, priv1, pub2, priv2, pub3, priv3;
  GeneratePasswordKey(&pub1, &priv1, "H12345");
  GeneratePasswordKey(&pub2, &priv2, "H12345");
  GeneratePasswordKey(&pub3, &priv3, "H12346");
  EXPECT_EQ(pub1.GetModulo(), pub2.GetModulo());
  EXPECT_EQ(pub1.GetExponent(), pub2.GetExponent());
  EXPECT_EQ(priv1.GetExponent(), priv2.GetExponent());
  EXPECT_NE(pub1.GetModulo(), pub3.GetModulo());
  EXPECT_EQ(mpz_sizeinbase(pub1.modulus(), 2), 1024u);
  std::string text = "fffff";
  ASSERT_TRUE(RSACrypt(&text, priv1));
  ASSERT_TRUE(RSACrypt(&text, pub1));
  EXPECT_EQ(text, "fffff");
}

// The test appliance derives the same pairs from the same names.
TEST_F(RsaKeyTest, PasswordKeyMatchesThePeer) {
  for (const char* name : {"H12345", "agent-01", "pelmor_admin", "x"}) {
    RSAKey pub, priv;
    GeneratePasswordKey(&pub, &priv, name);
    int status = -1;
    std::string out = RunPeerTool("keys_tool.py", std::string("password ") + name, &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(out, pub.GetExponent() + " " + pub.GetModulo() + " " + priv.GetExponent()) << name;
  }
}

TEST_F(RsaKeyTest, RsaCryptAgreesWithThePeer) {
  RSAKey pub, priv;
  ASSERT_TRUE(GenerateKeyPair(&pub, &priv));
  for (const char* x : {"1", "fffff", "abcdef0123456789abcdef0123456789"}) {
    std::string text = x;
    ASSERT_TRUE(RSACrypt(&text, priv));
    EXPECT_EQ(RunPeerTool("keys_tool.py", std::string("crypt ") + x + " " + priv.GetExponent() + " " + priv.GetModulo()),
              text);
  }
}

TEST_F(RsaKeyTest, RandomHexIdsAreThirtyTwoLowerCaseDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = GenerateRandomHexId();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_NE(id[0], '0');
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace

}  // namespace nurak

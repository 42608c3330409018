#include "net/enrolment.h"

#include <gtest/gtest.h>

#include "net/key_file.h"
#include "net/key_test_env.h"
#include "net/rsa_key.h"

namespace nurak {

namespace {

class EnrolmentTest : public KeyTestEnv {};

TEST_F(EnrolmentTest, EnrolledOnlyWithBothKeyFilesInPlace) {
  RSAKey pub, priv;
  GeneratePasswordKey(&pub, &priv, "test-key");
  EXPECT_FALSE(AgentIsEnrolled("H12345"));
  ASSERT_TRUE(WritePubKey(pub, "H12345"));  // the appliance's key alone
  EXPECT_FALSE(AgentIsEnrolled("H12345"));
  ASSERT_TRUE(WritePrivKey(priv, nullptr, nullptr));  // and the agent's own
  EXPECT_TRUE(AgentIsEnrolled("H12345"));
  EXPECT_FALSE(AgentIsEnrolled("H99999"));  // another appliance's name
  EXPECT_FALSE(AgentIsEnrolled("null"));
  EXPECT_FALSE(AgentIsEnrolled("../H12345"));
  // A damaged key file still counts: what it cannot prove is refused.
  std::string path;
  ASSERT_TRUE(GetKeyPathFromName(&path, "H12345", "pub"));
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_TRUE(AgentIsEnrolled("H12345"));
  // Enrolling again starts by removing the key files.
  std::remove(path.c_str());
  EXPECT_FALSE(AgentIsEnrolled("H12345"));
}

TEST(Enrolment, LoopbackAddresses) {
  struct Case {
    const char* address;
    bool loopback;
  } cases[] = {{"127.0.0.1", true},  {"127.0.0.2", true}, {"127.255.255.254", true}, {"128.0.0.1", false},
               {"10.0.0.127", false}, {"0.0.0.0", false}, {"", false},               {"localhost", false}};
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackAddress(c.address), c.loopback) << c.address;
}

}  // namespace

}  // namespace nurak

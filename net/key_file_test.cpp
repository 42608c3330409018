#include "net/key_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "net/aes_table_cipher.h"
#include "net/key_test_env.h"

namespace nurak {

namespace {

class KeyFileTest : public KeyTestEnv {
 protected:
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  static bool SameKey(const RSAKey& a, const RSAKey& b) {
    return mpz_cmp(a.exponent(), b.exponent()) == 0 && mpz_cmp(a.modulus(), b.modulus()) == 0;
  }
};

const char kKeyText[] = "00112233445566778899aabbccddeeff";
const char kOtherKeyText[] = "ffeeddccbbaa99887766554433221100";

TEST_F(KeyFileTest, PathsFromNames) {
  struct Case {
    const char* name;
    const char* kind;
    const char* path;  // under conf/, null: refused
  } cases[] = {
      {nullptr, "pub", "pub"},
      {nullptr, "priv", "priv"},
      {"pelmor_admin", "pub", "admin/gui_pub"},
      {"pelmor_admin", "priv", "admin/gui_priv"},
      {"pelmor_visu", "pub", "visu/gui_pub"},
      {"pelmor_a_b", "priv", "a_b/gui_priv"},
      {"H12345", "pub", "H12345/pub"},
      {"my agent", "priv", "my agent/priv"},
      {"", "pub", nullptr},
      {".", "pub", nullptr},
      {"..", "pub", nullptr},
      {"../etc", "pub", nullptr},
      {"a/b", "pub", nullptr},
      {"/abs", "pub", nullptr},
      {"pelmor_", "pub", nullptr},
      {"pelmor_..", "pub", nullptr},
      {"pelmor_x/../..", "pub", nullptr},
  };
  for (const auto& c : cases) {
    std::string path = "unchanged";
    bool ok = GetKeyPathFromName(&path, c.name, c.kind);
    if (c.path) {
      EXPECT_TRUE(ok) << c.name;
      EXPECT_EQ(path, conf() + c.path);
    } else {
      EXPECT_FALSE(ok) << c.name;
      EXPECT_EQ(path, "unchanged");
    }
  }
}

TEST_F(KeyFileTest, PublicFileLayoutAndModes) {
  RSAKey key;
  ASSERT_TRUE(key.SetModulo("ABCDEF0123"));
  ASSERT_TRUE(key.SetExponent("10001"));
  ASSERT_TRUE(WritePubKey(key, "H12345"));
  EXPECT_EQ(ReadFile(conf() + "H12345/pub"), "10 5\nabcdef012310001");
  EXPECT_EQ(Mode(conf() + "H12345/pub"), 0600u);
  EXPECT_EQ(Mode(conf() + "H12345"), 0700u);
  RSAKey back;
  ASSERT_TRUE(ReadPubKey(&back, "H12345"));
  EXPECT_TRUE(SameKey(key, back));
  // A whole-file replacement leaves no temporary file behind.
  ASSERT_TRUE(WritePubKey(key, "H12345"));
  EXPECT_FALSE(FileExists(conf() + "H12345/pub.tmp"));
  RSAKey missing;
  EXPECT_FALSE(ReadPubKey(&missing, "nobody"));
  EXPECT_FALSE(WritePubKey(key, "../escape"));
  EXPECT_FALSE(FileExists(root() + "escape"));
}

TEST_F(KeyFileTest, PrivateFileWrongKeyFailsRightKeyRestoresExactly) {
  RSAKey pub, priv;
  ASSERT_TRUE(GenerateKeyPair(&pub, &priv));
  ASSERT_TRUE(WritePrivKey(priv, nullptr, kKeyText));
  std::string data = ReadFile(conf() + "priv");
  EXPECT_EQ(data.find(priv.GetExponent().substr(0, 32)), std::string::npos) << "private exponent in clear";
  EXPECT_EQ(Mode(conf() + "priv"), 0600u);

  RSAKey read;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(ReadPrivKey(&read, nullptr, kOtherKeyText));
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("ReadKey (" + conf() + "priv): BAD KEY"), std::string::npos) << log;
  EXPECT_EQ(log.find(kOtherKeyText), std::string::npos) << "key text logged";
  EXPECT_EQ(read.GetModulo(), "0");

  ASSERT_TRUE(ReadPrivKey(&read, nullptr, kKeyText));
  EXPECT_TRUE(SameKey(read, priv));
}

TEST_F(KeyFileTest, DefaultKeyTextIsASetting) {
  RSAKey pub, priv;
  ASSERT_TRUE(GenerateKeyPair(&pub, &priv));
  ASSERT_TRUE(WritePrivKey(priv, "pelmor_admin", nullptr));
  RSAKey read;
  ASSERT_TRUE(ReadPrivKey(&read, "pelmor_admin", kDefaultPrivKeyText));
  EXPECT_TRUE(SameKey(read, priv));

  EXPECT_FALSE(SetDefaultPrivKeyText("short"));
  EXPECT_EQ(GetDefaultPrivKeyText(), kDefaultPrivKeyText);
  ASSERT_TRUE(SetDefaultPrivKeyText(kKeyText));
  EXPECT_FALSE(ReadPrivKey(&read, "pelmor_admin", nullptr));
  ASSERT_TRUE(WritePrivKey(priv, "pelmor_admin", nullptr));
  ASSERT_TRUE(ReadPrivKey(&read, "pelmor_admin", kKeyText));
  ASSERT_TRUE(SetDefaultPrivKeyText(kDefaultPrivKeyText));
}

TEST_F(KeyFileTest, MissingPrivateFileLogsItsLine) {
  RSAKey key;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(ReadPrivKey(&key, nullptr, kKeyText));
  EXPECT_FALSE(ReadPrivKey(&key, "H1", kKeyText));
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("ReadPrivKey(NULL): File " + conf() + "priv doesn't exist..."), std::string::npos) << log;
  EXPECT_NE(log.find("ReadPrivKey(H1): File " + conf() + "H1/priv doesn't exist..."), std::string::npos) << log;
}

TEST_F(KeyFileTest, DamagedFilesAreRefused) {
  const std::string path = root() + "k";
  const char* cases[] = {
      "",
      "10 5",
      "10 5\n",
      "10 5\nabcdef0123",           // exponent missing
      "10 5\nabcdef012310",         // exponent short
      "10 5 abcdef012310001",       // no end of line after the counts
      "10\nabcdef012310001",        // one count
      "x 5\nabcdef012310001",
      "0 5\n10001",
      "10 0\nabcdef0123",
      "99999999 5\nabcdef012310001",
      "4294967300 5\nabcdef012310001",
      "10 5\nabcdef01z310001",      // not hexadecimal
      "10 5\n-bcdef012310001",
  };
  for (const char* data : cases) {
    WriteFile(path, data);
    RSAKey key;
    ASSERT_TRUE(key.SetExponent("3"));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(ReadKey(path, &key, nullptr)) << data;
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("ReadKey(" + path + "): incorrect file format"), std::string::npos) << data;
    EXPECT_EQ(key.GetExponent(), "3");
  }
  WriteFile(path, "10 5\nabcdef012310001trailing");
  RSAKey key;
  EXPECT_TRUE(ReadKey(path, &key, nullptr));
  EXPECT_EQ(key.GetModulo(), "abcdef0123");
}

TEST_F(KeyFileTest, BadKeyTextIsRefused) {
  RSAKey key;
  ASSERT_TRUE(key.SetModulo("abcdef0123"));
  ASSERT_TRUE(key.SetExponent("10001"));
  EXPECT_FALSE(WriteKey(root() + "k", key, "not a key"));
  EXPECT_FALSE(FileExists(root() + "k"));
}

// Key files cross between the agent and the independent test appliance.
TEST_F(KeyFileTest, PeerReadsOursAndWeReadThePeers) {
  RSAKey pub, priv;
  ASSERT_TRUE(GenerateKeyPair(&pub, &priv));
  ASSERT_TRUE(WritePubKey(pub, "H1"));
  ASSERT_TRUE(WritePrivKey(priv, "H1", kKeyText));
  EXPECT_EQ(RunPeerTool("keys_tool.py", "read " + conf() + "H1/pub"), pub.GetExponent() + " " + pub.GetModulo());
  EXPECT_EQ(RunPeerTool("keys_tool.py", "read " + conf() + "H1/priv " + kKeyText),
            priv.GetExponent() + " " + priv.GetModulo());
  int status = 0;
  EXPECT_EQ(RunPeerTool("keys_tool.py", "read " + conf() + "H1/priv " + kOtherKeyText, &status), "BADKEY");
  EXPECT_EQ(status, 1);

  std::string out = RunPeerTool("keys_tool.py", "generate " + conf() + "P/pub " + conf() + "P/priv " + kKeyText);
  std::istringstream words(out);
  std::string e, d, n;
  words >> e >> d >> n;
  ASSERT_FALSE(n.empty()) << out;
  RSAKey ppub, ppriv;
  ASSERT_TRUE(ReadPubKey(&ppub, "P"));
  ASSERT_TRUE(ReadPrivKey(&ppriv, "P", kKeyText));
  EXPECT_EQ(ppub.GetExponent(), e);
  EXPECT_EQ(ppriv.GetExponent(), d);
  EXPECT_EQ(ppub.GetModulo(), n);
  EXPECT_EQ(ppriv.GetModulo(), n);
  EXPECT_EQ(mpz_sizeinbase(ppub.modulus(), 2), 1024u);
}

TEST_F(KeyFileTest, PerClientAesKeyFile) {
  const char data_key[] = "0123456789ABCDEF0123456789abcdef";
  ASSERT_TRUE(WritePrivateKey("H1", data_key, kKeyText));
  std::string file = ReadFile(conf() + "H1/key");
  EXPECT_EQ(file.size(), 35u);
  EXPECT_EQ(file.find("0123456789"), std::string::npos);
  EXPECT_EQ(Mode(conf() + "H1/key"), 0600u);
  std::string out;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(ReadPrivateKey("H1", &out, kOtherKeyText));
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("BAD KEY"), std::string::npos);
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(ReadPrivateKey("H1", &out, kKeyText));
  EXPECT_EQ(out, data_key);
  EXPECT_FALSE(WritePrivateKey("H1", "short", kKeyText));
  EXPECT_FALSE(ReadPrivateKey("H2", &out, kKeyText));
}

}  // namespace

}  // namespace nurak

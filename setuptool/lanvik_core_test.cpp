#include "lanvik_core.h"

#include <gtest/gtest.h>

#include <string>

namespace lanvik {
namespace {

TEST(LanvikAddress, ParsesDottedQuadsLikeTheDialog) {
  struct Case {
    const char* text;
    std::uint32_t value;
  } cases[] = {
      {"192.168.77.10", 0xC0A84D0Au},
      {"255.255.255.0", 0xFFFFFF00u},
      {"10.1", 0x0A010000u},  // missing parts count 0
      {"", 0u},
      {"1.2.3.4.5", 0x01020304u},
      {"0.0.0.0", 0u},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDottedQuad(c.text), c.value) << c.text;
  EXPECT_EQ(FormatDottedQuad(0xC0A84D0Au), "192.168.77.10");
  EXPECT_EQ(FormatDottedQuad(0), "0.0.0.0");
}

LaunchFields Valid() {
  LaunchFields f;
  f.licence = "LIC-1";
  f.ip = {ParseDottedQuad("192.168.77.20"), false};
  f.mask = {ParseDottedQuad("255.255.255.0"), false};
  f.gateway = {ParseDottedQuad("192.168.77.1"), false};
  f.dns = {ParseDottedQuad("192.168.77.53"), false};
  return f;
}

const std::uint32_t kPc = ParseDottedQuad("192.168.77.10");
const std::uint32_t kPcMask = ParseDottedQuad("255.255.255.0");

TEST(LanvikLaunch, ChecksInOrderWithMessageAndFocus) {
  // Each case breaks one field more than the next: the first broken one wins.
  struct Case {
    void (*apply)(LaunchFields&);
    Field focus;
    const char* message;
  } cases[] = {
      {[](LaunchFields& f) { f = LaunchFields{}; }, Field::Licence, "Vous devez entrer un # de licence"},
      {[](LaunchFields& f) { f = LaunchFields{}; f.licence = "A B"; }, Field::Licence,
       "La licence ne doit pas contenir d'espace"},
      {[](LaunchFields& f) { f.ip.blank = true; f.mask.blank = true; }, Field::Ip,
       "Vous devez entrer une adresse IP"},
      {[](LaunchFields& f) { f.mask.blank = true; f.dns.blank = true; }, Field::Mask,
       "Vous devez entrer un masque de sous-réseau"},
      {[](LaunchFields& f) { f.gateway.blank = true; f.dns.blank = true; }, Field::Gateway,
       "Vous devez entrer une Passerelle par défaut"},
      {[](LaunchFields& f) { f.dns.blank = true; f.ip.value = kPc; }, Field::Dns, "Vous devez entrer un Serveur DNS"},
      {[](LaunchFields& f) { f.ip.value = kPc; }, Field::Ip,
       "Vous devez entrer une adresse IP valide pour la Box\n\t(autre que celle de votre machine)"},
      {[](LaunchFields& f) { f.ip.value = kPc & kPcMask; }, Field::Ip,
       "Vous devez entrer une adresse IP valide pour la Box\n"},
  };
  for (const Case& c : cases) {
    LaunchFields f = Valid();
    c.apply(f);
    auto refusal = CheckLaunch(f, kPc, kPcMask);
    ASSERT_TRUE(refusal.has_value()) << c.message;
    EXPECT_EQ(refusal->focus, c.focus) << c.message;
    EXPECT_STREQ(refusal->message, c.message);
  }
  EXPECT_FALSE(CheckLaunch(Valid(), kPc, kPcMask).has_value());
}

TEST(LanvikLaunch, RefusesEveryBlankInTheLicence) {
  for (const char* licence : {"A B", " AB", "AB ", "A\tB", "A\nB"}) {
    LaunchFields f = Valid();
    f.licence = licence;
    auto refusal = CheckLaunch(f, kPc, kPcMask);
    ASSERT_TRUE(refusal.has_value()) << licence;
    EXPECT_EQ(refusal->focus, Field::Licence);
  }
}

TEST(LanvikLaunch, NetworkCheckUsesTheStoredMask) {
  LaunchFields f = Valid();
  f.ip.value = ParseDottedQuad("192.168.77.0");
  EXPECT_TRUE(CheckLaunch(f, kPc, kPcMask).has_value());
  // After a launch with a wider mask, the same address has bits outside it.
  EXPECT_FALSE(CheckLaunch(f, kPc, ParseDottedQuad("255.255.0.0")).has_value());
}

TEST(LanvikRequest, IsOneLineOfSingleSpacedFields) {
  EXPECT_EQ(FormatConfigRequest("LIC-1", "192.168.77.20", "255.255.255.0", "192.168.77.1", "192.168.77.53"),
            "config LIC-1 192.168.77.20 255.255.255.0 192.168.77.1 192.168.77.53");
}

TEST(LanvikAnswer, ComparesTheWordWhole) {
  struct Case {
    const char* word;
    int code;
  } cases[] = {
      {"CONFIG_OK", 10},           {"CONFIG_BAD_DNS", 31},      {"CONFIG_BAD_GATEWAY", 32},
      {"CONFIG_BAD_LICENCE", 33},  {"CONFIG_BAD_FIREWALL", 34}, {"CONFIG_BAD_USER", 36},
      {"CONFIG_OK\n", 30},         {"CONFIG_O", 30},            {"config_ok", 30},
      {"", 30},                    {"CONFIG_OKCONFIG_OK", 30},
  };
  for (const Case& c : cases) EXPECT_EQ(AnswerCode(c.word), c.code) << c.word;
}

// Characters of a UTF-8 text once in UTF-16 (every text here is in the BMP).
std::size_t Utf16Length(const char* text) {
  std::size_t n = 0;
  for (const char* p = text; *p; ++p) n += (static_cast<unsigned char>(*p) & 0xC0) != 0x80;
  return n;
}

TEST(LanvikAnswer, EveryMessageFitsItsBuffer) {
  for (int code : {20, 30, 31, 32, 33, 34, 35, 36, 99}) {
    ResultMessage m = MessageForResult(code);
    ASSERT_NE(m.text, nullptr) << code;
    EXPECT_LT(Utf16Length(m.text), kMessageChars) << code;
  }
  EXPECT_EQ(MessageForResult(10).text, nullptr);
  EXPECT_EQ(std::string(MessageForResult(36).text)
                .rfind("La box ne sait pas s'authentifier avec le Tarnel\nSi vous voyez ce message, veuillez "
                       "contacter\n",
                       0),
            0u);
  EXPECT_EQ(MessageForResult(36).caption, nullptr);
  EXPECT_EQ(MessageForResult(35).caption, nullptr);
  EXPECT_STREQ(MessageForResult(31).caption, "Erreur");
}

TEST(LanvikAnswer, AssemblerKeepsAtMostTheBufferAndWaitsBrieflyAfterAWord) {
  AnswerAssembler a;
  EXPECT_EQ(a.QuietLimitMs(), AnswerAssembler::kIdleLimitMs);
  a.Add("CONFIG_", 7);
  EXPECT_EQ(a.QuietLimitMs(), AnswerAssembler::kIdleLimitMs);
  a.Add("OK", 2);
  EXPECT_EQ(a.QuietLimitMs(), AnswerAssembler::kGraceAfterWordMs);
  a.Add("\n", 1);
  EXPECT_EQ(a.Text(), "CONFIG_OK\n");
  EXPECT_EQ(a.QuietLimitMs(), AnswerAssembler::kIdleLimitMs);

  AnswerAssembler big;
  std::string flood(3000, 'x');
  big.Add(flood.data(), 1000);
  EXPECT_FALSE(big.Full());
  big.Add(flood.data(), flood.size());
  EXPECT_TRUE(big.Full());
  EXPECT_EQ(big.Text().size(), kMaxAnswer);
}

TEST(LanvikShortcut, NamesTheBoxPageTwice) {
  EXPECT_EQ(ShortcutText("192.168.77.20"),
            "[DEFAULT]\nBASEURL=http://192.168.77.20/\n[InternetShortcut]\nURL=http://192.168.77.20/\n");
}

}  // namespace
}  // namespace lanvik

// Platform-neutral rules of Lanvik: address texts, the launch checks, the
// configuration datagram, the appliance's answer words and their messages,
// and the desktop shortcut text. Texts are UTF-8; the Win32 layer converts
// them. Built into Lanvik.exe and into a native unit-test program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lanvik {

// Longest licence kept (the licence edit is limited to it too).
inline constexpr std::size_t kMaxLicence = 49;
// The answer buffer holds 1024 bytes: at most 1023 are kept.
inline constexpr std::size_t kMaxAnswer = 1023;
// Message boxes format into a buffer of this many characters.
inline constexpr std::size_t kMessageChars = 200;

inline constexpr std::uint16_t kConfigPort = 9999;

// Result codes posted to the dialog.
enum ResultCode : int {
  kResultOk = 10,
  kResultWsaStartup = 20,
  kResultUnknown = 30,
  kResultBadDns = 31,
  kResultBadGateway = 32,
  kResultBadLicence = 33,
  kResultBadFirewall = 34,
  kResultTimeout = 35,
  kResultBadUser = 36,
};

// Splits at "." and reads each of the four parts as a decimal number:
// a<<24 | b<<16 | c<<8 | d. A missing part counts 0.
std::uint32_t ParseDottedQuad(std::string_view text);

// "%i.%i.%i.%i" of a host-order address.
std::string FormatDottedQuad(std::uint32_t address);

enum class Field { Licence, Ip, Mask, Gateway, Dns };

// One IP address control: its value, and whether all four parts are empty.
struct AddressField {
  std::uint32_t value = 0;
  bool blank = true;
};

struct LaunchFields {
  std::string licence;
  AddressField ip, mask, gateway, dns;
};

struct Refusal {
  Field focus;
  const char* message;  // shown with the caption "Erreur"
};

// The checks of "Lancer", in order. `pc_address` is the PC's own address,
// `stored_mask` the PC's mask at first and the last mask sent afterwards.
std::optional<Refusal> CheckLaunch(const LaunchFields& fields, std::uint32_t pc_address,
                                   std::uint32_t stored_mask);

// "config <licence> <ip> <mask> <gateway> <dns>": no terminator, no newline.
std::string FormatConfigRequest(std::string_view licence, std::string_view ip, std::string_view mask,
                                std::string_view gateway, std::string_view dns);

// Result code of one answer, compared whole.
int AnswerCode(std::string_view answer);

// True when `answer` is one of the listed words.
bool IsListedAnswer(std::string_view answer);

struct ResultMessage {
  const char* text;     // nullptr for code 10 (the success dialog)
  const char* caption;  // nullptr: the default caption
};
ResultMessage MessageForResult(int code);

// Collects the appliance's answer over several receives. The answer is done
// when the peer closes, when the buffer is full, or when the peer has gone
// quiet: shortly after a whole listed word (trailing bytes may still come and
// make it unlisted), or after a longer pause otherwise.
class AnswerAssembler {
 public:
  static constexpr int kGraceAfterWordMs = 500;
  static constexpr int kIdleLimitMs = 10000;

  // Appends received bytes, keeping at most kMaxAnswer of them.
  void Add(const char* data, std::size_t size);
  bool Full() const { return text_.size() >= kMaxAnswer; }
  // How long to wait for more bytes before the answer counts as complete.
  int QuietLimitMs() const { return IsListedAnswer(text_) ? kGraceAfterWordMs : kIdleLimitMs; }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// Text of BOX.url (with "\n" line ends; the file is written in text mode).
std::string ShortcutText(std::string_view ip);

}  // namespace lanvik

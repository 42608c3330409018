// libFuzzer target: the handshake's number handling on arbitrary challenge
// and response texts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/handshake.h"

using namespace nurak;

// The keys are derived once, on the first input, and kept for later ones. Results are ignored
// because a run fails only by crashing or through a sanitizer report, not by a wrong answer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static handshake::Keys* keys = [] {
    auto* k = new handshake::Keys();
    handshake::DeriveKeys("fuzz-client", "fuzz-server", k);
    return k;
  }();
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string out;
  handshake::RecoverChallenge(text, *keys, &out);
  handshake::MakeResponse(text, *keys, &out);
  handshake::CheckResponse(text, 12345, *keys, &out);
  return 0;
}

// AES rounds on the processor's own instructions (x86 AES-NI), over whole
// 16-byte blocks in place.  The round keys are AesTableCipher's: FIPS-197
// words with the first byte in the high bits, 4 x (rounds + 1) of them; for
// deciphering, the keys of the equivalent inverse cipher in the order they
// are used.  AesTableCipher chooses between these and its tables; nothing
// else needs to call them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nurak {

// True when this processor runs AesHardwareEncrypt/AesHardwareDecrypt
// (AES-NI and SSSE3).  Always false off x86.
bool AesHardwareAvailable();

// REQUIRES: AesHardwareAvailable(); rounds is 10, 12 or 14.
// Enciphers (deciphers) count blocks of 16 bytes at blocks, in place, ECB.
// blocks needs no alignment.
void AesHardwareEncrypt(const std::uint32_t* enc_keys, int rounds, unsigned char* blocks, std::size_t count);
void AesHardwareDecrypt(const std::uint32_t* dec_keys, int rounds, unsigned char* blocks, std::size_t count);

}  // namespace nurak

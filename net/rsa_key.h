// RSA keys of the handshake: textbook RSA on 1024-bit moduli held as GMP
// integers, the modular exponentiation RSACrypt, random and name-derived key
// pairs, and the system's random source for challenges and session keys.
//
// Every exponentiation takes mutex_rsa of the mutex table (when the table
// exists).  Key files are in net/key_file.h.
#pragma once

#include <gmp.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace nurak {

// Live RSAKey objects (the "objects" command reports it).
extern std::atomic<int> rsa_key_count;

// One half of a key pair: (e, n) for a public key, (d, n) for a private one.
// A new key holds 0 and 0 and is refused by RSACrypt until both are set.
class RSAKey {
 public:
  RSAKey();
  RSAKey(const RSAKey& other);
  RSAKey& operator=(const RSAKey& other);
  ~RSAKey();

  // Set from hexadecimal text (either case, no prefix, no sign).  False,
  // leaving the number unchanged, for an empty text or any other character.
  bool SetExponent(const char* hex);
  bool SetModulo(const char* hex);
  // Lower-case hexadecimal text ("0" for zero).
  std::string GetExponent() const;
  std::string GetModulo() const;
  // Digit counts in base (callers use 16).
  std::size_t GetExponentSize(int base = 16) const;
  std::size_t GetModuloSize(int base = 16) const;

  mpz_srcptr exponent() const { return exponent_; }
  mpz_srcptr modulus() const { return modulus_; }
  mpz_ptr mutable_exponent() { return exponent_; }
  mpz_ptr mutable_modulus() { return modulus_; }

  // Overwrites both numbers with zero (a private key leaving use).
  void Clear();

 private:
  mpz_t exponent_;
  mpz_t modulus_;
};

// result = number ^ exponent mod modulus.  False, result untouched, when the
// number is negative or greater than the modulus, or the key is unusable
// (modulus below 2, exponent 0).  result may be the same integer as number.
bool RSACrypt(mpz_ptr result, mpz_srcptr number, const RSAKey& key);
// The same on hexadecimal text, in place: hex_text (NUL-terminated, in a
// buffer of capacity bytes) is replaced by the lower-case hexadecimal
// result.  False, text untouched, also when the text is no hexadecimal
// number or the result would not fit.
bool RSACrypt(char* hex_text, std::size_t capacity, const RSAKey& key);
bool RSACrypt(std::string* hex_text, const RSAKey& key);

// A new random pair from the system's random source: two 512-bit primes, a
// modulus of exactly 1024 bits, a public exponent of at most 511 bits
// coprime with phi, and its inverse.  Always succeeds unless the random
// source fails (false, keys untouched).
bool GenerateKeyPair(RSAKey* pub, RSAKey* priv);

// The pair derived from a name: the same construction, its draws taken from
// a deterministic stream computed from the name (docs/keys.md gives the
// derivation bit for bit), so every peer derives the same pair from the same
// name.  Never stored.  Null name counts as "".
void GeneratePasswordKey(RSAKey* pub, RSAKey* priv, const char* name);

// Bytes from the system's random source (getrandom); false if it fails.
bool GetRandomBytes(void* buffer, std::size_t size);
// Exactly 32 lower-case hexadecimal digits of a random 128-bit number whose
// first digit is not 0 (draws with a leading zero digit are repeated).
// Empty only if the random source fails.
std::string GenerateRandomHexId();

}  // namespace nurak

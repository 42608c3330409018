#include "net/rsa_key.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "foundation/log.h"
#include "foundation/md5.h"
#include "foundation/mutex_table.h"

namespace nurak {

std::atomic<int> rsa_key_count{0};

namespace {

bool IsHexText(const char* text) {
  if (!text || !*text) return false;
  for (const char* p = text; *p; ++p) {
    char c = *p;
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool SetHex(mpz_ptr target, const char* hex) {
  if (!IsHexText(hex)) return false;
  return mpz_set_str(target, hex, 16) == 0;
}

std::string GetHex(mpz_srcptr value) {
  std::string out(mpz_sizeinbase(value, 16) + 2, '\0');
  mpz_get_str(out.data(), 16, value);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// A draw of `bits` random bits: 64 bytes from the source, big-endian, cut to
// the low `bits` bits (bits <= 512).
using DrawSource = std::function<bool(unsigned char* bytes64)>;

bool Draw(const DrawSource& source, mpz_ptr out, unsigned bits) {
  unsigned char bytes[64];
  if (!source(bytes)) return false;
  mpz_import(out, sizeof bytes, 1, 1, 1, 0, bytes);
  mpz_fdiv_r_2exp(out, out, bits);
  std::memset(bytes, 0, sizeof bytes);
  return true;
}

bool DrawPrime(const DrawSource& source, mpz_ptr p) {
  for (;;) {
    if (!Draw(source, p, 512)) return false;
    if (mpz_sizeinbase(p, 2) == 512 && mpz_probab_prime_p(p, 10) > 0) return true;
  }
}

// The key construction shared by random and name-derived pairs.
bool BuildPair(const DrawSource& source, RSAKey* pub, RSAKey* priv) {
  mpz_t p, q, n, phi, e, d, t;
  mpz_inits(p, q, n, phi, e, d, t, nullptr);
  bool ok = false;
  for (;;) {
    if (!DrawPrime(source, p) || !DrawPrime(source, q)) break;
    mpz_mul(n, p, q);
    std::size_t bits = mpz_sizeinbase(n, 2);
    if (bits != 1024 || mpz_cmp(p, q) == 0) {
      LogMessage("GenerateKeyPair: Bad n, %u", static_cast<unsigned>(bits));
      continue;
    }
    mpz_sub_ui(p, p, 1);
    mpz_sub_ui(q, q, 1);
    mpz_mul(phi, p, q);
    bool found = false;
    for (;;) {
      if (!Draw(source, e, 511)) break;
      if (mpz_cmp_ui(e, 1) <= 0) continue;
      mpz_gcd(t, e, phi);
      if (mpz_cmp_ui(t, 1) != 0) continue;
      if (mpz_invert(d, e, phi) != 0) {
        found = true;
        break;
      }
    }
    if (!found) break;
    mpz_set(pub->mutable_exponent(), e);
    mpz_set(pub->mutable_modulus(), n);
    mpz_set(priv->mutable_exponent(), d);
    mpz_set(priv->mutable_modulus(), n);
    ok = true;
    break;
  }
  // Clear the secrets before the memory goes back to GMP.
  for (mpz_ptr x : {p, q, phi, d, t}) mpz_set_ui(x, 0);
  mpz_clears(p, q, n, phi, e, d, t, nullptr);
  return ok;
}

}  // namespace

RSAKey::RSAKey() {
  mpz_init(exponent_);
  mpz_init(modulus_);
  ++rsa_key_count;
}

RSAKey::RSAKey(const RSAKey& other) {
  mpz_init_set(exponent_, other.exponent_);
  mpz_init_set(modulus_, other.modulus_);
  ++rsa_key_count;
}

RSAKey& RSAKey::operator=(const RSAKey& other) {
  if (this != &other) {
    mpz_set(exponent_, other.exponent_);
    mpz_set(modulus_, other.modulus_);
  }
  return *this;
}

RSAKey::~RSAKey() {
  Clear();
  mpz_clear(exponent_);
  mpz_clear(modulus_);
  --rsa_key_count;
}

void RSAKey::Clear() {
  mpz_set_ui(exponent_, 0);
  mpz_set_ui(modulus_, 0);
}

bool RSAKey::SetExponent(const char* hex) { return SetHex(exponent_, hex); }
bool RSAKey::SetModulo(const char* hex) { return SetHex(modulus_, hex); }
std::string RSAKey::GetExponent() const { return GetHex(exponent_); }
std::string RSAKey::GetModulo() const { return GetHex(modulus_); }
std::size_t RSAKey::GetExponentSize(int base) const { return mpz_sizeinbase(exponent_, base); }
std::size_t RSAKey::GetModuloSize(int base) const { return mpz_sizeinbase(modulus_, base); }

bool RSACrypt(mpz_ptr result, mpz_srcptr number, const RSAKey& key) {
  if (mpz_cmp_ui(key.modulus(), 2) < 0 || mpz_sgn(key.exponent()) <= 0) return false;
  if (mpz_sgn(number) < 0 || mpz_cmp(number, key.modulus()) > 0) return false;
  std::optional<MutexGuard> guard;
  if (g_mutexes) guard.emplace(g_mutexes->mutex_rsa);
  // The constant-time form needs an odd modulus (every RSA modulus is).
  if (mpz_odd_p(key.modulus()))
    mpz_powm_sec(result, number, key.exponent(), key.modulus());
  else
    mpz_powm(result, number, key.exponent(), key.modulus());
  return true;
}

bool RSACrypt(std::string* hex_text, const RSAKey& key) {
  if (!hex_text || !IsHexText(hex_text->c_str())) return false;
  mpz_t x;
  mpz_init(x);
  bool ok = mpz_set_str(x, hex_text->c_str(), 16) == 0 && RSACrypt(x, x, key);
  if (ok) *hex_text = GetHex(x);
  mpz_set_ui(x, 0);
  mpz_clear(x);
  return ok;
}

bool RSACrypt(char* hex_text, std::size_t capacity, const RSAKey& key) {
  if (!hex_text || capacity == 0) return false;
  std::size_t len = strnlen(hex_text, capacity);
  if (len == capacity) return false;  // not terminated inside the buffer
  std::string text(hex_text, len);
  if (!RSACrypt(&text, key) || text.size() + 1 > capacity) return false;
  std::memcpy(hex_text, text.c_str(), text.size() + 1);
  return true;
}

bool GetRandomBytes(void* buffer, std::size_t size) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    ssize_t got = getrandom(p, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      LogError("getrandom: %s", std::strerror(errno));
      return false;
    }
    p += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool GenerateKeyPair(RSAKey* pub, RSAKey* priv) {
  if (!pub || !priv) return false;
  return BuildPair([](unsigned char* bytes) { return GetRandomBytes(bytes, 64); }, pub, priv);
}

void GeneratePasswordKey(RSAKey* pub, RSAKey* priv, const char* name) {
  if (!pub || !priv) return;
  // Stream: MD5(name ":" k) for k = 0, 1, 2, ... (k in decimal); each draw
  // takes the next four digests.
  const std::string base = std::string(name ? name : "") + ":";
  unsigned long counter = 0;
  BuildPair(
      [&base, &counter](unsigned char* bytes) {
        for (int i = 0; i < 4; ++i) {
          MD5 md5;
          md5.Update(base + std::to_string(counter++));
          md5.Final(bytes + 16 * i);
        }
        return true;
      },
      pub, priv);
}

std::string GenerateRandomHexId() {
  static const char digits[] = "0123456789abcdef";
  for (;;) {
    unsigned char bytes[16];
    if (!GetRandomBytes(bytes, sizeof bytes)) return std::string();
    if ((bytes[0] >> 4) == 0) continue;
    std::string out(32, '0');
    for (int i = 0; i < 16; ++i) {
      out[2 * i] = digits[bytes[i] >> 4];
      out[2 * i + 1] = digits[bytes[i] & 15];
    }
    std::memset(bytes, 0, sizeof bytes);
    return out;
  }
}

}  // namespace nurak

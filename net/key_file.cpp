#include "net/key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "foundation/config.h"
#include "foundation/config_guard.h"
#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/resources.h"
#include "foundation/unique_fd.h"
#include "net/aes_table_cipher.h"

namespace nurak {

namespace {

// Largest text a key file may announce: 4096 hexadecimal digits (a 16384-bit
// number), far above the 256 of the agent's keys.
constexpr unsigned kMaxKeyTextLength = 4096;
// A key file is the header line and the two texts.
constexpr std::size_t kMaxKeyFileSize = 2 * kMaxKeyTextLength + 64;

std::mutex g_default_key_mutex;
std::string g_default_key_text = kDefaultPrivKeyText;

std::string ConfDirectory() { return g_resources ? g_resources->conf : std::string("conf/"); }

bool AllHex(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Writes data to path through path + ".tmp" (mode 0600) and a rename, after
// creating the missing folders (0700).  Logs with the caller's names.
bool WriteWholeFile(const char* who, const std::string& path, const std::string& data) {
  if (!MakeParentDirs(path, kPrivateDirMode)) {
    LogError("%s(%s) : could not open file for writing (%s)", who, path.c_str(), std::strerror(errno));
    return false;
  }
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) {
    LogError("%s(%s) : could not open file for writing (%s)", who, path.c_str(), std::strerror(errno));
    return false;
  }
  const char* p = data.data();
  std::size_t left = data.size();
  bool ok = true;
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (ok && ::fsync(fd.get()) != 0) ok = false;
  if (fd.close() != 0) ok = false;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    LogError("%s(%s) : CloseFILE failed (%s)", who, path.c_str(), std::strerror(errno));
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// Whole file, bounded; false when missing or unreadable, *too_big set when
// it exceeds max_bytes.
bool ReadWholeFile(const std::string& path, std::string* out, std::size_t max_bytes, bool* too_big) {
  *too_big = false;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  out->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    out->append(buf, static_cast<std::size_t>(n));
    if (out->size() > max_bytes) {
      *too_big = true;
      break;
    }
  }
  return true;
}

// A count of the header line: 1 to 9 decimal digits (no sign, no blank), so
// that no value wraps.
bool ParseCount(const std::string& text, unsigned* out) {
  if (text.empty() || text.size() > 9) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  *out = value;
  return true;
}

// The alert of a damaged key file, through the configuration's alert hook.
void RaiseBadKeyAlert(const std::string& path) {
  ConfigSnapshot cfg = ConfigView();
  if (!cfg) return;
  char text[512];
  std::snprintf(text, sizeof text, "La cle %s est invalide", path.c_str());
  cfg->SendAlert(text, text);
}

const char* ResolveKeyText(const char* key_text, std::string* holder) {
  if (key_text) return key_text;
  *holder = GetDefaultPrivKeyText();
  return holder->c_str();
}

}  // namespace

bool SetDefaultPrivKeyText(const char* text) {
  if (!IsValidAesKey(text, true)) return false;
  std::lock_guard<std::mutex> lock(g_default_key_mutex);
  g_default_key_text = text;
  return true;
}

std::string GetDefaultPrivKeyText() {
  std::lock_guard<std::mutex> lock(g_default_key_mutex);
  return g_default_key_text;
}

bool IsPlainPathComponent(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool GetKeyPathFromName(std::string* path, const char* name, const char* kind) {
  const std::string conf = ConfDirectory();
  if (!name) {
    *path = conf + kind;
    return true;
  }
  std::string_view n(name);
  if (n.rfind("pelmor_", 0) == 0) {
    std::string_view part = n.substr(n.find('_') + 1);
    if (part == "admin") {
      *path = conf + "admin/gui_" + kind;
      return true;
    }
    if (!IsPlainPathComponent(part)) {
      LogError("GetKeyPathFromName: refused name '%s' (not one path component)", name);
      return false;
    }
    *path = conf + std::string(part) + "/gui_" + kind;
    return true;
  }
  if (!IsPlainPathComponent(n)) {
    LogError("GetKeyPathFromName: refused name '%s' (not one path component)", name);
    return false;
  }
  *path = conf + std::string(n) + "/" + kind;
  return true;
}

bool WriteKey(const std::string& path, const RSAKey& key, const char* key_text) {
  LogMessage("Writing key to %s...", path.c_str());
  if (key_text && !IsValidAesKey(key_text, true)) {
    LogError("WriteKey(%s) : the key text is not 32 hexadecimal digits", path.c_str());
    return false;
  }
  std::string modulus = key.GetModulo();
  std::string exponent = key.GetExponent();
  if (key_text) {
    AesTableCipher cipher(key_text);
    cipher.Encrypt(modulus.data(), modulus.size());
    cipher.Encrypt(exponent.data(), exponent.size());
  }
  char head[32];
  std::snprintf(head, sizeof head, "%i %i\n", static_cast<int>(modulus.size()), static_cast<int>(exponent.size()));
  std::string data = head + modulus + exponent;
  bool ok = WriteWholeFile("WriteKey", path, data);
  std::fill(data.begin(), data.end(), '\0');
  std::fill(exponent.begin(), exponent.end(), '\0');
  return ok;
}

bool ReadKey(const std::string& path, RSAKey* key, const char* key_text) {
  std::string data;
  bool too_big = false;
  if (!ReadWholeFile(path, &data, kMaxKeyFileSize, &too_big)) return false;
  if (too_big) {
    LogError("ReadKey(%s): incorrect file format", path.c_str());
    RaiseBadKeyAlert(path);
    return false;
  }
  bool ok = ParseKeyFile(data, path, key, key_text);
  std::fill(data.begin(), data.end(), '\0');
  return ok;
}

bool ParseKeyFile(const std::string& data, const std::string& path, RSAKey* key, const char* key_text) {
  auto bad_format = [&path]() {
    LogError("ReadKey(%s): incorrect file format", path.c_str());
    RaiseBadKeyAlert(path);
    return false;
  };
  if (data.size() > kMaxKeyFileSize) return bad_format();
  // Header "%u %u" and an end of line right after the second count.
  std::size_t eol = data.find('\n');
  if (eol == std::string::npos || eol > 40) return bad_format();
  std::string head = data.substr(0, eol);
  unsigned modulus_len = 0, exponent_len = 0;
  std::size_t space = head.find(' ');
  if (space == std::string::npos || !ParseCount(head.substr(0, space), &modulus_len) ||
      !ParseCount(head.substr(space + 1), &exponent_len))
    return bad_format();
  if (modulus_len == 0 || exponent_len == 0 || modulus_len > kMaxKeyTextLength || exponent_len > kMaxKeyTextLength)
    return bad_format();
  if (data.size() - eol - 1 < std::size_t{modulus_len} + exponent_len) return bad_format();
  std::string modulus = data.substr(eol + 1, modulus_len);
  std::string exponent = data.substr(eol + 1 + modulus_len, exponent_len);
  if (key_text) {
    if (!IsValidAesKey(key_text, true)) {
      LogError("ReadKey (%s): BAD KEY", path.c_str());
      return false;
    }
    AesTableCipher cipher(key_text);
    cipher.Decrypt(modulus.data(), modulus.size());
    cipher.Decrypt(exponent.data(), exponent.size());
    if (!AllHex(modulus) || !AllHex(exponent)) {
      LogError("ReadKey (%s): BAD KEY", path.c_str());
      std::fill(exponent.begin(), exponent.end(), '\0');
      return false;
    }
  } else if (!AllHex(modulus) || !AllHex(exponent)) {
    return bad_format();
  }
  RSAKey read;
  bool ok = read.SetModulo(modulus.c_str()) && read.SetExponent(exponent.c_str());
  std::fill(exponent.begin(), exponent.end(), '\0');
  if (!ok) return bad_format();
  *key = read;
  return true;
}

bool WritePubKey(const RSAKey& key, const char* name) {
  std::string path;
  return GetKeyPathFromName(&path, name, "pub") && WriteKey(path, key, nullptr);
}

bool ReadPubKey(RSAKey* key, const char* name) {
  std::string path;
  if (!GetKeyPathFromName(&path, name, "pub")) return false;
  if (access(path.c_str(), F_OK) != 0) return false;
  return ReadKey(path, key, nullptr);
}

bool WritePrivKey(const RSAKey& key, const char* name, const char* key_text) {
  std::string path, holder;
  return GetKeyPathFromName(&path, name, "priv") && WriteKey(path, key, ResolveKeyText(key_text, &holder));
}

bool ReadPrivKey(RSAKey* key, const char* name, const char* key_text) {
  std::string path, holder;
  if (!GetKeyPathFromName(&path, name, "priv")) return false;
  if (access(path.c_str(), F_OK) != 0) {
    if (name)
      LogError("ReadPrivKey(%s): File %s doesn't exist...", name, path.c_str());
    else
      LogError("ReadPrivKey(NULL): File %s doesn't exist...", path.c_str());
    return false;
  }
  return ReadKey(path, key, ResolveKeyText(key_text, &holder));
}

bool WritePrivateKey(const char* name, const char* aes_key_text, const char* password) {
  std::string path, holder;
  if (!GetKeyPathFromName(&path, name, "key")) return false;
  const char* pass = ResolveKeyText(password, &holder);
  if (!IsValidAesKey(aes_key_text, true) || !IsValidAesKey(pass, true)) {
    LogError("WritePrivateKey(%s): the key and the password must be 32 hexadecimal digits", path.c_str());
    return false;
  }
  std::string body(aes_key_text, 32);
  AesTableCipher(pass).Encrypt(body.data(), body.size());
  std::string data = "32\n" + body;
  bool ok = WriteWholeFile("WritePrivateKey", path, data);
  std::fill(data.begin(), data.end(), '\0');
  return ok;
}

bool ReadPrivateKey(const char* name, std::string* aes_key_text, const char* password) {
  std::string path, holder;
  if (!GetKeyPathFromName(&path, name, "key")) return false;
  const char* pass = ResolveKeyText(password, &holder);
  std::string data;
  bool too_big = false;
  if (!ReadWholeFile(path, &data, 64, &too_big)) {
    LogError("ReadPrivateKey(%s): File %s doesn't exist...", name ? name : "NULL", path.c_str());
    return false;
  }
  if (too_big || data.size() != 35 || data.compare(0, 3, "32\n") != 0) {
    LogError("ReadPrivateKey(%s): incorrect file format", path.c_str());
    return false;
  }
  std::string body = data.substr(3);
  std::fill(data.begin(), data.end(), '\0');
  if (!IsValidAesKey(pass, true)) {
    LogError("ReadPrivateKey(%s): BAD KEY", path.c_str());
    return false;
  }
  AesTableCipher(pass).Decrypt(body.data(), body.size());
  if (!IsValidAesKey(body.c_str(), false) || body.size() != 32) {
    LogError("ReadPrivateKey(%s): BAD KEY", path.c_str());
    std::fill(body.begin(), body.end(), '\0');
    return false;
  }
  *aes_key_text = body;
  std::fill(body.begin(), body.end(), '\0');
  return true;
}

}  // namespace nurak

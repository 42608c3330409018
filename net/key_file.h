// Key files: one RSA key per file, filed under the name of its owner in the
// configuration directory, and the per-client AES key file.
//
// Layout (docs/keys.md):  "%i %i\n" <modulus hex> <exponent hex>
// In a private-key file each text is enciphered by itself with
// AesTableCipher (ECB over its whole blocks, a shorter tail in clear) under a
// 32-hex-digit key text: the caller's, or the configured default.
//
// Files are written whole through a temporary file and a rename, mode 0600,
// their folders 0700.  No lock is taken; key texts are never logged.
#pragma once

#include <string>
#include <string_view>

#include "net/rsa_key.h"

namespace nurak {

// The default cipher key of private-key files when a caller gives none.
constexpr char kDefaultPrivKeyText[] = "5d1c9e07a4b2f3681ce0a97d2b6f4e13";

// Replaces the default cipher key (the configuration's setting); false, and
// the key kept, when text is not 32 hexadecimal digits.  Thread-safe.
bool SetDefaultPrivKeyText(const char* text);
std::string GetDefaultPrivKeyText();

// True when name can be one path component: not empty, no '/', not "." or
// "..", no NUL.  Peer names are used in key paths only then.
bool IsPlainPathComponent(std::string_view name);

// Path of the key file of a name; kind is "pub" or "priv".
//   null name            -> <conf>pub / <conf>priv (the agent's own keys)
//   "pelmor_admin"       -> <conf>admin/gui_<kind>
//   "pelmor_<part>"      -> <conf><part>/gui_<kind>
//   any other name       -> <conf><name>/<kind>
// False (logged) when the name or the part is not a plain path component.
bool GetKeyPathFromName(std::string* path, const char* name, const char* kind);

// One key file.  key_text null: not enciphered.  WriteKey refuses a key text
// that is not 32 hexadecimal digits.  ReadKey: false with no log when the
// file is missing; "ReadKey(%s): incorrect file format" for a damaged file;
// "ReadKey (%s): BAD KEY" when the key text does not decipher it.  On
// failure *key is left unchanged.
bool WriteKey(const std::string& path, const RSAKey& key, const char* key_text);
bool ReadKey(const std::string& path, RSAKey* key, const char* key_text);
// The parser under ReadKey, on the bytes of a key file; path only names the
// file in log lines.
bool ParseKeyFile(const std::string& data, const std::string& path, RSAKey* key, const char* key_text);

// The public key file of a name (null: the agent's own), never enciphered.
bool WritePubKey(const RSAKey& key, const char* name);
bool ReadPubKey(RSAKey* key, const char* name);
// The private key file of a name (null: the agent's own), enciphered with
// key_text or, when it is null, the default key text.
bool WritePrivKey(const RSAKey& key, const char* name, const char* key_text);
bool ReadPrivKey(RSAKey* key, const char* name, const char* key_text);

// The per-client AES key file <conf><name>/key: the client's 32-hex-digit
// data key, enciphered under password (a 32-hex-digit key text; null: the
// default key text).  Layout "32\n" + 32 enciphered bytes.  ReadPrivateKey
// fails ("ReadPrivateKey(%s): BAD KEY") when the password does not decipher
// it to a valid key text.
bool WritePrivateKey(const char* name, const char* aes_key_text, const char* password);
bool ReadPrivateKey(const char* name, std::string* aes_key_text, const char* password);

}  // namespace nurak

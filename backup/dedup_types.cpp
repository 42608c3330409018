#include "backup/dedup_types.h"

#include <cerrno>
#include <cstring>

#include "foundation/log.h"
#include "foundation/text.h"

namespace nurak {

namespace {

const char kWriteToSig[] = "bool SplitData::WriteTo(char*, unsigned int, unsigned int)";

}  // namespace

bool IsOk::IsInitOk(const IsOk* object) {
  if (object == nullptr) {
    LogError("ERREUR : classe non instanciee");
    return false;
  }
  return object->IsInitOk();
}

bool SplitData::AddPacket(char* buffer, unsigned size) {
  if (buffer == nullptr) return false;
  return AddPacket(new Packet(buffer, size));
}

bool SplitData::AddPacket(Packet* packet) {
  if (packet == nullptr) return false;
  total_size_ += packet->GetSize();
  packets_.emplace_back(packet);
  return true;
}

bool SplitData::Destroy() {
  packets_.clear();
  total_size_ = 0;
  return true;
}

bool SplitData::WriteTo(char* dest, unsigned offset, unsigned length) const {
  if (dest == nullptr) {
    LogError("[%s] Parametre invalide :  (char*) buffer_dest==NULL !", kWriteToSig);
    return false;
  }
  if (static_cast<std::uint64_t>(offset) + length > total_size_) {
    LogError("[%s] L'offset (%i) et la taille des donnees (%i) sortent des MetadData (taille totale=%i) !",
             kWriteToSig, static_cast<int>(offset), static_cast<int>(length),
             static_cast<int>(total_size_));
    return false;
  }
  std::size_t i = 0;
  std::uint64_t start = 0;
  for (; i < packets_.size(); ++i) {
    std::uint64_t end = start + packets_[i]->GetSize();
    if (end > offset) break;
    start = end;
  }
  if (i == packets_.size()) {
    LogError("[%s] L'index du premier Packet contenant l'offset de depart n'a pas ete trouve !",
             kWriteToSig);
    return false;
  }
  unsigned in_packet = static_cast<unsigned>(offset - start);
  unsigned done = 0;
  for (; i < packets_.size() && done < length; ++i, in_packet = 0) {
    unsigned avail = packets_[i]->GetSize() - in_packet;
    unsigned n = length - done < avail ? length - done : avail;
    std::memcpy(dest + done, packets_[i]->GetBuffer() + in_packet, n);
    done += n;
  }
  if (done < length) {
    LogError("[%s] Il y a eu une erreur dans la gestion des donnees a ecrire !", kWriteToSig);
    return false;
  }
  return true;
}

bool ParseHashText(const char* text, HASH_ARRAY_UINT32& out) {
  if (text == nullptr) return false;
  for (int w = 0; w < 4; ++w) {
    std::uint32_t v = 0;
    for (int d = 0; d < 8; ++d) {
      int x = HexValue(text[w * 8 + d]);
      if (x < 0) return false;
      v = (v << 4) | static_cast<std::uint32_t>(x);
    }
    out.words[w] = v;
  }
  return true;
}

int CreateStringHashFromArrayUInt32(const HASH_ARRAY_UINT32& words, char* out) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (int w = 0; w < 4; ++w) {
    std::uint32_t v = words.words[w];
    for (int d = 7; d >= 0; --d) {
      out[w * 8 + d] = kDigits[v & 0xF];
      v >>= 4;
    }
  }
  out[32] = '\0';
  return 32;
}

Hash::Hash(const char* text, bool terminated) {
  if (text == nullptr || (terminated && std::strlen(text) != 32)) {
    Clear();
    return;
  }
  if (terminated) {
    SetFromString(text);
    return;
  }
  std::memcpy(text_.text, text, 32);
  text_.text[32] = '\0';
  ParseHashString();
}

Hash::Hash(const Hash* other) {
  if (other == nullptr || !other->IsInitOk()) {
    Clear();
    return;
  }
  SetFromString(other->text_.text);
}

Hash& Hash::operator=(const Hash& other) {
  if (this != &other) {
    if (other.IsInitOk()) {
      SetFromString(other.text_.text);
    } else {
      Clear();
    }
  }
  return *this;
}

bool Hash::SetFromString(const char* text) {
  if (text == nullptr) {
    Clear();
    return false;
  }
  std::size_t n = strnlen(text, 32);
  std::memcpy(text_.text, text, n);
  std::memset(text_.text + n, 0, sizeof text_.text - n);
  return ParseHashString();
}

bool Hash::SetFromArrayUInt32(const HASH_ARRAY_UINT32* words) {
  if (words == nullptr) {
    Clear();
    return false;
  }
  words_ = *words;
  SetInitOk(CreateStringHashFromArrayUInt32(words_, text_.text) == 32);
  SetLastErrno(0);
  return IsInitOk();
}

// Strict: exactly 32 hex digits and nothing else, so that texts which a
// scanf-style reader would half-accept (blanks, signs, "0x") are refused.
bool Hash::ParseHashString() {
  bool ok = std::strlen(text_.text) == 32 && ParseHashText(text_.text, words_);
  if (!ok) words_ = HASH_ARRAY_UINT32{};
  SetInitOk(ok);
  SetLastErrno(ok ? 0 : EINVAL);
  return ok;
}

void Hash::Clear() {
  std::memset(text_.text, 0, sizeof text_.text);
  words_ = HASH_ARRAY_UINT32{};
  SetInitOk(false);
}

bool Hash::Equals(const Hash* other) const {
  return other != nullptr && words_ == other->words_;
}

}  // namespace nurak

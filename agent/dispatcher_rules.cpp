#include "agent/dispatcher_rules.h"

#include <algorithm>
#include <cctype>

namespace nurak {

namespace {

std::string LowerTrimmed(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) i++;
  std::string out(text.substr(i));
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool Begins(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

std::optional<std::string> LoggedForm(std::string_view message) {
  const std::string m = LowerTrimmed(message);
  static constexpr std::string_view kUnloggedPrefixes[] = {
      "config client get", "set_password", "check_file_list", "config client add_nomad",
      "config client reactivate", "db_plugin", "set_priv_key", "set_pub_key", "get_key",
  };
  for (auto p : kUnloggedPrefixes)
    if (Begins(m, p)) return std::nullopt;
  if (m == "config systime get") return std::nullopt;
  if (Begins(m, "list you \"db|") && std::count(m.begin(), m.end(), '"') > 2) return std::nullopt;
  if (Begins(m, "send_fast_dedup ")) {
    // Keep the word, the mid and the three numbers; everything from the
    // first token that is not of that form on may be the enciphered key
    // (a key glued to a number by a tab, say) and is shown as "<key>".
    std::string out;
    size_t pos = 0;
    int tokens = 0;
    std::string_view v = message;
    while (pos < v.size() && v[pos] == ' ') pos++;
    while (pos < v.size() && tokens < 5) {
      size_t end = v.find(' ', pos);
      if (end == std::string_view::npos) end = v.size();
      std::string_view token = v.substr(pos, end - pos);
      bool plain = std::all_of(token.begin(), token.end(), [tokens](char ch) {
        unsigned char c = static_cast<unsigned char>(ch);
        return tokens >= 2 ? std::isdigit(c) != 0 : (std::isgraph(c) != 0);
      });
      if (!plain) break;
      if (!out.empty()) out += ' ';
      out.append(token);
      tokens++;
      pos = end;
      while (pos < v.size() && v[pos] == ' ') pos++;
    }
    if (pos < v.size()) out += " <key>";
    return out;
  }
  return std::string(message);
}

bool IsPlainComponent(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c == '|' || c < 0x20 || c == 0x7f) return false;
  return true;
}

bool IsDateText(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (unsigned char c : text)
    if (!std::isalnum(c) && c != ' ' && c != ':' && c != '/' && c != '.' && c != ',' && c != '+' && c != '-')
      return false;
  return text.front() != '-';  // never an option of date itself
}

bool IsHostText(std::string_view text) {
  if (text.empty() || text.size() > 49) return false;
  for (unsigned char c : text)
    if (!std::isalnum(c) && c != '.' && c != '-' && c != '_' && c != ':') return false;
  return text.front() != '-';
}

}  // namespace nurak

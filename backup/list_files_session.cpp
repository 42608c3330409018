// The listing's words on a real connection.
#include <cstring>
#include <string>

#include "backup/list_files_to_save.h"
#include "backup/browse_listing.h"
#include "foundation/config.h"
#include "foundation/config_guard.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "net/sock.h"

namespace nurak {

void SockListSink::SendLines(const ListLines& lines) { sock_->WriteVector(lines, true); }

// The socket plays two parts here: the sink writes the entry lines to it, and the plugins receive
// it as their session.
int LocalListFilesToSave(Sock* sock, IncludeList& rules, const char* jds, const char* type) {
  SockListSink sink(sock);
  return LocalListFilesToSave(sink, sock, rules, jds, type, DefaultListOptions());
}

void ListFilesToSaveCommand(Sock* sock, const char* rest) {
  // The backup set number: the decimal number at the start of the rest.
  long long jds_number = 0;
  if (rest != nullptr) {
    const char* p = rest;
    while (*p == ' ') ++p;
    jds_number = ToInt64(p);
  }
  std::string jds = std::to_string(jds_number);
  // The exchange has a fixed order: LIST_OK, the peer's rule text taken from one read, the entry
  // lines, then LIST_DONE. LIST_DONE goes out whatever the listing returned, so a text that yields
  // no rules gets it with no lines before it.
  sock->Write("LIST_OK", 0, 0, true);
  int length = sock->Read();
  std::string message;
  if (length > 0 && sock->receive_buffer() != nullptr)
    message.assign(sock->receive_buffer(), static_cast<std::size_t>(length));
  // A peer that pads its text with NULs: the rules end at the first one.
  message.resize(std::strlen(message.c_str()));
  IncludeList rules;
  ParseIncludeLines(message, &rules);
  LocalListFilesToSave(sock, rules, jds.c_str(), "FULL");
  sock->Write("LIST_DONE", 0, 0, true);
}


void EndOfBackupCommand(Sock* sock, const char* rest) {
  std::string jds;
  std::uint32_t date = 0;
  if (EndOfBackupDate(rest, &jds, &date)) {
    // The plugins run before the date is stored. CONFIG_OK is written even when the rest held no
    // set number and date.
    PostBackupAllPlugins(jds.c_str(), sock);
    const int number = ToInt(jds.c_str());
    UpdateConfig([&](Config& c) {
      for (auto& client : c.clients) {
        // The first client with this number takes the date and ends the search.
        if (client->jds != number) continue;
        client->last_backup = date;
        return true;
      }
      return false;  // no such set: nothing to store
    });
  }
  sock->Write("CONFIG_OK", 0, 0, true);
}

void ListCommand(Sock* sock, const char* rest) {
  std::string_view r(rest != nullptr ? rest : "");
  std::string_view owner;
  if (!NextToken(&r, " ", &owner) || owner != "you") {
    sock->Write("CONFIG_UNKNOWN_CLIENT", 0, 0, true);
    return;
  }
  std::string path(r);
  std::string answer;
  // A plugin that claims the path answers first; the file system is browsed only when none does.
  if (!PluginListAnswer(path.c_str(), &answer)) {
    std::string plain = BrowsePathOf(path);
    LogMessage("Request is now %s", plain.c_str());
    answer = BrowseListing(plain, DefaultListOptions());
  } else {
    LogMessage("Request is now %s", BrowsePathOf(path).c_str());
  }
  sock->Write(answer.data(), static_cast<int>(answer.size()), 0, true);
}

}  // namespace nurak

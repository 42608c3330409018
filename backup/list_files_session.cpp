// The listing's words on a real connection.
#include <string>

#include "backup/list_files_to_save.h"
#include "foundation/text.h"
#include "net/sock.h"

void SockListSink::SendLines(const ListLines& lines) { sock_->WriteVector(lines, true); }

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
  sock->Write("LIST_OK", 0, 0, true);
  int length = sock->Read();
  std::string message;
  if (length > 0 && sock->receive_buffer() != nullptr)
    message.assign(sock->receive_buffer(), static_cast<std::size_t>(length));
  IncludeList rules;
  ParseIncludeLines(message, &rules);
  LocalListFilesToSave(sock, rules, jds.c_str(), "FULL");
  sock->Write("LIST_DONE", 0, 0, true);
}


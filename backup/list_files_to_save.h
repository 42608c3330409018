// The list of files to save: one backup set's include and exclude rules
// turned into the stream of lines that answers the appliance's
// "list_files_to_save" exchange.
//
// File and directory rules walk the local file system (backup/file_scan.h);
// object rules go to the plugin that owns them.  Lines leave in batches
// while the walk runs: as soon as a file entry brings the pending count to
// 2000 or more, and once at the end.  The line formats are in
// docs/listing.md:
//
//   <c>MD5('<hashed>'), <kind>, <depth>, '<entry>', '<full>', 'null', 'null',
//       '<mtime:%010u>', 0, 0, 1, '<size>', 0          one file to save
//   -5<path>                      a file rule whose file is missing
//   -4<path>                      a directory that cannot be opened
//   -9ERROR_NO_PLUGIN_FOUND|<name>  an object include that no plugin owns
//   -9ERROR_TOO_DEEP|<path>       a directory not scanned: its path loops
//
// Everything here runs in the one thread that serves the session.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "backup/plugins/plugin.h"
#include "foundation/include_node.h"

namespace nurak {

class Sock;

// Where the pending lines go: one call sends them all as one message (their
// concatenation).  A send failure throws (SocketError from a connection).
class ListSink {
 public:
  virtual ~ListSink() = default;
  virtual void SendLines(const ListLines& lines) = 0;
};

// The sink of a real session: Sock::WriteVector, enciphered.
class SockListSink : public ListSink {
 public:
  explicit SockListSink(Sock* sock) : sock_(sock) {}
  void SendLines(const ListLines& lines) override;

 private:
  Sock* sock_;
};

// What the listing reads from its surroundings.  DefaultListOptions() fills
// it from the process: GetPlugin, the configuration's root_dir prefix and
// the data directory of Resources.
struct ListOptions {
  // The plugin that owns an object name, or null.  The listing holds what
  // it returns until the listing ends.
  std::function<std::shared_ptr<Plugin>(const char* name)> get_plugin;
  // Prefix put before every scanned directory (empty: none).
  std::string path_prefix;
  // Where "SHARE" paths live: <data_dir>share/... (ends with '/').
  std::string data_dir;
  // Pending lines that trigger a send during a directory walk.
  std::size_t batch_lines = 2000;
};
ListOptions DefaultListOptions();

// Lists the files to save of one backup set.  Takes ownership of every rule:
// `rules` is left empty and every rule is deleted before the call returns
// (also when a send throws).  `session` is handed to the plugins (may be
// null); jds is the backup set number as text; type the listing type for
// the plugins ("FULL").  Returns -1 at once, sending nothing, when there is
// no rule; else 0.
int LocalListFilesToSave(ListSink& sink, Sock* session, IncludeList& rules, const char* jds,
                         const char* type, const ListOptions& options);
// The same on a connection, with DefaultListOptions().
int LocalListFilesToSave(Sock* sock, IncludeList& rules, const char* jds, const char* type);

// The newest regular file that matches the last component of name ("?"
// matches any one character; same length), as one file entry, or a "-5"
// line (none when optional).  Returns 0.
int LocalListSchizoFile(const char* name, ListLines& lines, bool optional);

// True when the path's last `window` separators' tail occurs `times` times
// (non-overlapping) in the path: the path loops.  Paths with fewer than
// window x times separators never do.  The listing uses 10 and 5.
bool IsReentrantDirectory(const char* path, int window, int times);

// One file entry line.  hashed, entry and full are neutral paths ("|"
// separators, special characters escaped); they are printed with their
// quote, backslash, carriage return and newline escaped.  time is the
// modification time (masked to 31 bits here).
std::string FileEntryLine(int continuation, std::string_view hashed, int kind, int depth,
                          std::string_view entry, std::string_view full, std::uint32_t time,
                          std::int64_t size);
// A file entry of kind 2 for the neutral path full: depth = its "|" count
// + 1, entry = the text after its last "|", hashed = hashed (full when empty).
std::string FileEntryFor(int continuation, std::string_view full, std::uint32_t time,
                         std::int64_t size, std::string_view hashed = {});

// ---- The dispatcher's words.

// "list_files_to_save <jds>": rest is the text after the word.  Answers
// "LIST_OK", reads one message of rule lines, lists them (listing type
// "FULL") and answers "LIST_DONE".  A SocketError propagates.
void ListFilesToSaveCommand(Sock* sock, const char* rest);

// "end_of_backup <jds> <date>" (rest: the text after the word): when both
// numbers are present, PostBackup on every loaded plugin with the jds and
// the connection, then the first backup set of that jds gets the date as
// its last backup date and the configuration file is rewritten.  Answers
// "CONFIG_OK" in every case.
void EndOfBackupCommand(Sock* sock, const char* rest);
// The two numbers of "end_of_backup"; false unless both words are there.
bool EndOfBackupDate(const char* rest, std::string* jds, std::uint32_t* date);
// PostBackup on every loaded plugin (GetPlugins); returns how many.
int PostBackupAllPlugins(const char* jds, Sock* sock);

// "list <owner> <path>" (rest: the text after "list "): owner "you" only
// ("CONFIG_UNKNOWN_CLIENT" otherwise); a plugin's object through its List
// (PluginListAnswer), the root, a directory or a file through the browse
// listing (backup/browse_listing.h).  Logs "Request is now %s" with the
// path alone (never a login).  Answers one message.
void ListCommand(Sock* sock, const char* rest);

// The plugin side of "list <owner> <path>": `path` is the text after the
// owner word: a quoted object path optionally followed by a quoted login
// and a quoted password ("DB|..." "login" "password"), or a bare path.
// When a plugin owns the path, *answer is its List text, or "0" when it
// gives none, and the result is true; false when no plugin owns it (the
// caller then lists the file system).
// get_plugin empty: GetPlugin.
bool PluginListAnswer(const char* path, std::string* answer,
                      const std::function<std::shared_ptr<Plugin>(const char*)>& get_plugin = {});

}  // namespace nurak

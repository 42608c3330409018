// Plugins: objects that stand for a family of special things to back up
// that are not plain files.  Their names begin with the family prefix and
// "|" (a database object begins with "DB|").
//
// The listing of files to save, the browse command, the file transfer
// sessions and the end of a backup reach a plugin only through this base
// class.  Every default operation only logs its name and answers "nothing
// done"; a derived plugin overrides what it handles.  The virtual
// operations are declared in their fixed slot order (destructor, List,
// ListFilesToSave, ListFilesToSavePostVss, PostListFilesToSave, Execute,
// MultiSF, MultiGF, PostBackup, PresRestore, PostRestore).
//
// Plugin objects hold no lock; each operation that talks to an outside
// program opens its own channel.  A plugin is shared by every session
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backup/transfer_codes.h"
#include "foundation/include_node.h"
#include "foundation/log.h"

namespace nurak {

class Sock;
class ParamBuffersDedup;

// Pending lines of a listing: each one complete line ending in "\n".
using ListLines = std::vector<std::string>;

class Plugin {
 public:
  // Logs "Plugin::Plugin(%s)" with the name (none gives "(null)").
  explicit Plugin(const char* name = nullptr);
  Plugin(const Plugin& other);
  Plugin& operator=(const Plugin&) = delete;
  // Logs "Plugin::~Plugin()".
  virtual ~Plugin();

  // Browse listing of an object path: a new text, or none.
  virtual std::optional<std::string> List(const char* path, const char* login,
                                          const char* password);
  // Lists the files to save of one object include.  `rules` holds the
  // excludes and logins that apply to it; a plugin may append rules of its
  // own (new IncludeNode objects): the caller takes ownership of every rule
  // behind the ones it passed.  Lines go to `lines`.  Non-zero: the include
  // was handled with an error and is dropped from the later passes.
  virtual int ListFilesToSave(Sock* session, const char* jds, const char* include,
                              IncludeView& rules, ListLines& lines, const char* type);
  virtual int ListFilesToSavePostVss(Sock* session, const char* jds, const char* include,
                                     IncludeView& rules, ListLines& lines);
  // Once per plugin after the includes of one listing.
  virtual int PostListFilesToSave(Sock* session, const char* jds, ListLines& lines);
  // printf-style directive; no caller uses it.
  virtual int Execute(const char* format, ...) NURAK_PRINTF(2, 3);
  // Sends one object (dedup parameters, or null for a plain session);
  // returns the result code of the send.
  virtual int MultiSF(Sock* session, const char* jds, const char* object,
                      ParamBuffersDedup* dedup, int reserved);
  // Restores one object: none on success, else the error text.
  virtual std::optional<std::string> MultiGF(Sock* session, const char* object,
                                             const char* jds, const char* target);
  // End of a backup of the set jds.
  virtual int PostBackup(const char* jds, Sock* session);
  // Before a restore of `names`; target none for an absolute restore.
  virtual int PresRestore(const std::vector<std::string>& names, const char* target);
  // After a restore: the objects restored and those that failed.
  virtual std::optional<std::string> PostRestore(const std::vector<std::string>& successes,
                                                 const std::vector<std::string>& failures,
                                                 const char* target);

  // The family prefix ("DB", "SIMPLE"), or null.
  const char* Name() const { return name_ ? name_->c_str() : nullptr; }
  // True once the derived plugin is usable.
  bool Check() const { return check_; }

 protected:
  bool check_ = false;

 private:
  std::optional<std::string> name_;
};

// How the base MultiSF and SimplePlugin::MultiSF send an object: the file
// transfer code installs these once, before the first send reaches a plugin
// (InstallPluginSenders: the plain send and the dedup send of a file, and
// of a text held in memory); they are only read after that.  Each returns the send's
// result; left empty, an object cannot be sent and the result is SendResult::kMissing.
// MultiSF answers the result's integer (ToWire).
struct PluginSenders {
  std::function<SendResult(Sock* session, const char* object, ParamBuffersDedup* dedup)> send_file;
  std::function<SendResult(Sock* session, const std::string& text, ParamBuffersDedup* dedup)> send_text;
};
PluginSenders& GetPluginSenders();

// The demonstration plugin ("SIMPLE|ELEMENT1" to "SIMPLE|ELEMENT4").  The
// agent never creates one; tests do.
class SimplePlugin : public Plugin {
 public:
  SimplePlugin();
  ~SimplePlugin() override;
  std::optional<std::string> List(const char* path, const char* login,
                                  const char* password) override;
  int ListFilesToSave(Sock* session, const char* jds, const char* include, IncludeView& rules,
                      ListLines& lines, const char* type) override;
  int ListFilesToSavePostVss(Sock* session, const char* jds, const char* include,
                             IncludeView& rules, ListLines& lines) override;
  int MultiSF(Sock* session, const char* jds, const char* object, ParamBuffersDedup* dedup,
              int reserved) override;
};

}  // namespace nurak

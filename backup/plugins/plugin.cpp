/*
 * Supplies the neutral defaults of a plugin and one small plugin with fixed contents. The base
 * methods log their call and report nothing to do, with 0 or an empty optional, so a derived class
 * overrides just what it supports. Sending is the exception: MultiSF passes the object to a
 * function held in the process-wide PluginSenders, and ToWire turns the outcome into the returned
 * int. SimplePlugin offers four made-up elements and sends them through the text sender instead of
 * the file sender.
 */
#include "backup/plugins/plugin.h"

#include <cstdarg>
#include <cstring>
#include <ctime>

#include "backup/list_files_to_save.h"
#include "foundation/text.h"

namespace nurak {

// A null name leaves name_ unset, which differs from an empty name. The log needs the substitute
// text because a null pointer must not be given to %s.
Plugin::Plugin(const char* name) {
  if (name != nullptr) name_.emplace(name);
  LogMessage("Plugin::Plugin(%s)", name != nullptr ? name : "(null)");
}

// The members are copied before the body runs, so Name() already gives the copied name in the log
// line.
Plugin::Plugin(const Plugin& other) : check_(other.check_), name_(other.name_) {
  LogMessage("Plugin::Plugin(%s)", Name() != nullptr ? Name() : "(null)");
}

Plugin::~Plugin() { LogMessage("Plugin::~Plugin()"); }

std::optional<std::string> Plugin::List(const char* path, const char*, const char*) {
  LogMessage("Plugin::List(%s)", path != nullptr ? path : "(null)");
  return std::nullopt;
}

int Plugin::ListFilesToSave(Sock*, const char*, const char*, IncludeView&, ListLines&,
                            const char*) {
  LogMessage("Plugin::ListFilesToSave");
  return 0;
}

int Plugin::ListFilesToSavePostVss(Sock*, const char*, const char*, IncludeView&, ListLines&) {
  LogMessage("Plugin::ListFilesToSavePostVss");
  return 0;
}

int Plugin::PostListFilesToSave(Sock*, const char*, ListLines&) {
  LogMessage("Plugin::PostListFilesToSave");
  return 0;
}

// Formats the directive only to log it; nothing is carried out. A null format returns before
// va_start, so no va_end is owed on that path.
int Plugin::Execute(const char* format, ...) {
  if (format == nullptr) return 0;
  va_list ap;
  va_start(ap, format);
  std::string directive = StringPrintfV(format, ap);
  va_end(ap);
  LogMessage("Plugin::Execute(%s)", directive.c_str());
  return 0;
}

// The object is created on the first call and shared by every caller through the reference, so a
// sender set here takes effect for all plugins.
PluginSenders& GetPluginSenders() {
  static PluginSenders senders;
  return senders;
}

int Plugin::MultiSF(Sock* session, const char*, const char* object, ParamBuffersDedup* dedup,
                    int) {
  LogMessage("Plugin::MultiSF");
  const auto& send = GetPluginSenders().send_file;
  // An unset sender is never called; it is reported as kMissing.
  return ToWire(send ? send(session, object, dedup) : SendResult::kMissing);
}

std::optional<std::string> Plugin::MultiGF(Sock*, const char*, const char*, const char*) {
  LogMessage("Plugin::MultiGF");
  return std::nullopt;
}

int Plugin::PostBackup(const char*, Sock*) {
  LogMessage("Plugin::PostBackup");
  return 0;
}

// A null target means a restore to the original, absolute place; here the difference affects only
// the log line.
int Plugin::PresRestore(const std::vector<std::string>&, const char* target) {
  if (target != nullptr)
    LogMessage("Plugin::PresRestore relative (%s)", target);
  else
    LogMessage("Plugin::PresRestore absolute");
  return 0;
}

std::optional<std::string> Plugin::PostRestore(const std::vector<std::string>&,
                                               const std::vector<std::string>&,
                                               const char* target) {
  if (target != nullptr)
    LogMessage("Plugin::PostRestore relative (%s)", target);
  else
    LogMessage("Plugin::PostRestore absolute");
  return std::nullopt;
}

SimplePlugin::SimplePlugin() : Plugin("SIMPLE") {
  LogMessage("SimplePlugin::SimplePlugin()");
  // Set in the body because check_ belongs to the base class and cannot appear in this initializer
  // list.
  check_ = true;
}

SimplePlugin::~SimplePlugin() { LogMessage("SimplePlugin::~SimplePlugin()"); }

std::optional<std::string> SimplePlugin::List(const char* path, const char*, const char*) {
  LogMessage("SimplePlugin::List(%s)", path != nullptr ? path : "(null)");
  // The first line is the number of records that follow, so 4 must change along with them. The
  // last record has no newline, and the path does not affect the result.
  return std::string(
      "4\nobject 0 0 \"ELEMENT1\"\nobject 0 0 \"ELEMENT2\"\nobject 0 0 \"ELEMENT3\"\n"
      "object 0 0 \"ELEMENT4\"");
}

int SimplePlugin::ListFilesToSave(Sock*, const char*, const char* include, IncludeView&,
                                  ListLines& lines, const char*) {
  LogMessage("SimplePlugin::ListFilesToSave");
  // Checked first because strcmp must not be given a null pointer.
  if (include == nullptr) return 0;
  if (std::strcmp(include, "SIMPLE|ELEMENT1") == 0 || std::strcmp(include, "SIMPLE|ELEMENT3") == 0) {
    auto now = static_cast<std::uint32_t>(std::time(nullptr));
    // Adding 7 skips "SIMPLE|", so "SIMPLE|ELEMENT1" is passed as "ELEMENT1" beside the full name.
    // The exact comparison above guarantees that the text is long enough.
    lines.push_back(FileEntryLine(1, include, 3, 2, include + 7, include, now, 0));
  } else if (std::strcmp(include, "SIMPLE|ELEMENT2") == 0 ||
             std::strcmp(include, "SIMPLE|ELEMENT4") == 0) {
    // Gives, for example, "-3SIMPLE|ELEMENT2" and a newline. An include that matches none of the
    // four names adds no line and still returns 0.
    lines.push_back(std::string("-3") + include + "\n");
  }
  return 0;
}

int SimplePlugin::ListFilesToSavePostVss(Sock*, const char*, const char*, IncludeView&,
                                         ListLines&) {
  LogMessage("SimplePlugin::ListFilesToSavePostVss");
  return 0;
}

int SimplePlugin::MultiSF(Sock* session, const char*, const char* object, ParamBuffersDedup* dedup,
                          int) {
  LogMessage("SimplePlugin::MultiSF");
  const auto& send = GetPluginSenders().send_text;
  // A null object is sent as empty text, whereas the base method hands the pointer on as it is.
  return ToWire(send ? send(session, object != nullptr ? object : "", dedup) : SendResult::kMissing);
}

}  // namespace nurak

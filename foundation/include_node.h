// Include and exclude rules of a backup set's selection.
//
// The appliance sends one rule per line, for instance
//
//   include dir "|home|user|"
//   exclude wfile "...|*.tmp"
//   include dbauth STANDARD sa secret
//
// and the session turns each line into an IncludeNode.  The listing of files
// to save asks IsIncluded for every path it walks; the database plugin's
// listing asks MatchInclude.  Paths are in the program's neutral form, "|"
// between components.  The grammar and the decisions are in
// docs/include_rules.md.
//
// A rule is built, filled, then only read; lists of rules are built and read
// by the one thread that serves the job, so nothing here takes a lock (the
// live-object counter is atomic).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nurak {

// Live IncludeNode objects (reported by the "objects" command).
extern std::atomic<unsigned> include_node_count;

// Longest rule name accepted (a rule with a longer name is invalid).
constexpr std::size_t kIncludeNameMax = 4096;

class IncludeNode {
 public:
  // Every field zero, no name.  Callers set the type, the name and include.
  IncludeNode();
  // Parses one rule text.  The text is cut into pieces in place (it must be
  // writable and stay valid only during the call; the name is copied).  On
  // any failure the rule is marked invalid and one line goes to the message
  // log; callers drop an invalid rule.  A null text is invalid, silently.
  explicit IncludeNode(char* text);
  ~IncludeNode();
  IncludeNode(const IncludeNode&) = delete;
  IncludeNode& operator=(const IncludeNode&) = delete;

  // Clears file, dir_kind, object, version and is_template, then sets the
  // fields of the type word ("file", "iffile", "wfile", "sfile", "ifsfile",
  // "dir", "ifdir", "wdir", "drive", "net_drive", "object", "ifobject",
  // "version", "template", "dbauth"; exact, case kept).  False for any other
  // word (the kind fields then stay zero).
  bool SetType(const char* word);
  // Replaces the name with a copy of text; when dir_kind is set at that
  // moment, one trailing "|" is cut.  False for a null text (and for a text
  // longer than kIncludeNameMax); the old name is then kept.
  bool SetFullName(const char* text);

  // The name, or null when none was set.
  const char* Name() const { return name_ ? name_->c_str() : nullptr; }

  std::int32_t include = 0;      // 1 include, 0 exclude
  std::int32_t job_value = 0;    // attached by the job rule lines; unused here
  std::int32_t file = 0;         // names a file
  std::int32_t dir_kind = 0;     // 0 none, 1 directory, 2 drive, 3 network drive
  std::int32_t object = 0;       // names an object (database and the like)
  std::int32_t wildcard = 0;     // the name is a pattern
  std::int32_t version = 0;      // a version rule
  std::int32_t single = 0;       // "s" form of a file rule (newest matching file)
  std::int32_t is_template = 0;  // names a template
  std::int32_t invalid = 0;      // the text constructor failed
  std::int32_t conditional = 0;  // "if" form: silent when missing
  std::int32_t dbauth = 0;       // carries a database login

 private:
  std::optional<std::string> name_;
};

// Owning list of rules (what the session reads and the listing consumes).
using IncludeList = std::vector<std::unique_ptr<IncludeNode>>;
// Non-owning view of rules (what the matching operations read).
using IncludeView = std::vector<IncludeNode*>;

// Name ordering: true when a's name sorts before b's, ignoring case.  A
// missing name compares equal to anything.
struct IncludeNodeLess {
  bool operator()(const IncludeNode* a, const IncludeNode* b) const;
};

// First rule (in order) that matches path, include or exclude alike: true
// when there is one.  Directories skip file rules; files skip rules of a
// directory kind; other kinds are tried for both.  Wildcard rules match by
// MatchPathPattern, the others by equal text.
bool MatchInclude(const char* path, const IncludeView& rules, bool is_directory);

// A matching exclude rule gives false at once, whatever its place; a matching
// include gives true; no match gives default_value.
bool IsIncluded(const char* path, const IncludeView& rules, bool default_value,
                bool is_directory);

// The rule lines of one message (split at newlines).  Each line is logged
// "Include (%s)" unless its type word is "dbauth" (those carry a database
// login, whatever their directive); an empty line is skipped;
// a line that does not parse is dropped (its IncludeNode logged why).
// Appends the valid rules to out and returns how many it appended.
std::size_t ParseIncludeLines(const std::string& message, IncludeList* out);

// A view of every rule of an owning list, in order.
IncludeView ViewOf(const IncludeList& rules);

}  // namespace nurak

#include "foundation/include_node.h"

#include <cstring>

#include "foundation/log.h"
#include "foundation/text.h"

namespace nurak {

std::atomic<unsigned> include_node_count{0};

namespace {

struct TypeWord {
  const char* word;
  std::int32_t file, dir_kind, object, wildcard, version, single, is_template, conditional, dbauth;
};

// Tried in this order; the first equal word wins.
constexpr TypeWord kTypeWords[] = {
    //          file dir obj wild ver single tmpl cond dbauth
    {"file",      1, 0, 0, 0, 0, 0, 0, 0, 0},
    {"iffile",    1, 0, 0, 0, 0, 0, 0, 1, 0},
    {"wfile",     1, 0, 0, 1, 0, 0, 0, 0, 0},
    {"sfile",     1, 0, 0, 0, 0, 1, 0, 0, 0},
    {"ifsfile",   1, 0, 0, 0, 0, 1, 0, 1, 0},
    {"dir",       0, 1, 0, 0, 0, 0, 0, 0, 0},
    {"ifdir",     0, 1, 0, 0, 0, 0, 0, 1, 0},
    {"wdir",      0, 1, 0, 1, 0, 0, 0, 0, 0},
    {"drive",     0, 2, 0, 0, 0, 0, 0, 0, 0},
    {"net_drive", 0, 3, 0, 0, 0, 0, 0, 0, 0},
    {"object",    0, 0, 1, 0, 0, 0, 0, 0, 0},
    {"ifobject",  0, 0, 1, 0, 0, 0, 0, 1, 0},
    {"version",   0, 0, 0, 0, 1, 0, 0, 0, 0},
    {"template",  0, 0, 0, 0, 0, 0, 1, 0, 0},
    {"dbauth",    0, 0, 0, 0, 0, 0, 0, 0, 1},
};

// The match test shared by both operations, with their skipping rules.
// Returns the matching rule's include flag (0 or 1), or -1 when the rule
// does not apply to this path.
int Applies(const IncludeNode& rule, const char* path, bool is_directory) {
  if (is_directory ? rule.file != 0 : rule.dir_kind != 0) return -1;
  const char* name = rule.Name();
  if (name == nullptr) return -1;
  bool match = rule.wildcard ? MatchPathPattern(path, name) : std::strcmp(path, name) == 0;
  return match ? (rule.include != 0 ? 1 : 0) : -1;
}

// A rule line whose type word is "dbauth" holds a database login: such
// lines are never logged, whatever their directive.
bool CarriesLogin(const std::string& line) {
  std::vector<std::string> words = SplitTokens(line, " ");
  return words.size() >= 2 && words[1] == "dbauth";
}

}  // namespace

IncludeNode::IncludeNode() { ++include_node_count; }

IncludeNode::IncludeNode(char* text) {
  ++include_node_count;
  if (text == nullptr) {
    invalid = 1;
    return;
  }
  char* cursor = text;
  char* directive = NextToken(&cursor, " ");
  char* type = directive != nullptr ? NextToken(&cursor, " ") : nullptr;
  char* name = nullptr;
  if (type != nullptr && cursor != nullptr) {
    if (std::strcmp(type, "dbauth") == 0) {
      // The login is the whole rest of the line, blanks included.
      name = *cursor != '\0' ? cursor : nullptr;
    } else {
      name = NextToken(&cursor, "\"");
    }
  }
  if (directive == nullptr || type == nullptr || name == nullptr) {
    LogMessage("IncludeNode() : No directive or no type or no name");
    invalid = 1;
    return;
  }
  if (std::strcmp(directive, "include") == 0) {
    include = 1;
  } else if (std::strcmp(directive, "exclude") != 0) {
    LogMessage("IncludeNode() : incorrect directive (%s)", directive);
    invalid = 1;
    return;
  }
  if (!SetType(type)) {
    LogMessage("IncludeNode() : SetType failed (%s)", type);
    invalid = 1;
    return;
  }
  if (!SetFullName(name)) {
    // The name may be very long: the log line shows its start.  A login is
    // never written to the log.
    LogMessage("IncludeNode() : SetFullName failed (%.200s)", dbauth ? "login hidden" : name);
    invalid = 1;
  }
}

IncludeNode::~IncludeNode() { --include_node_count; }

bool IncludeNode::SetType(const char* word) {
  file = dir_kind = object = version = is_template = 0;
  if (word == nullptr) return false;
  for (const TypeWord& t : kTypeWords) {
    if (std::strcmp(word, t.word) != 0) continue;
    // Wildcard, single, conditional and dbauth are only ever raised, so the
    // operation is meant for a fresh rule.
    file = t.file;
    dir_kind = t.dir_kind;
    object = t.object;
    version = t.version;
    is_template = t.is_template;
    if (t.wildcard) wildcard = 1;
    if (t.single) single = 1;
    if (t.conditional) conditional = 1;
    if (t.dbauth) dbauth = 1;
    return true;
  }
  return false;
}

bool IncludeNode::SetFullName(const char* text) {
  if (text == nullptr) return false;
  std::size_t n = std::strlen(text);
  if (n > kIncludeNameMax) return false;
  name_.emplace(text, n);
  if (dir_kind != 0 && !name_->empty() && name_->back() == '|') name_->pop_back();
  return true;
}

bool IncludeNodeLess::operator()(const IncludeNode* a, const IncludeNode* b) const {
  return CompareIgnoreCase(a->Name(), b->Name()) < 0;
}

bool MatchInclude(const char* path, const IncludeView& rules, bool is_directory) {
  if (path == nullptr) return false;
  for (const IncludeNode* rule : rules) {
    if (Applies(*rule, path, is_directory) >= 0) return true;
  }
  return false;
}

bool IsIncluded(const char* path, const IncludeView& rules, bool default_value,
                bool is_directory) {
  if (path == nullptr) return default_value;
  bool matched = false;
  for (const IncludeNode* rule : rules) {
    int r = Applies(*rule, path, is_directory);
    if (r == 0) return false;
    if (r == 1) matched = true;
  }
  return matched ? true : default_value;
}

std::size_t ParseIncludeLines(const std::string& message, IncludeList* out) {
  std::size_t added = 0;
  std::size_t start = 0;
  while (start <= message.size()) {
    std::size_t end = message.find('\n', start);
    if (end == std::string::npos) end = message.size();
    std::string line = message.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    if (!CarriesLogin(line)) LogMessage("Include (%s)", line.c_str());
    auto rule = std::make_unique<IncludeNode>(line.data());
    if (rule->invalid) continue;
    out->push_back(std::move(rule));
    ++added;
  }
  return added;
}

IncludeView ViewOf(const IncludeList& rules) {
  IncludeView view;
  view.reserve(rules.size());
  for (const auto& r : rules) view.push_back(r.get());
  return view;
}

}  // namespace nurak

// The command dispatcher: the appliance's command words and their answers.
//
// DispatchCommand looks at the current message of a session and runs the
// first word of the table whose test matches (a prefix test: the message
// begins with the word, trailing blank included; an equality test: the
// whole message is the word).  Messages whose first character lies outside
// 'b'..'w', or is 'j' or 'k', and messages no word matches answer
// "UNKNOWN_COMMAND".  Word table, answers and decisions: docs/dispatcher.md.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nurak {

class Session;

using WordHandler = void (*)(Session&);

enum class WordMatch { kPrefix, kEqual, kEqualOrPrefix };

struct CommandWord {
  const char* word;
  WordMatch match;
  WordHandler handler;
};

// Runs the word of session.message(); throws SocketError on transport
// failure (the session then ends).
void DispatchCommand(Session& session);

// The word that a message selects, or null ("UNKNOWN_COMMAND").
const CommandWord* FindCommandWord(std::string_view message);

// The full table, in the order of the tests.
const std::vector<CommandWord>& CommandTable();

// The configuration family ("config <what> <verb> ..."), agent/dispatcher_config.cpp.
void HandleConfig(Session& session);

// Blank-separated tokens of text after skipping `skip` leading tokens, and
// the remainder after the last token taken.
std::vector<std::string> Tokens(std::string_view text);
// The text after the first n tokens (leading blanks removed).
std::string RestAfterTokens(std::string_view text, int n);

}  // namespace nurak

// Pure rules of the command dispatcher: which messages reach the message
// log (and in what form), and the checks applied to peer-supplied names and
// texts before they touch files or programs.  No state, no I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nurak {

// The text to write as "CMD: %s" for a message, or nothing when the message
// must not be logged.  Unlogged: the client listings ("config client get",
// "config systime get", "check_file_list", "config client add_nomad",
// "config client reactivate"), database listings with credentials
// ("list you \"DB|" with more than two double quotes), and every word that
// carries or leads to a secret ("set_password...", "db_plugin ",
// "set_priv_key", "set_pub_key", "get_key").  The test ignores case and
// leading blanks, so no spelling of a secret word slips through.
// "send_fast_dedup" is logged without its session-key tail.
std::optional<std::string> LoggedForm(std::string_view message);

// One plain path component: not empty, not "." or "..", no '/', '\\', '|',
// control character or NUL, at most 255 bytes.
bool IsPlainComponent(std::string_view name);

// A text that "date -s" may receive: 1..64 characters among letters,
// digits, blank and ":/.,+-".  Anything else (quotes, ';', '$', '`', '|',
// '&', redirections, newlines) is refused.
bool IsDateText(std::string_view text);

// A host name or dotted address for the time-sync and mail settings: 1..49
// characters among letters, digits and ".-_:".
bool IsHostText(std::string_view text);

}  // namespace nurak

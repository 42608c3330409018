// Text, number, size and time helpers shared by every subsystem.
//
// All functions are pure (no lock, no global state) unless said otherwise and
// safe to call from any thread.  Formatting is bounded: nothing here writes
// past a caller's buffer.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace nurak {

#ifndef NURAK_PRINTF
#define NURAK_PRINTF(a, b) __attribute__((format(printf, a, b)))
#endif

// printf into a std::string of exactly the needed length.
std::string StringPrintf(const char* fmt, ...) NURAK_PRINTF(1, 2);
std::string StringPrintfV(const char* fmt, va_list ap);

// Copies src into dst[capacity] (capacity includes the terminator), cutting
// it when it is too long.  Returns false when it had to cut.  capacity 0
// writes nothing.
bool CopyText(char* dst, std::size_t capacity, std::string_view src);

// Tokenizer of the configuration, command and rule texts.
//
// Returns the next token of *cursor delimited by any character of
// delimiters, skipping empty tokens (so runs of delimiters count as one).
// The text is cut in place: the delimiter after the token becomes '\0' and
// *cursor moves past it (to null at the end of the text).  Returns null when
// no token is left.  Like strsep, but never yields an empty token.
char* NextToken(char** cursor, const char* delimiters);

// The same over a view: stores the next non-empty token in *token, advances
// *rest past it and its delimiter; false when no token is left.
bool NextToken(std::string_view* rest, std::string_view delimiters, std::string_view* token);

// Every non-empty token of text, in order.
std::vector<std::string> SplitTokens(std::string_view text, std::string_view delimiters);

// Pieces of text between each occurrence of sep (empty pieces kept).
std::vector<std::string> SplitString(std::string_view text, char sep);

bool StartsWith(std::string_view text, std::string_view prefix);
bool EndsWith(std::string_view text, std::string_view suffix);
// Removes leading and trailing blanks, tabs, CR and LF.
std::string Trim(std::string_view text);
// Removes every trailing CR and LF.
void StripTrailingNewlines(std::string* text);

// Case-blind comparison (ASCII), <0, 0 or >0 like strcmp.  A null text
// compares equal to anything.
int CompareIgnoreCase(const char* a, const char* b);
int CompareIgnoreCase(std::string_view a, std::string_view b);

// Decimal conversions as the configuration reads them: optional blanks and
// sign, then the leading base-10 digits; a text that is no number gives 0.
// Values out of range are clamped to the type's limits.
int ToInt(const char* text);
std::int64_t ToInt64(const char* text);
// "%u" scan: true and *out set when text starts (after blanks) with a digit
// or a sign and digits; negative values wrap like scanf's %u does.
bool ScanUnsigned(const char* text, std::uint32_t* out);
// "%i" scan: decimal, 0x hexadecimal or 0 octal with optional sign; true
// when a number was read.  *end (when given) points after it.
bool ScanInt(const char* text, int* out, const char** end = nullptr);
// True when text is one or more decimal digits and nothing else.
bool IsNumeric(std::string_view text);

// Lower-case hexadecimal of bytes, and back (false on odd length or a
// character that is no hexadecimal digit).
// Value of one hexadecimal digit (either case), or -1.
inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string ToHex(const void* data, std::size_t size);
bool FromHex(std::string_view hex, std::vector<unsigned char>* out);

// Sizes for people: "512 B", "1.50 KB", "3.25 MB", "1.00 GB", "2.00 TB"
// (powers of 1024, two decimals above bytes).
std::string FormatSize(std::uint64_t bytes);
// Speed in bytes per second for people: FormatSize + "/s".  A zero or
// negative duration gives "0 B/s".
std::string FormatSpeed(std::uint64_t bytes, double seconds);
// Durations for people: "45s", "2m 05s", "3h 02m 01s", "2d 03h 04m 05s".
std::string FormatDuration(std::int64_t seconds);
// Local date and time as "dd/mm/yyyy hh:mm:ss" (the log stamps' style).
std::string FormatDateTime(std::time_t t);

// Path patterns of the include rules, on "|"-separated paths: "*" inside a
// component matches any run of characters except "|", "?" any one
// character but "|", and a component "..." matches any number (zero or
// more) of whole components.  Matching is exact otherwise (case kept).
bool MatchPathPattern(std::string_view path, std::string_view pattern);
// True when path could still be the beginning of a path that pattern
// matches: the path's components match the pattern's first ones (a "..."
// component matches any rest).  A directory that does not start a match
// needs no walk below it.
bool PathPatternStartsWith(std::string_view pattern, std::string_view path);

}  // namespace nurak

// The threads file: the whole registry as text, written by the daemon after
// each change and read back by the "--stats" options of a second process
// (grammar in docs/threads_file.md).
//
// The reader treats the file as outside input: every line, number and
// count is bounded, and a file that is truncated or damaged anywhere is
// refused as a whole (nothing of it is kept).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "threadreg/thread_state.h"

namespace nurak {

using ThreadNodeList = std::vector<std::unique_ptr<ThreadNode>>;

// Bounds of the reader.  A line holds at most one text of 1500 characters,
// each of which may be written as a 5-character entity, plus its tags.
constexpr std::size_t kThreadsFileMaxBytes = 16u << 20;
constexpr std::size_t kThreadsFileMaxLine = 8192;
constexpr std::size_t kThreadsFileMaxNodes = 10000;
constexpr std::size_t kThreadsFileMaxStates = 100000;

// The file text of the given nodes.
std::string FormatThreadsFile(const ThreadNodeList& nodes);

// Parses a threads file.  On success appends its nodes to *nodes and
// returns true; on any fault returns false with a one-line reason in
// *error and leaves *nodes as it was.
bool ParseThreadsFile(std::string_view text, ThreadNodeList* nodes, std::string* error);

enum class ThreadsFileRead { kOk, kCannotOpen, kDamaged };
// Reads and parses the file at path (at most kThreadsFileMaxBytes).
ThreadsFileRead ReadThreadsFile(const std::string& path, ThreadNodeList* nodes, std::string* error);

// Bytes still to do over all nodes: for each node, the size still to do of
// its warehouse saves (bit 0x400) less the file bytes already sent (bit
// 0x10); a node counts only when its sum is at least 1.  Sums saturate
// instead of overflowing.
std::int64_t BytesToDo(const ThreadNodeList& nodes);
// "%lli %lli %lli": bytes, KiB and MiB (shifted right by 10 and 20).
std::string FormatBytesToDo(std::int64_t bytes);

}  // namespace nurak

// Fuzzes what the agent reads from the plugin program and from the
// appliance for a database object: pipe messages (Pipe::Read over a
// connected socket pair), the leading records of a restore stream cut into
// packets, and database object names.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "backup/plugins/database_plugin.h"
#include "backup/plugins/db_stream.h"
#include "backup/plugins/pipe.h"
#include "net/socket_error.h"

using namespace nurak;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 60000) return 0;
  signal(SIGPIPE, SIG_IGN);
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  if (write(fds[1], data, size) != static_cast<ssize_t>(size)) {
    close(fds[0]);
    close(fds[1]);
    return 0;
  }
  close(fds[1]);
  std::unique_ptr<Pipe> pipe = Pipe::OverDescriptor(fds[0]);
  try {
    for (int i = 0; i < 1000; ++i) {
      std::optional<std::string> m = pipe->Read();
      if (!m) break;
      if (m->empty() || m->size() > kPipeMessageMax) __builtin_trap();
    }
  } catch (const SocketError& e) {
    if (e.code() != SocketError::kPipe) __builtin_trap();
  }

  // The same bytes as packets of a restore stream: the first byte gives the
  // packet length.
  LeadingRecordSkipper skipper;
  std::size_t at = 0;
  while (at < size) {
    std::size_t n = 1 + data[at] % 64;
    if (n > size - at) n = size - at;
    int from = skipper.Skip(reinterpret_cast<const char*>(data) + at, static_cast<int>(n));
    if (from < 0 || static_cast<std::size_t>(from) > n) __builtin_trap();
    at += n;
  }

  DatabaseObject o;
  std::string name(reinterpret_cast<const char*>(data), size);
  if (ParseDatabaseObject(name, &o)) {
    (void)o.Display();
    (void)o.Uid();
    (void)o.SecondPart();
    (void)o.ThirdPart();
  }
  return 0;
}

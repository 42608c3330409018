#include "foundation/flags.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "foundation/commands.h"
#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/mutex_table.h"
#include "foundation/resources.h"
#include "foundation/text.h"

namespace nurak {

bool g_fork_mode = false;

namespace {

// Stores or reads one flag under its mutex (when the flag has one and the
// table exists); the flag itself is atomic, so a reader without the table
// (start-up, shutdown) still sees a whole value.
template <typename T>
void SetUnder(pthread_mutex_t MutexTable::*m, std::atomic<T> ProcessFlags::*field, T v) {
  if (g_resources == nullptr) return;
  if (m == nullptr) {
    (g_resources->flags.*field).store(v);
    return;
  }
  TableLock lock(m);
  (g_resources->flags.*field).store(v);
}

template <typename T>
T GetUnder(pthread_mutex_t MutexTable::*m, std::atomic<T> ProcessFlags::*field) {
  if (g_resources == nullptr) return T{};
  if (m == nullptr) return (g_resources->flags.*field).load();
  TableLock lock(m);
  return (g_resources->flags.*field).load();
}

}  // namespace

#define NURAK_BYTE_FLAG(name, mutex)                                                      \
  void set_##name(unsigned char v) { SetUnder(mutex, &ProcessFlags::name, v); }          \
  unsigned char get_##name() { return GetUnder(mutex, &ProcessFlags::name); }

NURAK_BYTE_FLAG(silent, &MutexTable::mutex_silent)
NURAK_BYTE_FLAG(files_to_save, &MutexTable::mutex_files_to_save)
NURAK_BYTE_FLAG(virus_found, &MutexTable::mutex_virus_found)
NURAK_BYTE_FLAG(system_error, &MutexTable::mutex_system_error)
NURAK_BYTE_FLAG(saved, &MutexTable::mutex_saved)
NURAK_BYTE_FLAG(restored, &MutexTable::mutex_restored)
NURAK_BYTE_FLAG(erased, nullptr)
NURAK_BYTE_FLAG(server_unreachable, nullptr)
#undef NURAK_BYTE_FLAG

void set_thinking(bool on) {
  if (g_resources == nullptr) return;
  TableLock lock(&MutexTable::mutex_thinking);
  std::atomic<int>& n = g_resources->flags.thinking;
  if (on)
    ++n;
  else if (n > 0)
    --n;
}

bool get_thinking() { return GetUnder(&MutexTable::mutex_thinking, &ProcessFlags::thinking) > 0; }

void set_saving(std::intptr_t v) { SetUnder(&MutexTable::mutex_saving, &ProcessFlags::saving, v); }
std::intptr_t get_saving() { return GetUnder(&MutexTable::mutex_saving, &ProcessFlags::saving); }

void inc_thread_count() {
  if (g_resources == nullptr) return;
  TableLock lock(&MutexTable::mutex_threads);
  ++g_resources->flags.thread_count;
}

void dec_thread_count() {
  if (g_resources == nullptr) return;
  TableLock lock(&MutexTable::mutex_threads);
  --g_resources->flags.thread_count;
}

int get_thread_count() { return GetUnder(&MutexTable::mutex_threads, &ProcessFlags::thread_count); }

int set_clients_modified(int v) {
  int previous = 0;
  if (g_resources != nullptr) {
    TableLock lock(&MutexTable::mutex_clients);
    previous = g_resources->flags.clients_modified.exchange(v);
  }
  LogMessage("set_clients_modified(%i)", v);
  return previous;
}

int get_clients_modified() {
  return GetUnder(&MutexTable::mutex_clients, &ProcessFlags::clients_modified);
}

void set_kill(int code) {
  if (g_resources == nullptr) return;
  TableLock lock(&MutexTable::mutex_kill);
  LogMessage("set_kill(%i)", code);
  g_resources->flags.kill_code.store(code);
  if (g_fork_mode) {
    FILE* f = GetFILE(g_resources->kill_file, "w");
    if (f == nullptr) {
      int e = errno;
      LogError("set_kill(%i) : Could not open file for writing %i (%s)", code, e, std::strerror(e));
    } else {
      std::fprintf(f, "%i", code);
      if (std::fclose(f) != 0) {
        int e = errno;
        LogError("set_kill(%i) : CloseFile failed with %i (%s)", code, e, std::strerror(e));
      }
    }
  }
}

int get_kill() {
  if (g_resources == nullptr) return 1;
  int code = g_resources->flags.kill_code.load();
  if (code > 0) LogMessage("get_kill(%i)", code);
  if (g_fork_mode) {
    // A file that cannot be read leaves the code; one without a number
    // gives 0.
    std::string text;
    if (FileExists(g_resources->kill_file) && ReadFileText(g_resources->kill_file, &text, 4096)) {
      if (!ScanInt(text.c_str(), &code)) code = 0;
    }
  }
  return code;
}

void ClearStaleKillFile() {
  if (g_resources == nullptr || !FileExists(g_resources->kill_file)) return;
  std::string text;
  ReadFileText(g_resources->kill_file, &text, 64);
  int code = 0;
  ScanInt(text.c_str(), &code);
  LogMessage("Removing the kill file of an earlier run (code %i)", code);
  Unlink(g_resources->kill_file);
}

bool DetectForkMode() {
  std::optional<std::string> kernel = FormatExecuteWithResult("uname -s");
  g_fork_mode = kernel.has_value() && *kernel == "VMkernel";
  return g_fork_mode;
}

}  // namespace nurak

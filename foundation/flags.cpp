#include "foundation/flags.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "foundation/log.h"
#include "foundation/mutex_table.h"
#include "foundation/resources.h"

bool g_fork_mode = false;

namespace {

// Stores or reads one flag under its mutex; without the table or the
// resources (start-up and shutdown) the flag is simply absent.
template <typename T>
void SetUnder(pthread_mutex_t MutexTable::*m, T ProcessFlags::*field, T v) {
  if (g_resources == nullptr) return;
  if (g_mutexes == nullptr || m == nullptr) {
    g_resources->flags.*field = v;
    return;
  }
  MutexGuard guard(g_mutexes->*m);
  g_resources->flags.*field = v;
}

template <typename T>
T GetUnder(pthread_mutex_t MutexTable::*m, T ProcessFlags::*field) {
  if (g_resources == nullptr) return T{};
  if (g_mutexes == nullptr || m == nullptr) return g_resources->flags.*field;
  MutexGuard guard(g_mutexes->*m);
  return g_resources->flags.*field;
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
  if (g_resources == nullptr || g_mutexes == nullptr) return;
  MutexGuard guard(g_mutexes->mutex_thinking);
  int& n = g_resources->flags.thinking;
  if (on)
    ++n;
  else if (n > 0)
    --n;
}

bool get_thinking() { return GetUnder(&MutexTable::mutex_thinking, &ProcessFlags::thinking) > 0; }

void set_saving(std::intptr_t v) { SetUnder(&MutexTable::mutex_saving, &ProcessFlags::saving, v); }
std::intptr_t get_saving() { return GetUnder(&MutexTable::mutex_saving, &ProcessFlags::saving); }

void inc_thread_count() {
  if (g_resources == nullptr || g_mutexes == nullptr) return;
  MutexGuard guard(g_mutexes->mutex_threads);
  ++g_resources->flags.thread_count;
}

void dec_thread_count() {
  if (g_resources == nullptr || g_mutexes == nullptr) return;
  MutexGuard guard(g_mutexes->mutex_threads);
  --g_resources->flags.thread_count;
}

int get_thread_count() { return GetUnder(&MutexTable::mutex_threads, &ProcessFlags::thread_count); }

int set_clients_modified(int v) {
  int previous = 0;
  if (g_resources != nullptr) {
    if (g_mutexes != nullptr) {
      MutexGuard guard(g_mutexes->mutex_clients);
      previous = g_resources->flags.clients_modified;
      g_resources->flags.clients_modified = v;
    } else {
      previous = g_resources->flags.clients_modified;
      g_resources->flags.clients_modified = v;
    }
  }
  LogMessage("set_clients_modified(%i)", v);
  return previous;
}

int get_clients_modified() {
  return GetUnder(&MutexTable::mutex_clients, &ProcessFlags::clients_modified);
}

void set_kill(int code) {
  if (g_resources == nullptr) return;
  if (g_mutexes != nullptr) MutexLock(&g_mutexes->mutex_kill);
  LogMessage("set_kill(%i)", code);
  __atomic_store_n(&g_resources->flags.kill_code, code, __ATOMIC_SEQ_CST);
  if (g_fork_mode) {
    FILE* f = std::fopen(g_resources->kill_file.c_str(), "w");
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
  if (g_mutexes != nullptr) MutexUnlock(&g_mutexes->mutex_kill);
}

int get_kill() {
  if (g_resources == nullptr) return 1;
  int code = __atomic_load_n(&g_resources->flags.kill_code, __ATOMIC_SEQ_CST);
  if (code > 0) LogMessage("get_kill(%i)", code);
  if (g_fork_mode) {
    struct stat st;
    if (lstat(g_resources->kill_file.c_str(), &st) == 0) {
      if (FILE* f = std::fopen(g_resources->kill_file.c_str(), "r")) {
        if (std::fscanf(f, "%i", &code) != 1) code = 0;
        std::fclose(f);
      }
    }
  }
  return code;
}

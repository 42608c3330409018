#include "foundation/mutex_table.h"

#include <cstdio>
#include <cstring>

namespace nurak {

MutexTable* g_mutexes = nullptr;

int MutexLock(pthread_mutex_t* mutex) {
  int rc = pthread_mutex_lock(mutex);
  if (rc != 0) std::printf("ERROR: mutex_lock: %s\n", std::strerror(rc));
  return rc;
}

int MutexUnlock(pthread_mutex_t* mutex) { return pthread_mutex_unlock(mutex); }

void MutexInit(pthread_mutex_t* mutex) { pthread_mutex_init(mutex, nullptr); }

namespace {

template <typename F>
void ForEachNamedMutex(MutexTable* t, F f) {
  pthread_mutex_t* table[] = {
      &t->mutex_exception, &t->mutex_silent, &t->mutex_kill, &t->mutex_files_to_save, &t->mutex_virus_found,
      &t->mutex_system_error, &t->mutex_saved, &t->mutex_restored, &t->mutex_thinking, &t->mutex_saving,
      &t->mutex_print_message, &t->mutex_print_debug, &t->mutex_print_error, &t->mutex_print_event,
      &t->mutex_print_log, &t->mutex_threads, &t->mutex_thread_modified, &t->mutex_rsa, &t->mutex_socket,
      &t->mutex_id, &t->mutex_resolve, &t->mutex_config, &t->mutex_db, &t->mutex_fs_locks, &t->mutex_sophos,
      &t->mutex_clients, &t->mutex_mail, &t->mutex_vss, &t->mutex_synchronisebackups,
      &t->mutex_synchroniseclients, &t->mutex_synchronisesoftwares, &t->mutex_bmr,
      &t->mutex_hyperv_snapshots, &t->mutex_activation_form, &t->mutex_crontab,
      &t->mutex_current_total_remote_size,
      &t->mutex_db_table_hash_and_version_box_and_vask,
      &t->mutex_db_table_hash_and_version_box_local_only, &t->mutex_remote_connections_permanent,
      &t->mutex_remote_connections_temporary, &t->mutex_nomad_connection, &t->mutex_shared_memory};
  static_assert(sizeof(table) / sizeof(table[0]) == 42, "42 named mutexes");
  for (pthread_mutex_t* m : table) f(m);
}

}  // namespace

MutexTable::MutexTable() {
  ForEachNamedMutex(this, [](pthread_mutex_t* m) { MutexInit(m); });
  std::memset(&mutex_unused_slot36, 0, sizeof mutex_unused_slot36);
}

void MutexTable::ResetInChild() {
  ForEachNamedMutex(this, [](pthread_mutex_t* m) { pthread_mutex_init(m, nullptr); });
}

}  // namespace nurak

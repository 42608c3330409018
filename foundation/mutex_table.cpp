#include "foundation/mutex_table.h"

#include <cstdio>
#include <cstring>

MutexTable* g_mutexes = nullptr;

int MutexLock(pthread_mutex_t* mutex) {
  int rc = pthread_mutex_lock(mutex);
  if (rc != 0) std::printf("ERROR: mutex_lock: %s\n", std::strerror(rc));
  return rc;
}

int MutexUnlock(pthread_mutex_t* mutex) { return pthread_mutex_unlock(mutex); }

void MutexInit(pthread_mutex_t* mutex, const char* /*name*/) { pthread_mutex_init(mutex, nullptr); }

void MutexDestroy(pthread_mutex_t* mutex) { pthread_mutex_destroy(mutex); }

MutexTable::MutexTable() {
  pthread_mutex_t* table[] = {
      &mutex_exception, &mutex_silent, &mutex_kill, &mutex_files_to_save, &mutex_virus_found,
      &mutex_system_error, &mutex_saved, &mutex_restored, &mutex_thinking, &mutex_saving,
      &mutex_print_message, &mutex_print_debug, &mutex_print_error, &mutex_print_event,
      &mutex_print_log, &mutex_threads, &mutex_thread_modified, &mutex_rsa, &mutex_socket,
      &mutex_id, &mutex_resolve, &mutex_config, &mutex_db, &mutex_fs_locks, &mutex_sophos,
      &mutex_clients, &mutex_mail, &mutex_vss, &mutex_synchronisebackups,
      &mutex_synchroniseclients, &mutex_synchronisesoftwares, &mutex_bmr,
      &mutex_hyperv_snapshots, &mutex_activation_form, &mutex_crontab,
      &mutex_current_total_remote_size,
      &mutex_db_table_hash_and_version_box_and_vask,
      &mutex_db_table_hash_and_version_box_local_only, &mutex_remote_connections_permanent,
      &mutex_remote_connections_temporary, &mutex_nomad_connection, &mutex_shared_memory};
  static_assert(sizeof(table) / sizeof(table[0]) == 42, "42 named mutexes");
  for (pthread_mutex_t* m : table) MutexInit(m, nullptr);
  std::memset(&mutex_unused_slot36, 0, sizeof mutex_unused_slot36);
}

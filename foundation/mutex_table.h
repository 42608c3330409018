// The one table of named process-wide mutexes.
//
// Created by the start-up routine after Resources and Config; never destroyed
// while threads run (its mutexes are never destroyed at all).  Logging does
// nothing until the table exists.  Take a mutex with MutexGuard:
//
//   MutexGuard guard(g_mutexes->mutex_config);
#pragma once

#include <pthread.h>

namespace nurak {

// pthread lock; on failure prints "ERROR: mutex_lock: <text>" to standard
// output (the message log may be what failed) and returns the code.
int MutexLock(pthread_mutex_t* mutex);
int MutexUnlock(pthread_mutex_t* mutex);
void MutexInit(pthread_mutex_t* mutex);

class MutexTable {
 public:
  MutexTable();
  ~MutexTable() = default;
  // In a child made by fork (fork mode threads): every mutex is made anew,
  // since one held by another thread of the parent would never be released
  // in the child.
  void ResetInChild();
  MutexTable(const MutexTable&) = delete;
  MutexTable& operator=(const MutexTable&) = delete;

  pthread_mutex_t mutex_exception;
  pthread_mutex_t mutex_silent;
  pthread_mutex_t mutex_kill;
  pthread_mutex_t mutex_files_to_save;
  pthread_mutex_t mutex_virus_found;
  pthread_mutex_t mutex_system_error;
  pthread_mutex_t mutex_saved;
  pthread_mutex_t mutex_restored;
  pthread_mutex_t mutex_thinking;
  pthread_mutex_t mutex_saving;
  pthread_mutex_t mutex_print_message;
  pthread_mutex_t mutex_print_debug;
  pthread_mutex_t mutex_print_error;
  pthread_mutex_t mutex_print_event;
  pthread_mutex_t mutex_print_log;
  pthread_mutex_t mutex_threads;
  pthread_mutex_t mutex_thread_modified;
  pthread_mutex_t mutex_rsa;
  pthread_mutex_t mutex_socket;
  pthread_mutex_t mutex_id;
  pthread_mutex_t mutex_resolve;
  pthread_mutex_t mutex_config;
  pthread_mutex_t mutex_db;
  pthread_mutex_t mutex_fs_locks;
  pthread_mutex_t mutex_sophos;
  pthread_mutex_t mutex_clients;
  pthread_mutex_t mutex_mail;
  pthread_mutex_t mutex_vss;
  pthread_mutex_t mutex_synchronisebackups;
  pthread_mutex_t mutex_synchroniseclients;
  pthread_mutex_t mutex_synchronisesoftwares;
  pthread_mutex_t mutex_bmr;
  pthread_mutex_t mutex_hyperv_snapshots;
  pthread_mutex_t mutex_activation_form;
  pthread_mutex_t mutex_crontab;
  pthread_mutex_t mutex_current_total_remote_size;
  pthread_mutex_t mutex_unused_slot36;  // never initialised, never used
  pthread_mutex_t mutex_db_table_hash_and_version_box_and_vask;
  pthread_mutex_t mutex_db_table_hash_and_version_box_local_only;
  pthread_mutex_t mutex_remote_connections_permanent;
  pthread_mutex_t mutex_remote_connections_temporary;
  pthread_mutex_t mutex_nomad_connection;
  pthread_mutex_t mutex_shared_memory;
};

// The one instance; null until start-up creates it.
extern MutexTable* g_mutexes;

// Scoped lock on one named mutex.  A failed lock is printed by MutexLock and
// the holder goes on without the lock, as every caller of the table does.
class MutexGuard {
 public:
  explicit MutexGuard(pthread_mutex_t& m) : MutexGuard(&m) {}
  ~MutexGuard() {
    if (locked_) MutexUnlock(m_);
  }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 protected:
  // m null: holds nothing.
  explicit MutexGuard(pthread_mutex_t* m) : m_(m), locked_(m_ != nullptr && MutexLock(m_) == 0) {}

 private:
  pthread_mutex_t* m_;
  bool locked_;
};

// Scoped lock on one named mutex of the table, taken only when the table
// exists (code that also runs before start-up, after shutdown or in tests
// without the table):
//
//   TableLock lock(&MutexTable::mutex_config);
class TableLock : public MutexGuard {
 public:
  explicit TableLock(pthread_mutex_t MutexTable::*member)
      : MutexGuard(g_mutexes != nullptr ? &(g_mutexes->*member) : nullptr) {}
};

}  // namespace nurak

// One function per word of the backup layer.  To wire a word, replace the
// body of its function with the call into backup/ (and include the header
// there); nothing else in the dispatcher needs to change.
#include "agent/backup_words.h"

#include "agent/self_tests.h"
#include "agent/session.h"

#include <cstring>

#include "backup/dedup_send.h"
#include "backup/file_transfer.h"
#include "backup/list_files_to_save.h"
#include "backup/plugins/database_plugin.h"
#include "foundation/resources.h"

namespace {
void Unwired(Session& s) { s.Answer("UNKNOWN_COMMAND"); }
}  // namespace

// ---- benchmarks (bench engineer)
void WordBenchSendFastDedup(Session& s) { Unwired(s); }
void WordBoulegue(Session& s) { Unwired(s); }
void WordBoulegueFast(Session& s) { Unwired(s); }
void WordBenchFastDedup(Session& s) {
  s.Answer("ok_bench_fast_dedup");
  Bench_FastDedup_Client(&s.sock());
}

// ---- database plugin (backup/plugins)
// "db_plugin <directive>": the directive goes to the loaded plugin.
void WordDbPlugin(Session& s) {
  DatabasePlugin* plugin = g_resources != nullptr ? g_resources->database_plugin.load() : nullptr;
  if (plugin == nullptr || !plugin->Check()) {
    Unwired(s);
    return;
  }
  std::optional<std::string> answer = plugin->ExecuteCommand(s.message().c_str() + std::strlen("db_plugin "));
  s.Answer(answer ? *answer : std::string("ERROR_DB_PLUGIN"));
}

// ---- listing (backup/list_files_to_save.h, backup/plugins)
void WordEndOfBackup(Session& s) {
  EndOfBackupCommand(&s.sock(), s.message().c_str() + std::strlen("end_of_backup "));
}
void WordList(Session& s) { ListCommand(&s.sock(), s.message().c_str() + std::strlen("list ")); }
void WordListFilesToSave(Session& s) {
  ListFilesToSaveCommand(&s.sock(), s.message().c_str() + std::strlen("list_files_to_save "));
}

// ---- restore and plain sending (backup/file_transfer.h)
void WordGetFast(Session& s) { SessionGetFast(&s.sock(), s.message().c_str()); }
void WordSendFast(Session& s) { SessionSendFast(&s.sock(), s.message().c_str()); }

// ---- dedup sending (backup/dedup_send.h)
void WordSendFastDedup(Session& s) {
  HandleSendFastDedup(&s.sock(), s.message().c_str(), DecipherDedupSessionKey,
                      SendListWithMultiSendFiles);
}

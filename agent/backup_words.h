// Command words whose work lies in the backup layer (listing, dedup and
// plain sending, restore, database plugin, benchmarks).  Each handler is one
// function here so that the engineer of that layer wires a word by editing
// only its own function.  An unwired word answers "UNKNOWN_COMMAND".
#pragma once

namespace nurak {

class Session;

void WordBenchSendFastDedup(Session& s);  // "bench_send_fast_dedup "
void WordBoulegue(Session& s);            // "boulegue"
void WordBoulegueFast(Session& s);        // "bouleguefast"
void WordBenchFastDedup(Session& s);      // "bench_fast_dedup"
void WordDbPlugin(Session& s);            // "db_plugin "
void WordEndOfBackup(Session& s);         // "end_of_backup "
void WordGetFast(Session& s);             // "get_fast ", "get_fast_2 ", "get_fast_3 "
void WordList(Session& s);                // "list "
void WordListFilesToSave(Session& s);     // "list_files_to_save "
void WordSendFastDedup(Session& s);       // "send_fast_dedup "
void WordSendFast(Session& s);            // "send_fast "

}  // namespace nurak

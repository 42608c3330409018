// Accessors of the process flags held in Resources, each under its own named
// mutex, and the kill code that ends the scheduler loop and the listener.
//
// Kill codes: 0 run, 1 stop, 2 restart the program, 3 start the update
// executable, 4 restart through the init script.  In fork mode the code also
// travels through the kill file (conf/close_client), since a forked child's
// memory is not shared with its parent.
#pragma once

#include <cstdint>

namespace nurak {

// True when threads run as child processes (kernel name "VMkernel").  Set
// once by the start-up routine before any thread starts.
extern bool g_fork_mode;

// One named setter and getter a flag, all made by one macro in flags.cpp;
// they stay written out here so that each flag is found by its name.
void set_silent(unsigned char v);
unsigned char get_silent();
void set_files_to_save(unsigned char v);
unsigned char get_files_to_save();
void set_virus_found(unsigned char v);
unsigned char get_virus_found();
void set_system_error(unsigned char v);
unsigned char get_system_error();
void set_saved(unsigned char v);
unsigned char get_saved();
void set_restored(unsigned char v);
unsigned char get_restored();
void set_erased(unsigned char v);
unsigned char get_erased();
void set_server_unreachable(unsigned char v);
unsigned char get_server_unreachable();

// Busy counter: +1 for true, -1 for false, never below 0.
void set_thinking(bool on);
bool get_thinking();

void set_saving(std::intptr_t v);
std::intptr_t get_saving();

void inc_thread_count();
void dec_thread_count();
int get_thread_count();

// Stores v and returns the previous value; logs "set_clients_modified(%i)".
int set_clients_modified(int v);
int get_clients_modified();

// Stores the code (under mutex_kill, logged "set_kill(%i)"); in fork mode
// also writes it to the kill file.
void set_kill(int code);
// The stored code (1 when Resources does not exist); in fork mode the kill
// file, when present, overrides it (0 when it holds no number).
int get_kill();

// Start-up of the daemon: a kill file left by an earlier run that ended
// without removing it must not stop or restart this one.  Removes it and
// logs the code it held.
void ClearStaleKillFile();

// Runs "uname -s"; the output "VMkernel" switches fork mode on.  Returns
// g_fork_mode.  Called once by the start-up routine before any thread.
bool DetectForkMode();

}  // namespace nurak

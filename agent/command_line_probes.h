// The probe options of the command line (platform, file and text probes),
// one function each, called by the option table of command_line.cpp with
// the whole argc and argv once the argument count fits.
#pragma once

#include <ctime>
#include <string>

namespace nurak {

class Config;

namespace cli {

using OptionBody = void (*)(int argc, char** argv);

void Move(int argc, char** argv);
void CheckBugPthread(int argc, char** argv);
void CheckBugReaddir(int argc, char** argv);
void CheckBugException(int argc, char** argv);
void Disk(int argc, char** argv);
void GetCase(int argc, char** argv);
void CopyFile(int argc, char** argv);
void ThreadCopyFile(int argc, char** argv);
void Free(int argc, char** argv);
void Execute(int argc, char** argv);
void Exec(int argc, char** argv);
void PrintBigInt(int argc, char** argv);
void SizeOf(int argc, char** argv);
void FileInfo(int argc, char** argv);
void Symlink(int argc, char** argv);
void ServerName(int argc, char** argv);
void ServerIp(int argc, char** argv);
void Name(int argc, char** argv);
void Mail(int argc, char** argv);
void Email(int argc, char** argv);
void UnlinkFile(int argc, char** argv);
void HashText(int argc, char** argv);
void HashFile(int argc, char** argv);
void Md5Speed(int argc, char** argv);
void Count(int argc, char** argv);
void Uid(int argc, char** argv);
void ReadFile(int argc, char** argv);
void WildCompare(int argc, char** argv);
void WildStartsWith(int argc, char** argv);
void Time(int argc, char** argv);
void Broadcast(int argc, char** argv);
void ReadBroadcast(int argc, char** argv);
void Storage(int argc, char** argv);
void Detect(int argc, char** argv);
void Fork(int argc, char** argv);
void NextBackup(int argc, char** argv);
void UpdateClients(int argc, char** argv);
void Sophos(int argc, char** argv);
void ThreadSophos(int argc, char** argv);

// What "--nextbackup <set>" prints for the set named (NAME, id or jds
// number) in config at time now; docs/command_line.md gives the forms.
std::string NextBackupText(const Config& config, const std::string& set, std::time_t now);

}  // namespace cli

}  // namespace nurak

#include "agent/command_line_probes.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmp.h>
#include <netinet/in.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include "backup/antivirus.h"
#include "foundation/client.h"
#include "foundation/commands.h"
#include "foundation/config.h"
#include "foundation/config_guard.h"
#include "foundation/files.h"
#include "foundation/flags.h"
#include "foundation/log.h"
#include "foundation/md5.h"
#include "foundation/probes.h"
#include "foundation/resources.h"
#include "foundation/text.h"
#include "foundation/threads.h"
#include "foundation/unique_fd.h"
#include "net/sock.h"
#include "net/socket_error.h"

namespace nurak {

namespace cli {

namespace {

// The arguments from argv[first] on, joined by blanks.
std::string JoinArguments(int argc, char** argv, int first) {
  std::string r;
  for (int i = first; i < argc; ++i) {
    if (i > first) r += ' ';
    r += argv[i];
  }
  return r;
}

double SecondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

void Move(int, char** argv) {
  bool ok = nurak::Move(argv[2], argv[3]);
  std::printf("Move %s -> %s: %s\n", argv[2], argv[3], ok ? "done" : std::strerror(errno));
}

void CheckBugPthread(int, char**) {
  std::thread t([] {
    LogMessage("Thread started, going to list current directory");
    if (nurak::Execute("ls -l") == 0) LogMessage("system call succeeded");
  });
  t.join();
  std::printf("pthread joined successfuly.  No Bug found\n");
}

void CheckBugReaddir(int, char**) {
  // A directory whose name has the longest length a file system allows,
  // inside a private temporary directory of its own.
  char base[] = "/tmp/nurak_readdir_XXXXXX";
  if (mkdtemp(base) == nullptr) {
    std::printf("Could not create a directory under /tmp (%s)\n", std::strerror(errno));
    return;
  }
  std::string name(255, 'r');
  std::string path = std::string(base) + "/" + name;
  if (mkdir(path.c_str(), 0700) != 0) {
    std::printf("Could not create %s (%s)\n", path.c_str(), std::strerror(errno));
    rmdir(base);
    return;
  }
  int found = 0;
  if (DIR* d = opendir(base)) {
    while (struct dirent* e = readdir(d)) {
      if (name == e->d_name) ++found;
    }
    closedir(d);
  }
  std::printf(found == 1 ? "readdir found the long name.  No Bug found\n" : "readdir did not find the long name: Bug found\n");
  rmdir(path.c_str());
  rmdir(base);
}

void CheckBugException(int, char**) {
  std::printf("Before Try\n");
  try {
    std::printf("Throwing exception\n");
    throw std::runtime_error("test");
  } catch (const std::exception&) {
    std::printf("Exception caught.  No Bug found\n");
  }
}

void Disk(int, char**) {
  LogError("Disk is not writable...rebooting in 2000 secs");
  // The mail alert of the configuration sends nothing in this build.
  if (ConfigSnapshot cfg = ConfigView()) cfg->SendAlert("Disk", "Disk is not writable");
}

void GetCase(int, char** argv) {
  std::string path = argv[2];
  std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    std::printf("Dir does not exist (%s)\n", dir.c_str());
    return;
  }
  std::string match;
  while (struct dirent* e = readdir(d)) {
    if (CompareIgnoreCase(std::string_view(e->d_name), std::string_view(leaf)) == 0) {
      match = e->d_name;
      break;
    }
  }
  closedir(d);
  if (match.empty())
    std::printf("%s not found\n", path.c_str());
  else
    std::printf("%s\n", (slash == std::string::npos ? match : dir + match).c_str());
}

void CopyFile(int, char** argv) {
  std::printf("gonna copy\n");
  if (!Copy(argv[2], argv[3])) std::printf("Copy failed (%s)\n", std::strerror(errno));
  std::printf("done\n");
}

void ThreadCopyFile(int, char** argv) {
  CopyJob job;
  job.source = argv[2];
  job.destination = argv[3];
  std::thread t(ThreadCopy, &job);
  std::printf("Waiting for copy to finish\n");
  t.join();
  std::printf(job.ok ? "Copy is finished\n" : "Copy is finished (failed)\n");
}

void Free(int argc, char** argv) {
  std::string dir = argc >= 3 ? argv[2] : (g_resources ? g_resources->root : std::string("/"));
  std::int64_t free_bytes = GetFreeSpace(dir);
  std::int64_t size = GetDiskSize(dir);
  std::printf("Free Space: %s\n", free_bytes < 0 ? "unknown" : FormatSize(static_cast<std::uint64_t>(free_bytes)).c_str());
  std::printf("Disk Size: %s\n", size < 0 ? "unknown" : FormatSize(static_cast<std::uint64_t>(size)).c_str());
}

void Execute(int argc, char** argv) {
  // The operator's own command line, run through the shell on purpose.
  std::string line = JoinArguments(argc, argv, 2);
  std::printf("Execute returns %i\n", nurak::Execute("%s", line.c_str()));
}

void Exec(int argc, char** argv) {
  Command cmd(argc - 2, argv + 2);
  int r = SuperExecute(&cmd);
  if (r != 0) {
    std::printf("Cmd failed (%i / %s)\n", r, cmd.error_text.c_str());
    if (cmd.has_output) std::printf("Cmd returns : %s\n", cmd.output.c_str());
    return;
  }
  std::printf("Cmd returns : %s\n", cmd.output.c_str());
  std::printf("Cmd successful\n");
}

void PrintBigInt(int, char**) {
  mpz_t v;
  mpz_init_set_str(v, "413514123123543", 10);
  char* dec = mpz_get_str(nullptr, 10, v);
  char* hex = mpz_get_str(nullptr, 16, v);
  std::printf("Value is : %s // 413514123123543\n", dec);
  std::printf("Hex value is : %s\n", hex);
  void (*release)(void*, size_t);
  mp_get_memory_functions(nullptr, nullptr, &release);
  release(dec, std::strlen(dec) + 1);
  release(hex, std::strlen(hex) + 1);
  mpz_clear(v);
}

void SizeOf(int, char**) {
  std::printf("Int8 : %u / UInt8 : %u\n", static_cast<unsigned>(sizeof(std::int8_t)), static_cast<unsigned>(sizeof(std::uint8_t)));
  std::printf("Int16 : %u / UInt16 : %u\n", static_cast<unsigned>(sizeof(std::int16_t)), static_cast<unsigned>(sizeof(std::uint16_t)));
  std::printf("Int32 : %u / UInt32 : %u\n", static_cast<unsigned>(sizeof(std::int32_t)), static_cast<unsigned>(sizeof(std::uint32_t)));
  std::printf("Int64 : %u / UInt64 : %u\n", static_cast<unsigned>(sizeof(std::int64_t)), static_cast<unsigned>(sizeof(std::uint64_t)));
}

void FileInfo(int, char** argv) {
  struct stat st;
  if (lstat(argv[2], &st) != 0) {
    std::printf("could not stat %s. %s\n", argv[2], std::strerror(errno));
    return;
  }
  std::printf("%s: size %lli, mode %o, uid %u, gid %u, modified %s\n", argv[2], static_cast<long long>(st.st_size),
              static_cast<unsigned>(st.st_mode), static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid),
              FormatDateTime(st.st_mtime).c_str());
}

void Symlink(int, char** argv) {
  if (symlink(argv[2], argv[3]) != 0)
    std::printf("symlink error %i (%s)\n", errno, std::strerror(errno));
  else
    std::printf("symlink success\n");
}

void ServerName(int, char**) { std::printf("%s\n", ConfigView()->licence.c_str()); }
void ServerIp(int, char**) {
  ConfigSnapshot cfg = ConfigView();
  std::printf("%s %i\n", cfg->server.c_str(), cfg->server_port);
}
void Name(int, char**) { std::printf("%s\n", ConfigView()->name.c_str()); }

void Mail(int, char**) {
  int r = ConfigView()->SendAlert("Test", "Test de l'alerte mail");
  std::printf("Mail alert returns %i (this build sends no mail)\n", r);
}

void Email(int, char** argv) {
  // Recipient, subject and text: the mail alert sends nothing here.
  int r = ConfigView()->SendAlert(argv[3], argv[4]);
  std::printf("Mail alert to %s returns %i (this build sends no mail)\n", argv[2], r);
  std::exit(0);
}

void UnlinkFile(int, char** argv) {
  bool ok = Unlink(argv[2]);
  std::printf("unlink %s: %s\n", argv[2], ok ? "done" : std::strerror(errno));
}

void HashText(int argc, char** argv) {
  std::string text = JoinArguments(argc, argv, 2);
  std::printf("md5(%s) = %s\n", text.c_str(), MD5::HashText(text).c_str());
}

void HashFile(int, char** argv) {
  std::string hex;
  if (!MD5::HashFile(argv[2], &hex)) {
    std::printf("could not open %s for reading. %s\n", argv[2], std::strerror(errno));
    return;
  }
  std::printf("md5(%s) = %s\n", argv[2], hex.c_str());
}

void Md5Speed(int, char** argv) {
  auto t0 = std::chrono::steady_clock::now();
  std::string hex;
  if (!MD5::HashFile(argv[2], &hex)) {
    std::printf("could not open %s for reading. %s\n", argv[2], std::strerror(errno));
    return;
  }
  double s = SecondsSince(t0);
  std::int64_t size = GetFileSize(argv[2]);
  std::printf("md5(%s) = %s\n", argv[2], hex.c_str());
  std::printf("It took: %2.2f sec (%s)\n", s, FormatSpeed(size < 0 ? 0 : static_cast<std::uint64_t>(size), s).c_str());
}

void Count(int, char** argv) {
  int n = GetFileCount(argv[2]);
  if (n < 0)
    std::printf("Dir %s does not exist\n", argv[2]);
  else
    std::printf("%s has %i files\n", argv[2], n);
}

void Uid(int, char**) {
  std::printf("Real uid: %u\n", static_cast<unsigned>(getuid()));
  std::printf("Effective uid: %u\n", static_cast<unsigned>(geteuid()));
  std::printf("Real gid: %u\n", static_cast<unsigned>(getgid()));
  std::printf("Effective gid: %u\n", static_cast<unsigned>(getegid()));
}

void ReadFile(int, char** argv) {
  UniqueFd fd(open(argv[2], O_RDONLY | O_CLOEXEC));
  if (!fd) {
    std::printf("could not open %s for reading. %s\n", argv[2], std::strerror(errno));
    return;
  }
  char buffer[65536];
  long long total = 0;
  for (;;) {
    ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) std::printf("read error on %s. %s\n", argv[2], std::strerror(errno));
      break;
    }
    total += n;
  }
  fd.reset();
  std::printf("read %lli bytes from %s\n", total, argv[2]);
}

void WildCompare(int, char** argv) {
  std::printf("Est-ce que %s correspond a %s? ", argv[2], argv[3]);
  std::printf("%s\n", MatchPathPattern(argv[2], argv[3]) ? "YES" : "NO");
}

void WildStartsWith(int, char** argv) {
  std::printf("Est-ce que %s commence par %s? ", argv[2], argv[3]);
  std::printf("%s\n", PathPatternStartsWith(argv[3], argv[2]) ? "YES" : "NO");
}

void Time(int argc, char** argv) {
  std::time_t t = argc >= 3 ? static_cast<std::time_t>(ToInt64(argv[2])) : GetWallTime();
  std::tm tm{};
  if (!LocalTimeCopy(t, &tm)) {
    std::printf("Time %lli cannot be shown\n", static_cast<long long>(t));
    return;
  }
  std::printf("On etait le %02i/%02i/%i @ %02i:%02i:%02i\n", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour,
              tm.tm_min, tm.tm_sec);
}

void Broadcast(int, char**) {
  Sock sock(AF_INET, SOCK_DGRAM, 0);
  if (!sock.SetBroadcast(true)) return;
  const char text[] = "coucou como va la?";
  int n = sock.SendBroadcast(text, static_cast<int>(sizeof text - 1), 9999);
  std::printf("sent %i bytes\n", n);
}

void ReadBroadcast(int, char**) {
  UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    std::printf("socket failed: %s\n", std::strerror(errno));
    return;
  }
  int on = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(9999);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::printf("bind failed: %s\n", std::strerror(errno));
    return;
  }
  char buffer[10241];
  // Until the operator stops it (or the kill code is set).
  while (get_kill() == 0) {
    ssize_t n = recv(fd.get(), buffer, sizeof buffer - 1, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    buffer[n] = '\0';
    std::printf("read %i bytes: %s\n", static_cast<int>(n), buffer);
  }
}

void Storage(int, char** argv) {
  // The script and the directory are exact arguments: the directory never
  // reaches a shell.
  std::string script = g_resources ? g_resources->storage_script : std::string("scripts/calcul_storage.pl");
  if (!IsRegularFile(script)) {
    std::printf("%s does not exist\n", script.c_str());
    return;
  }
  Command cmd(std::vector<std::string>{script, argv[2]});
  cmd.detached = true;
  int r = SuperExecute(&cmd);
  std::printf(r == 0 ? "%s started\n" : "%s could not be started\n", script.c_str());
}

void Detect(int, char** argv) {
  // Each value is one field of a blank-separated line: a blank or a control
  // character would shift the fields the appliance reads.
  for (int i = 2; i <= 6; ++i) {
    for (const char* c = argv[i]; *c; ++c) {
      if (static_cast<unsigned char>(*c) <= ' ' || *c == 0x7f) {
        std::printf("Argument %i holds a blank or a control character\n", i - 1);
        return;
      }
    }
    if (std::strlen(argv[i]) > 64) {
      std::printf("Argument %i is too long\n", i - 1);
      return;
    }
  }
  LogMessage("Detection de halvik, accrochez vous");
  std::string request = StringPrintf("config %s %s %s %s %s", argv[2], argv[3], argv[4], argv[5], argv[6]);
  Sock udp(AF_INET, SOCK_DGRAM, 0);
  Sock server;
  if (udp.dead() || server.dead() || !udp.SetBroadcast(true) || !server.Bind(9999) || !server.Listen()) {
    std::printf("Could not open the sockets of port 9999\n");
    return;
  }
  // The request again every 10 s until an appliance answers, for 120 s.
  for (int round = 0; round < 12 && get_kill() == 0; ++round) {
    if (udp.SendBroadcast(request.c_str(), static_cast<int>(request.size()), 9999) < 0) {
      SleepSeconds(1);
      continue;
    }
    std::printf("Waiting for connection at port 9999...\n");
    if (!server.IsReadable(10, 0, true)) continue;
    std::unique_ptr<Sock> peer = server.Accept(false);
    if (!peer) continue;
    peer->SetTimeout(10);
    try {
      peer->Receive(0);
      std::string answer(peer->receive_buffer());
      if (answer.size() > 1023) answer.resize(1023);
      std::printf("Answer from %s: %s\n", peer->peer_address_text(), answer.c_str());
    } catch (SocketError& e) {
      e.End();
      std::printf("connection reset\n");
    }
    return;
  }
  std::printf("No appliance answered\n");
}

void Fork(int, char**) {
  // A private segment: a fixed key would let another local user hand us a
  // segment of their own.
  int id = shmget(IPC_PRIVATE, 736, IPC_CREAT | 0600);
  if (id < 0) {
    std::printf("Could not get shared memory segment\n");
    return;
  }
  void* mem = shmat(id, nullptr, 0);
  shmctl(id, IPC_RMID, nullptr);  // gone once both sides detach
  if (mem == reinterpret_cast<void*>(-1)) {
    std::printf("Could not get shared memory segment\n");
    return;
  }
  std::memset(mem, 0, 736);
  std::printf("I will try to fork...\n");
  pid_t pid = fork();
  if (pid == 0) {
    // The child writes the configured port where the parent can read it.
    ConfigSnapshot cfg = ConfigView();
    std::uint32_t port = cfg ? static_cast<std::uint32_t>(cfg->client_port) : 0;
    std::memcpy(mem, &port, sizeof port);
    _exit(0);
  }
  if (pid < 0) {
    std::printf("fork failed: %s\n", std::strerror(errno));
  } else {
    waitpid(pid, nullptr, 0);
    std::uint32_t value = 0;
    std::memcpy(&value, mem, sizeof value);
    std::printf("Config is %u\n", value);
  }
  shmdt(mem);
}

std::string NextBackupText(const Config& config, const std::string& name, std::time_t now) {
  const Client* set = nullptr;
  for (const auto& c : config.clients)
    if (c->name == name || c->id == name || std::to_string(c->jds) == name) {
      set = c.get();
      break;
    }
  if (set == nullptr) return StringPrintf("Unknown backup set: %s\n", name.c_str());
  if ((set->options & 1) == 0) return StringPrintf("%s: no scheduled backup\n", set->name.c_str());
  // The schedule comes with the appliance's lines; the configuration file
  // holds only the date computed from it at its last rewrite.
  std::time_t next = set->schedule.empty() ? static_cast<std::time_t>(set->next_backup)
                                           : GetNextBackupDate(set->schedule, now);
  std::tm tm{};
  if (next <= 0 || !LocalTimeCopy(next, &tm)) {
    if (set->schedule.empty()) return StringPrintf("%s: next backup date unknown\n", set->name.c_str());
    return StringPrintf("%s: the schedule \"%s\" names no time\n", set->name.c_str(), set->schedule.c_str());
  }
  return StringPrintf("Next backup of %s: %02i/%02i/%04i %02i:%02i:%02i (%lld)\n", set->name.c_str(), tm.tm_mday,
                      tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                      static_cast<long long>(next));
}

void NextBackup(int, char** argv) {
  ConfigSnapshot cfg = ConfigView();
  if (!cfg) return;
  std::printf("%s", NextBackupText(*cfg, argv[2], std::time(nullptr)).c_str());
}

void UpdateClients(int, char**) {
  std::time_t start = std::time(nullptr);
  ChangeConfig([](Config& w) {
    for (auto& set : w.clients) UpdateClient(set.get());
  });
  std::printf("It took %li sec\n", static_cast<long>(std::time(nullptr) - start));
}

namespace {

void PrintScan(const char* path, const AntivirusScan& scan) {
  if (!scan.found) {
    std::printf("%s does not exist\n", path);
    return;
  }
  std::printf("%s: %u files scanned, %u threats found\n", path, scan.files, scan.threats);
  if (!scan.engine) std::printf("No antivirus engine in this build: the files were not examined\n");
}

struct SophosJob {
  const char* path;
  AntivirusScan scan;
};

// The thread form: a small stack of which a part is really used before the
// scan, as the engine's own threads would.
void* SophosThread(void* arg) {
  auto* job = static_cast<SophosJob*>(arg);
  constexpr int kUsedKiB = 20, kStackKiB = 240;
  LogMessage("Allocating %ik from our stack of %ik", kUsedKiB, kStackKiB);
  volatile unsigned char block[kUsedKiB * 1024];
  for (std::size_t i = 0; i < sizeof block; ++i) block[i] = static_cast<unsigned char>(i);
  LogMessage("Allocated");
  job->scan = ScanWithAntivirus(job->path);
  return nullptr;
}

}  // namespace

void Sophos(int, char** argv) { PrintScan(argv[2], ScanWithAntivirus(argv[2])); }

void ThreadSophos(int, char** argv) {
  SophosJob job{argv[2], {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Sanitizer builds need room beyond the 240 KiB the probe names.
  std::size_t stack = 240 * 1024;
#if defined(__SANITIZE_ADDRESS__)
  stack *= 8;
#endif
  pthread_attr_setstacksize(&attr, stack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, SophosThread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::printf("Could not start the scan thread (%s)\n", std::strerror(rc));
    return;
  }
  pthread_join(thread, nullptr);
  PrintScan(argv[2], job.scan);
  std::fflush(stdout);
  // The appliance's own server processes, when this machine runs any.
  nurak::Execute("%s", "ps aux | grep ostra_server");
}

}  // namespace cli

}  // namespace nurak

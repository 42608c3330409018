#include "agent/command_line.h"

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "agent/banner.h"
#include "agent/command_line_probes.h"
#include "agent/identification.h"
#include "agent/save_now.h"
#include "agent/self_tests.h"
#include "agent/session.h"
#include "backup/aes_file.h"
#include "backup/plugins/pipe.h"
#include "foundation/commands.h"
#include "foundation/config.h"
#include "foundation/config_guard.h"
#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/md5.h"
#include "foundation/resources.h"
#include "foundation/text.h"
#include "foundation/threads.h"
#include "net/aes_table_cipher.h"
#include "net/handshake.h"
#include "net/appliance_connection.h"
#include "net/key_file.h"
#include "net/listener.h"
#include "net/rsa_key.h"
#include "net/service_settings.h"
#include "net/sock.h"
#include "net/socket_error.h"

#include "threadreg/thread_manager.h"

namespace nurak {

namespace {

// ---- Keys and ciphers.

void Keys(int argc, char** argv) {
  const char* name = argv[2];
  if (!IsPlainPathComponent(name)) {
    std::printf("The key name must be one plain path component\n");
    return;
  }
  std::string key_text = KeyTextFromPassword(argc >= 4 ? argv[3] : DefaultKeysPassword());
  RSAKey pub, priv;
  if (!GenerateKeyPair(&pub, &priv)) {
    std::printf("Could not make a key pair (random source failed)\n");
    return;
  }
  bool ok = WritePubKey(pub, name) && WritePrivKey(priv, name, key_text.c_str());
  priv.Clear();
  std::string pub_path, priv_path;
  GetKeyPathFromName(&pub_path, name, "pub");
  GetKeyPathFromName(&priv_path, name, "priv");
  if (ok)
    std::printf("Keys of %s written: %s and %s\n", name, pub_path.c_str(), priv_path.c_str());
  else
    std::printf("Could not write the keys of %s\n", name);
}

// True when a random number survives E(D(x)) with the pair.
bool PairWorks(const RSAKey& pub, const RSAKey& priv) {
  unsigned char bytes[8];
  if (!GetRandomBytes(bytes, sizeof bytes)) return false;
  std::string x = ToHex(bytes, sizeof bytes);
  x[0] = '1';  // never zero, always below a 1024-bit modulus
  std::string y = x;
  if (!RSACrypt(&y, priv) || y == x) return false;
  if (!RSACrypt(&y, pub)) return false;
  return y == x;
}

void PasswordKeys(int argc, char** argv) {
  for (int i = 2; i < argc; ++i) {
    RSAKey pub, priv;
    GeneratePasswordKey(&pub, &priv, argv[i]);
    std::printf("Name %s\n", argv[i]);
    std::printf("Public exponent: %s\n", pub.GetExponent().c_str());
    std::printf("Modulus: %s\n", pub.GetModulo().c_str());
    std::printf("%s\n", PairWorks(pub, priv) ? "ALL GOOD" : "PAS BON");
    priv.Clear();
  }
}

void Challenge(int, char**) {
  const ConfigSnapshot cfg = ConfigView();
  const char* own = cfg ? cfg->name.c_str() : "anonymous";
  const char* peer = "challenge-test";
  handshake::Keys server, client;
  handshake::DeriveKeys(peer, own, &server);
  handshake::DeriveKeys(own, peer, &client);
  // As the server side of the handshake does: draw again while a number
  // cannot be carried by both key orders.
  std::uint32_t x = 0;
  std::string c, x_hex, response, v;
  bool drawn = false;
  for (int attempt = 0; attempt < handshake::kChallengeAttempts && !drawn; ++attempt) {
    x = handshake::DrawChallenge();
    drawn = x != 0 && handshake::MakeChallenge(x, server, &c);
  }
  bool ok = drawn && handshake::RecoverChallenge(c, client, &x_hex) &&
            handshake::MakeResponse(x_hex, client, &response) && handshake::CheckResponse(response, x, server, &v);
  std::printf("Challenge %u between %s and %s: %s\n", x, own, peer, ok ? "ALL GOOD" : "PAS BON");
}

void Priv(int, char**) {
  RSAKey pub, priv;
  if (!ReadPubKey(&pub, nullptr) || !ReadPrivKey(&priv, nullptr, nullptr)) {
    std::printf("The agent's own key files could not be read\n");
    std::printf("PAS BON\n");
    return;
  }
  bool ok = PairWorks(pub, priv);
  priv.Clear();
  std::printf("%s\n", ok ? "ALL GOOD" : "PAS BON");
}

// The key of "--crypt" and "--decrypt": the argument, else the setting.
// Never printed or logged.
bool CryptKey(int argc, char** argv, std::string* key) {
  *key = argc >= 4 ? argv[3] : DefaultCryptKey();
  if (IsValidAesKey(key->c_str(), false)) return true;
  std::printf("The key must be 32 hexadecimal digits\n");
  return false;
}

void Crypt(int argc, char** argv) {
  std::string key;
  if (!CryptKey(argc, argv, &key)) return;
  std::string path = argv[2];
  if (!IsRegularFile(path)) {
    std::printf("%s is not a regular file\n", argv[2]);
    return;
  }
  if (CryptAES(path, key.c_str(), false, true))
    std::printf("%s enciphered into %s\n", argv[2], path.c_str());
  else
    std::printf("Could not encipher %s\n", argv[2]);
}

void Decrypt(int argc, char** argv) {
  std::string key;
  if (!CryptKey(argc, argv, &key)) return;
  std::string path = argv[2];
  std::string out = EndsWith(path, ".aes") ? path.substr(0, path.size() - 4) : path + ".dec";
  // Deciphering never replaces a file that is already there.
  if (FileExists(out)) {
    std::printf("%s already exists, not replaced\n", out.c_str());
    return;
  }
  if (DecryptAES(path.c_str(), out.c_str(), key.c_str(), false))
    std::printf("%s deciphered into %s\n", argv[2], out.c_str());
  else
    std::printf("Could not decipher %s\n", argv[2]);
}

// ---- Files.

void ZipFile(int, char** argv) {
  auto t0 = std::chrono::steady_clock::now();
  std::string path = argv[2];
  if (!Zip(path, true)) std::printf("Could not compress %s\n", argv[2]);
  std::printf("It took: %2.2f sec\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

void UnzipFile(int, char** argv) {
  auto t0 = std::chrono::steady_clock::now();
  std::string path = argv[2];
  if (!Unzip(path, true)) std::printf("Could not decompress %s\n", argv[2]);
  std::printf("It took: %2.2f sec\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

void Convert(int, char** argv) { std::printf("%s\n", ToNeutralPath(argv[2]).c_str()); }
void Unconvert(int, char** argv) { std::printf("%s\n", ToLocalPath(argv[2]).c_str()); }

void ReadAesKey(int argc, char** argv) {
  // Tells whether the key file reads; the key itself is never shown.
  std::string key;
  std::string password;
  if (argc >= 4) password = KeyTextFromPassword(argv[3]);
  bool ok = ReadPrivateKey(argv[2], &key, argc >= 4 ? password.c_str() : nullptr);
  std::fill(key.begin(), key.end(), '\0');
  std::printf(ok ? "The AES key of %s reads correctly\n" : "The AES key of %s could not be read\n", argv[2]);
}

// ---- The agent and its appliance.

// A port given on the command line: 1 to 65535 in decimal, else -1 (said).
int PortArgument(const char* text) {
  int port = IsNumeric(text) && std::strlen(text) <= 5 ? ToInt(text) : 0;
  if (port >= 1 && port <= 65535) return port;
  std::printf("Bad port number: %s\n", text);
  return -1;
}

void Version(int, char**) { std::printf("%s\n", g_resources->version_text.c_str()); }
void Options(int, char**) { PrintCompileOptions(); }

void RewriteConfig(int, char**) {
  Config config;
  bool read = config.ReadConfig();
  bool written = read && config.WriteConfig();
  std::printf(written ? "Configuration rewritten\n" : "The configuration could not be read and written back\n");
}

void Update(int, char** argv) {
  if (SelfUpdate(argv[2], argv[3])) std::exit(0);
}

void UpdateLogs(int, char**) { RotateLogs(); }

// The registry's reader: its file of Resources, or the one given.
void Stats(int argc, char** argv) { std::printf("%s", StatsText(argc >= 3 ? argv[2] : std::string()).c_str()); }
void StatsTodo(int, char**) { std::printf("%s", StatsTodoText().c_str()); }

void Open(int argc, char** argv) {
  int port = argc >= 4 ? PortArgument(argv[3]) : ConfigView()->server_port;
  if (port < 0) return;
  LogMessage("trying to open a connection");
  std::unique_ptr<Sock> sock = OpenConnection(argv[2], port, 1, false, 0, 0, false);
  if (!sock) {
    std::printf("Could not open a connection to %s:%i\n", argv[2], port);
    return;
  }
  std::printf("Connected to %s:%i\n", argv[2], port);
  SockConsole(sock.get());
}

void Identify(int, char**) { std::printf("IdentifyWithServer returns %i\n", IdentifyWithServer(false)); }

void Associate(int, char** argv) {
  if (std::strlen(argv[2]) != 24) {
    std::printf("The code must be 24 characters long\n");
    return;
  }
  std::unique_ptr<Sock> sock = OpenConnection("127.0.0.1", ConfigView()->local_port, 1, false, 0, 0, false);
  if (!sock) {
    std::printf("Could not reach the agent's listener\n");
    return;
  }
  try {
    std::string word = std::string("config client associate ") + argv[2];
    sock->Write(word.c_str(), static_cast<int>(word.size()), 0, true);
    sock->Read();
    std::printf("%s\n", sock->receive_buffer());
    sock->CloseConnection();
  } catch (SocketError& e) {
    e.End();
    std::printf("Connection lost (%s)\n", e.text());
  }
}

void Listen(int argc, char** argv) {
  SetSessionBody(ReceiveMessages);
  int port = argc >= 3 ? PortArgument(argv[2]) : ConfigView()->local_port;
  if (port < 0) return;
  ListenToPort(&port);
}

void Save(int, char** argv) { SaveThis(argv[2]); }

// ---- Pipes.

void PipeConnect(int, char** argv) {
  Pipe pipe(argv[2], 0);
  std::printf(pipe.Connect(10, nullptr) == 0 ? "Connected\n" : "Connection failed\n");
}

void PipeListen(int, char** argv) {
  Pipe pipe(argv[2], 0);
  if (!pipe.Bind() || pipe.Listen() != 1) {
    std::printf("Could not listen on %s\n", argv[2]);
    return;
  }
  std::printf("Listened...\n");
  pollfd p{pipe.descriptor(), POLLIN, 0};
  if (poll(&p, 1, 10000) <= 0) {
    std::printf("No connection within 10 s\n");
    return;
  }
  std::unique_ptr<Pipe> peer = pipe.Accept();
  std::printf(peer ? "Accepted\n" : "Accept failed\n");
}

// ---- Self-tests.

void RunBench(int, char**) { Bench(); }
void RunBenchMurmur(int, char**) { Bench_MurmurHash3(); }
void RunBenchLz4(int, char**) { Bench_Lz4(); }

// Options of the list whose work lies in parts this build does not hold.
void NotAvailable(int, char** argv) { std::printf("%s: not available in this build\n", argv[1]); }

struct Option {
  const char* name;
  int min_argc;
  int max_argc;  // -1: no upper bound
  cli::OptionBody run;
};

constexpr int kAny = -1;

// In the order of the tests; the first entry whose name matches and whose
// count fits runs.
const Option kOptions[] = {
    {"--version", 2, kAny, Version},
    {"-v", 2, kAny, Version},
    {"--detect", 7, kAny, cli::Detect},
    {"--move", 4, 4, cli::Move},
    {"--make-case-insensitive", 3, 3, NotAvailable},
    {"--verify-dirfile", 3, 3, NotAvailable},
    {"--nextbackup", 3, 3, cli::NextBackup},
    {"--associate", 3, 3, Associate},
    {"--convert", 3, 3, Convert},
    {"--unconvert", 3, 3, Unconvert},
    {"--check-bug-pthread", 2, kAny, cli::CheckBugPthread},
    {"--check-bug-readdir", 2, kAny, cli::CheckBugReaddir},
    {"--check-bug-exception", 2, kAny, cli::CheckBugException},
    {"--disk", 2, kAny, cli::Disk},
    {"--getcase", 3, 3, cli::GetCase},
    {"--copy", 4, 4, cli::CopyFile},
    {"--thread_copy", 4, 4, cli::ThreadCopyFile},
    {"--hash-file", 3, 3, cli::HashFile},
    {"--make-diff", 5, kAny, NotAvailable},
    {"--patch-file", 5, kAny, NotAvailable},
    {"--free", 2, 3, cli::Free},
    {"--execute", 3, kAny, cli::Execute},
    {"--exec", 3, kAny, cli::Exec},
    {"--check", 3, kAny, NotAvailable},
    {"--print-bigint", 2, kAny, cli::PrintBigInt},
    {"--sizeof", 2, kAny, cli::SizeOf},
    {"--storage", 3, 3, cli::Storage},
    {"--finfo", 3, 3, cli::FileInfo},
    {"--update_clients", 2, kAny, cli::UpdateClients},
    {"--symlink", 4, 4, cli::Symlink},
    {"--server_name", 2, kAny, cli::ServerName},
    {"--server_ip", 2, kAny, cli::ServerIp},
    {"--name", 2, kAny, cli::Name},
    {"--client", 4, 4, NotAvailable},
    {"--email", 5, 5, cli::Email},
    {"--mail", 2, kAny, cli::Mail},
    {"--mail2", 2, kAny, cli::Mail},
    {"--sendmail", 2, kAny, cli::Mail},
    {"--unlink", 3, 3, cli::UnlinkFile},
    {"--check_file_corruption", 3, 3, NotAvailable},
    {"--diff", 5, 5, NotAvailable},
    {"--hash", 3, kAny, cli::HashText},
    {"--count", 3, 3, cli::Count},
    {"--read-aes-key", 3, 4, ReadAesKey},
    {"--uid", 2, kAny, cli::Uid},
    {"--read", 3, 3, cli::ReadFile},
    {"--deepwildcompare", 4, 4, cli::WildCompare},
    {"--wildcompare", 4, 4, cli::WildCompare},
    {"--wildstartswith", 4, 4, cli::WildStartsWith},
    {"--time", 2, 3, cli::Time},
    {"--config", 2, kAny, NotAvailable},
    {"--identify", 2, kAny, Identify},
    {"--read_broadcast", 2, kAny, cli::ReadBroadcast},
    {"--broadcast", 2, kAny, cli::Broadcast},
    {"--md5", 3, kAny, cli::HashText},
    {"--md5sum", 3, 3, cli::HashFile},
    {"--md5speed", 3, 3, cli::Md5Speed},
    {"--priv", 2, kAny, Priv},
    {"--bench", 2, kAny, RunBench},
    {"--bench_murmurhash3", 2, kAny, RunBenchMurmur},
    {"--bench_lz4", 2, kAny, RunBenchLz4},
    {"--zip", 3, 3, ZipFile},
    {"-z", 3, 3, ZipFile},
    {"--unzip", 3, 3, UnzipFile},
    {"-u", 3, 3, UnzipFile},
    {"--sophos", 3, 3, cli::Sophos},
    {"--thread-sophos", 3, 3, cli::ThreadSophos},
    {"--stats", 2, 3, Stats},
    {"--stats-todo", 2, kAny, StatsTodo},
    {"--update", 4, 4, Update},
    {"--update_logs", 2, kAny, UpdateLogs},
    {"-o", 3, 4, Open},
    {"--open", 3, 4, Open},
    {"--pipe-connect", 3, 3, PipeConnect},
    {"--pipe-listen", 3, 3, PipeListen},
    {"--fork", 2, kAny, cli::Fork},
    {"--continuous", 3, kAny, NotAvailable},
    {"--challenge", 2, kAny, Challenge},
    {"-l", 2, 3, Listen},
    {"--listen", 2, 3, Listen},
    {"--password-keys", 3, kAny, PasswordKeys},
    {"--keys", 3, 4, Keys},
    {"-c", 3, 4, Crypt},
    {"--crypt", 3, 4, Crypt},
    {"-d", 3, 4, Decrypt},
    {"--decrypt", 3, 4, Decrypt},
    {"--fix-agent", 3, kAny, NotAvailable},
    {"--get", 3, kAny, NotAvailable},
    {"--getfast", 3, kAny, NotAvailable},
    {"--ack_bug", 3, kAny, NotAvailable},
    {"--send", 3, kAny, NotAvailable},
    {"--sendfast", 3, kAny, NotAvailable},
    {"--options", 2, kAny, Options},
    {"-r", 2, kAny, RewriteConfig},
    {"-s", 3, 3, Save},
    {"--save", 3, 3, Save},
};

}  // namespace

std::string DefaultCryptKey() {
  std::string v = g_resources ? GetServiceSetting("crypt_key") : std::string();
  return v.empty() ? std::string(kDefaultCryptKeyText) : v;
}

std::string DefaultKeysPassword() {
  std::string v = g_resources ? GetServiceSetting("keys_password") : std::string();
  return v.empty() ? std::string(kDefaultKeysPassword) : v;
}

std::string KeyTextFromPassword(const std::string& password) {
  if (IsValidAesKey(password.c_str(), false)) return password;
  return MD5::HashText(password);
}

std::string UpdateHandOffText(const std::string& installed, const std::string& downloaded) {
  return StringPrintf("--update \"%s\" \"%s\"", installed.c_str(), downloaded.c_str());
}

bool SelfUpdate(const std::string& installed, const std::string& downloaded, const UpdateOptions& options) {
  bool copied = false;
  for (int i = 0; i < options.tries; ++i) {
    if (Copy(downloaded, installed)) {
      copied = true;
      break;
    }
    LogMessage("Copy update FAILED...");
    SleepSeconds(options.wait_seconds);
  }
  if (!copied) return false;
  Command cmd(std::vector<std::string>{installed});
  cmd.detached = true;
  return SuperExecute(&cmd) == 0;
}

void PrintUsage() {
  std::printf("Usage: nurak [OPTIONS]\n");
  std::printf("  %s,  %s\t\t%s\n", "-v", "--version", "Displays the version number");
  std::printf("  %s,  %s\t\t%s\n", "-s", "--save <BACKUP SET>", "Saves the clients Files");
  std::printf("  %s   %s\t\t%s\n", "  ", "--help", "Displays this help");
  std::printf("  %s   %s\t\t%s\n", "  ", "--options", "Prints Compile Options");
}

void HandleCommandLine(int argc, char** argv) {
  if (argc < 2 || argv == nullptr || argv[1] == nullptr) {
    PrintUsage();
    return;
  }
  for (const Option& o : kOptions) {
    if (std::strcmp(argv[1], o.name) != 0) continue;
    if (argc < o.min_argc || (o.max_argc != kAny && argc > o.max_argc)) continue;
    o.run(argc, argv);
    return;
  }
  PrintUsage();
}

}  // namespace nurak

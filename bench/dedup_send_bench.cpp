// Throughput of the dedup data path.
//
//   BM_MurmurHash3            bloc hashing, bytes/s
//   BM_KnownHashListParse/N   parsing and inserting a known-hash list of N
//                             hashes (items/s stays flat as N grows: linear)
//   BM_KnownHashLookup        one lookup in a set of a million hashes
//   BM_DedupSend/flags        MultiSendFileDedup of a generated corpus (half
//                             random, half repetitive text; 1 GiB by default,
//                             NURAK_BENCH_CORPUS_MB to change) into a sink
//                             process on loopback that reads every fast
//                             packet and sends its footer; file data bytes/s
//   BM_DedupResendAllKnown    the same corpus again with every hash known
//                             (headers only), from the page cache
//
// The sink runs in a child process, so the peak resident size printed at
// the end ("peak memory") is the sending side's alone.  The corpus lives in
// NURAK_BENCH_DIR (default $TMPDIR/nurak-dedup-corpus) and is made once.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backup/dedup_params.h"
#include "backup/dedup_send.h"
#include "backup/known_hash_set.h"
#include "backup/murmur_hash3.h"
#include "net/sock.h"

namespace nurak {

namespace {

constexpr const char* kKey = "000102030405060708090A0B0C0D0E0F";
constexpr std::size_t kFileSize = 64u << 20;

std::string CorpusDir() {
  if (const char* d = std::getenv("NURAK_BENCH_DIR")) return d;
  const char* t = std::getenv("TMPDIR");
  return std::string(t && *t ? t : "/tmp") + "/nurak-dedup-corpus";
}

std::size_t CorpusBytes() {
  const char* mb = std::getenv("NURAK_BENCH_CORPUS_MB");
  std::size_t n = mb ? std::strtoull(mb, nullptr, 10) : 1024;
  if (n < 64) n = 64;
  return n << 20;
}

// Fast deterministic filler: xorshift for the random half, rotating log
// lines for the text half.
void FillRandom(char* p, std::size_t n, std::uint64_t& s) {
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    std::memcpy(p + i, &s, 8);
  }
}

void FillText(char* p, std::size_t n, std::uint64_t& line) {
  std::size_t at = 0;
  while (at < n) {
    char l[128];
    int k = std::snprintf(l, sizeof l, "2026-12-31 09:%02u:%02u worker %u processed request %u status ok\n",
                          static_cast<unsigned>(line / 60 % 60), static_cast<unsigned>(line % 60),
                          static_cast<unsigned>(line % 7), static_cast<unsigned>(line % 1000));
    std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(k), n - at);
    std::memcpy(p + at, l, take);
    at += take;
    ++line;
  }
}

const std::vector<std::string>& Corpus() {
  static std::vector<std::string> files = [] {
    std::string dir = CorpusDir();
    mkdir(dir.c_str(), 0755);
    std::size_t count = CorpusBytes() / kFileSize;
    std::vector<std::string> out;
    std::vector<char> buf(1 << 20);
    std::uint64_t seed = 0x9E3779B97F4A7C15ULL, line = 0;
    for (std::size_t i = 0; i < count; ++i) {
      bool random = i % 2 == 0;
      std::string path = dir + "/" + (random ? "random" : "text") + std::to_string(i);
      struct stat st;
      if (stat(path.c_str(), &st) != 0 || static_cast<std::size_t>(st.st_size) != kFileSize) {
        int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        for (std::size_t done = 0; fd >= 0 && done < kFileSize; done += buf.size()) {
          if (random) {
            FillRandom(buf.data(), buf.size(), seed);
          } else {
            FillText(buf.data(), buf.size(), line);
          }
          if (write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) break;
        }
        if (fd >= 0) close(fd);
      }
      out.push_back(path);
    }
    return out;
  }();
  return files;
}

// The sink: a child process that reads framed packets (footers sent back by
// Sock::Read) until "END", then answers "ACK"; "QUIT" ends it.
struct Sink {
  std::unique_ptr<Sock> conn;
  pid_t child = -1;

  Sink() {
    Sock listener;
    listener.Bind("127.0.0.1", 0);
    listener.Listen();
    int port = listener.LocalPort();
    child = fork();
    if (child == 0) {
      Sock s;
      if (!s.Connect("127.0.0.1", port, true, 5, 0)) _exit(1);
      try {
        for (;;) {
          int n = s.Read();
          const char* b = s.receive_buffer();
          if (n == 3 && std::memcmp(b, "END", 3) == 0) s.Write("ACK");
          if (n == 4 && std::memcmp(b, "QUIT", 4) == 0) break;
        }
      } catch (const SocketError&) {
      }
      _exit(0);
    }
    conn = listener.Accept(false);
  }
  ~Sink() {
    if (conn) conn->Write("QUIT");
    conn.reset();
    if (child > 0) waitpid(child, nullptr, 0);
  }
  void Finish() {
    conn->FastSend();
    conn->Write("END");
    conn->Read();
  }
};

Sink& TheSink() {
  static Sink sink;
  return sink;
}

// VmHWM of this process; main resets it once the corpus exists, so it is
// the peak of the sending side during the sends.
double PeakResidentMiB() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  double kb = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %lf kB", &kb) == 1) break;
  }
  std::fclose(f);
  return kb / 1024.0;
}

std::size_t SendCorpus(ParamBuffersDedup& params) {
  Sink& sink = TheSink();
  std::size_t bytes = 0;
  for (const std::string& f : Corpus()) {
    MultiSendFileDedup(sink.conn.get(), f.c_str(), &params);
    bytes += kFileSize;
  }
  sink.Finish();
  return bytes;
}

void BM_DedupSend(benchmark::State& state) {
  Corpus();
  std::size_t bytes = 0;
  for (auto _ : state) {
    ParamBuffersDedup params(65536, CLIENT_OUTPUT_FLAG(static_cast<std::uint32_t>(state.range(0))), kKey);
    bytes += SendCorpus(params);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_DedupSend)->ArgName("flags")->Arg(0)->Arg(0x10)->Arg(0x20)->Arg(0x30)
    ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DedupResendAllKnown(benchmark::State& state) {
  ParamBuffersDedup params(65536, CLIENT_OUTPUT_FLAG(0x30), kKey);
  SendCorpus(params);  // learns every hash (and warms the page cache)
  std::size_t bytes = 0;
  for (auto _ : state) bytes += SendCorpus(params);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["known_hashes"] = static_cast<double>(params.KnownHashCount());
  state.counters["peak_MiB"] = PeakResidentMiB();
}
BENCHMARK(BM_DedupResendAllKnown)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_MurmurHash3(benchmark::State& state) {
  std::vector<char> bloc(static_cast<std::size_t>(state.range(0)), 'x');
  std::uint64_t s = 1;
  FillRandom(bloc.data(), bloc.size(), s);
  for (auto _ : state) {
    benchmark::DoNotOptimize(MurmurHashBloc(bloc.data(), static_cast<std::uint32_t>(bloc.size())));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MurmurHash3)->Arg(65536)->Arg(4 << 20);

std::string HashList(std::size_t n) {
  std::string text;
  text.reserve(n * 32);
  std::uint64_t s = 7;
  for (std::size_t i = 0; i < n; ++i) {
    char t[33];
    HASH_ARRAY_UINT32 h;
    FillRandom(reinterpret_cast<char*>(h.words), 16, s);
    CreateStringHashFromArrayUInt32(h, t);
    text.append(t, 32);
  }
  return text;
}

void BM_KnownHashListParse(benchmark::State& state) {
  std::string text = HashList(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    ParamBuffersDedup params(0, CLIENT_OUTPUT_FLAG(0), nullptr);
    ForEachKnownHashUnit(text.data(), text.size(),
                         [&](const HASH_ARRAY_UINT32& h) { params.InsertKnownHashBinary(&h); });
    benchmark::DoNotOptimize(params.KnownHashCount());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_KnownHashListParse)->Arg(100000)->Arg(1000000)->Arg(4000000)->Unit(benchmark::kMillisecond);

void BM_KnownHashLookup(benchmark::State& state) {
  KnownHashSet set;
  std::uint64_t s = 11;
  std::vector<HASH_ARRAY_UINT32> keys(1000000);
  for (auto& k : keys) {
    FillRandom(reinterpret_cast<char*>(k.words), 16, s);
    set.Insert(k);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(set.Contains(keys[i]));
    i = (i + 7919) % keys.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_KnownHashLookup);

}  // namespace

// No mutex table: the agent's logs stay silent, so only figures are printed.

}  // namespace nurak

using namespace nurak;

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Corpus();
  TheSink();  // forked before any benchmark thread exists
  // Resets VmHWM: the peak printed is that of the sends (clear_refs 5).
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
  benchmark::RunSpecifiedBenchmarks();
  std::fprintf(stderr, "peak memory of the sending side after the benchmarks that ran: %.1f MiB\n",
               PeakResidentMiB());
  benchmark::Shutdown();
  return 0;
}

// Throughput of the connection's fast buffers and framed packets over
// loopback: a writer thread queues records with Sock::FastWrite, the
// benchmark thread takes them out with Sock::FastRead.  Prints bytes/s.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/aes_table_cipher.h"
#include "net/sock.h"

namespace nurak {

namespace {

constexpr const char* kKey = "000102030405060708090a0b0c0d0e0f";

struct Loopback {
  Sock listener;
  Sock client;
  std::unique_ptr<Sock> server;
  explicit Loopback(bool cipher) {
    listener.Bind("127.0.0.1", 0);
    listener.Listen();
    client.Connect("127.0.0.1", listener.LocalPort(), true, 5, 0);
    server = listener.Accept(false);
    if (cipher) {
      client.SetCipher(std::make_unique<AesTableCipher>(kKey));
      server->SetCipher(std::make_unique<AesTableCipher>(kKey));
    }
  }
};

// Args: record size, session cipher (0/1).  64 MiB of records per iteration.
void BM_FastPackets(benchmark::State& state) {
  const int record = static_cast<int>(state.range(0));
  Loopback link(state.range(1) != 0);
  if (!link.server) {
    state.SkipWithError("no loopback connection");
    return;
  }
  const std::vector<char> data(static_cast<std::size_t>(record), 'x');
  const long long per_iteration = 64LL << 20;
  for (auto _ : state) {
    std::thread writer([&] {
      for (long long sent = 0; sent < per_iteration; sent += record)
        link.client.FastWrite(1, data.data(), record, sent);
      link.client.FastWrite(2147483647, nullptr, 0, 0);
      link.client.FastSend();
    });
    char* payload = nullptr;
    int length = 0;
    std::int64_t value = 0;
    while (link.server->FastRead(&payload, &length, &value) != 2147483647) {
      benchmark::DoNotOptimize(payload);
    }
    writer.join();
  }
  state.SetBytesProcessed(state.iterations() * per_iteration);
}
BENCHMARK(BM_FastPackets)
    ->Args({4096, 0})
    ->Args({65536, 0})
    ->Args({1 << 20, 0})
    ->Args({65536, 1})
    ->UseRealTime();

// Args: body size, enciphered body (0/1).  One framed packet per iteration.
void BM_FramedPackets(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const bool encipher = state.range(1) != 0;
  Loopback link(true);
  if (!link.server) {
    state.SkipWithError("no loopback connection");
    return;
  }
  const std::string body(static_cast<std::size_t>(size), 'y');
  for (auto _ : state) {
    std::thread writer([&] { link.client.Write(body.data(), size, 0, encipher); });
    benchmark::DoNotOptimize(link.server->Read());
    writer.join();
  }
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_FramedPackets)->Args({4194304, 0})->Args({4194304, 1})->UseRealTime();

}  // namespace

}  // namespace nurak

using namespace nurak;

BENCHMARK_MAIN();

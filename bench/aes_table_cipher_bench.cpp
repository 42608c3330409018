// Throughput of the AES table cipher in ECB over buffers of the sizes the
// agent uses (a dedup bloc, a fast packet), enciphering and deciphering in
// place, printed as bytes per second.
#include <benchmark/benchmark.h>

#include <vector>

#include "net/aes_table_cipher.h"

namespace {

void BM_AesTableEncrypt(benchmark::State& state) {
  AesTableCipher cipher("000102030405060708090a0b0c0d0e0f");
  std::vector<unsigned char> buf(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    cipher.Encrypt(buf.data(), buf.size());
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_AesTableDecrypt(benchmark::State& state) {
  AesTableCipher cipher("000102030405060708090a0b0c0d0e0f");
  std::vector<unsigned char> buf(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    cipher.Decrypt(buf.data(), buf.size());
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_AesTableKeySchedule(benchmark::State& state) {
  unsigned char key[32] = {1, 2, 3, 4};
  AesTableCipher cipher;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cipher.SetKey(key, static_cast<int>(state.range(0))));
  }
}

BENCHMARK(BM_AesTableEncrypt)->Arg(16)->Arg(64 << 10)->Arg(4 << 20);
BENCHMARK(BM_AesTableDecrypt)->Arg(16)->Arg(64 << 10)->Arg(4 << 20);
BENCHMARK(BM_AesTableKeySchedule)->Arg(128)->Arg(256);

}  // namespace

BENCHMARK_MAIN();

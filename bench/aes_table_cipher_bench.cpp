// Throughput of the AES cipher in ECB over buffers of the sizes the agent
// uses (a frame header, a dedup bloc, the largest frame body), enciphering
// and deciphering in place, on the tables and on the processor's AES
// instructions, printed as bytes per second.  The path is the first
// argument (tables / hardware), the buffer size the second.
#include <benchmark/benchmark.h>

#include <vector>

#include "net/aes_table_cipher.h"

namespace nurak {

namespace {

constexpr int kTables = 0;
constexpr int kHardware = 1;

// Selects the path of the run; false (with the run marked skipped) when
// the processor lacks the instructions.
bool ChoosePath(benchmark::State& state) {
  bool hardware = state.range(0) == kHardware;
  if (hardware && !AesTableCipher::HardwareAvailable()) {
    state.SkipWithError("no AES instructions on this processor");
    return false;
  }
  AesTableCipher::ForceTables(!hardware);
  if (AesTableCipher::UsingHardware() != hardware) {
    state.SkipWithError("NURAK_AES_TABLE selects the tables");
    return false;
  }
  state.SetLabel(hardware ? "hardware" : "tables");
  return true;
}

template <bool Decrypt, int Bits>
void BM_Aes(benchmark::State& state) {
  if (!ChoosePath(state)) return;
  unsigned char key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i);
  AesTableCipher cipher;
  cipher.SetKey(key, Bits);
  std::vector<unsigned char> buf(static_cast<std::size_t>(state.range(1)), 0x5a);
  for (auto _ : state) {
    if (Decrypt)
      cipher.Decrypt(buf.data(), buf.size());
    else
      cipher.Encrypt(buf.data(), buf.size());
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
  AesTableCipher::ForceTables(false);
}

void BM_AesEncrypt(benchmark::State& state) { BM_Aes<false, 128>(state); }
void BM_AesDecrypt(benchmark::State& state) { BM_Aes<true, 128>(state); }
// 256-bit keys: 14 rounds instead of 10.
void BM_AesEncrypt256(benchmark::State& state) { BM_Aes<false, 256>(state); }

void BM_AesKeySchedule(benchmark::State& state) {
  unsigned char key[32] = {1, 2, 3, 4};
  AesTableCipher cipher;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cipher.SetKey(key, static_cast<int>(state.range(0))));
  }
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"hw", "bytes"});
  for (int path : {kTables, kHardware})
    for (int size : {16, 32, 64 << 10, 4 << 20}) b->Args({path, size});
}

BENCHMARK(BM_AesEncrypt)->Apply(Sizes);
BENCHMARK(BM_AesDecrypt)->Apply(Sizes);
BENCHMARK(BM_AesEncrypt256)->ArgNames({"hw", "bytes"})->Args({kTables, 4 << 20})->Args({kHardware, 4 << 20});
BENCHMARK(BM_AesKeySchedule)->Arg(128)->Arg(256);

}  // namespace

}  // namespace nurak

using namespace nurak;

BENCHMARK_MAIN();

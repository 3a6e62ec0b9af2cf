// Chain signing cost: a DstFile logger with and without the HMAC chain,
// lines of about 200 bytes shaped like the installer's, counted end to end
// (until Close has drained the queue), with a queue and with the default
// hand-off; and the MAC of one line with the key schedule reused against one
// rebuilt per line.
#include <benchmark/benchmark.h>
#include <openssl/hmac.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/loglib/benchlog.h"
#include "libs/loglib/chainmac.h"
#include "libs/loglib/options.h"

namespace {

constexpr int kLines = 200000;

void endToEnd(benchmark::State& state, bool chained) {
  for (auto _ : state) {
    std::string dir = bench::scratchDir();
    std::vector<pd::loglib::LoggerOption> signing;
    if (chained) signing.push_back(pd::loglib::OptChainSecret("bench-chain-secret"));
    auto log = bench::ourLogger(dir, static_cast<int>(state.range(0)), signing);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kLines; ++i) bench::ourLine(*log, i);
    log->Close();
    auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    std::filesystem::remove_all(dir);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}

void BM_FileLogger_Unsigned(benchmark::State& state) { endToEnd(state, false); }
void BM_FileLogger_ChainSigned(benchmark::State& state) { endToEnd(state, true); }
// The argument is the queue length: 8192 lines, or 0 for the default hand-off.
BENCHMARK(BM_FileLogger_Unsigned)
    ->Arg(8192)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);
BENCHMARK(BM_FileLogger_ChainSigned)
    ->Arg(8192)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);

const std::string kBody =
    R"({"time":"2025-03-04 09:15:02.118","level":"info","service":"pd-setup","subsystem":)"
    R"("installer","fn":"Install","step":"4/8","path":"/usr/local/bin/pd-conn","comment":)"
    R"("placing binary, attempt 17 of the connector release")";
const std::string kKey = "bench-chain-secret";

void BM_LineMAC_ReusedKeySchedule(benchmark::State& state) {
  pd::loglib::chainHMAC h;
  h.setKey(kKey);
  pd::loglib::macBytes prev{}, out;
  for (auto _ : state) {
    h.sum(kBody, prev, &out);
    prev = out;
    benchmark::DoNotOptimize(prev);
  }
}
void BM_LineMAC_KeyPerLine(benchmark::State& state) {
  pd::loglib::macBytes prev{}, out;
  std::string data;
  for (auto _ : state) {
    data = kBody;
    data.append(reinterpret_cast<const char*>(prev.data()), prev.size());
    unsigned n = 0;
    HMAC(EVP_sha256(), kKey.data(), static_cast<int>(kKey.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &n);
    prev = out;
    benchmark::DoNotOptimize(prev);
  }
}
BENCHMARK(BM_LineMAC_ReusedKeySchedule);
BENCHMARK(BM_LineMAC_KeyPerLine);

}  // namespace

BENCHMARK_MAIN();

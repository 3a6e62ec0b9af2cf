// Lines of about 200 bytes shaped like the installer's entries, written
//  (a) end to end: lines per second of a file logger until Close has drained
//      it, with 1 and 2 writing threads;
//  (b) at the call site: nanoseconds per entry in the writing thread;
//  (c) below the threshold: the cost of a disabled entry;
// for our file logger with a queue of 8192 lines, for spdlog's asynchronous
// rotating file logger with a queue of 8192, and for our default hand-off
// configuration (no queue buffer).
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/loglib/benchlog.h"
#include "libs/loglib/options.h"

namespace {

using pd::loglib::Logger;

constexpr int kQueue = 8192;
constexpr int kEndToEndLines = 200000;

using bench::kKeep;
using bench::kMaxFile;
using bench::ourLine;
using bench::ourLogger;
using bench::scratchDir;

// ---- spdlog -----------------------------------------------------------------

std::shared_ptr<spdlog::logger> spdLogger(const std::string& dir) {
  spdlog::init_thread_pool(kQueue, 1);
  auto lg = spdlog::rotating_logger_mt<spdlog::async_factory>("bench", dir + "/pd-setup.jsonl",
                                                              kMaxFile, kKeep);
  lg->set_pattern(R"({"time":"%Y-%m-%d %H:%M:%S.%e","level":"%l","service":"pd-setup",%v})");
  return lg;
}

inline void spdLine(spdlog::logger& lg, int i) {
  lg.info(
      R"("subsystem":"{}","fn":"{}","step":"{}","path":"{}","comment":"placing binary, attempt {} of the connector release")",
      "installer", "Install", "4/8", "/usr/local/bin/pd-conn", i);
}

// Drains and stops spdlog: the pool's worker writes what is queued first.
void spdClose(std::shared_ptr<spdlog::logger>& lg) {
  lg.reset();
  spdlog::drop_all();
  spdlog::shutdown();
}

// ---- (a) end to end ---------------------------------------------------------

template <typename Make, typename Line, typename Close>
void endToEnd(benchmark::State& state, Make make, Line line, Close close) {
  int producers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::string dir = scratchDir();
    auto lg = make(dir);
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (int p = 0; p < producers; ++p) {
      ts.emplace_back([&] {
        for (int i = 0; i < kEndToEndLines / producers; ++i) line(*lg, i);
      });
    }
    for (auto& t : ts) t.join();
    close(lg);
    auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    std::filesystem::remove_all(dir);
  }
  state.SetItemsProcessed(state.iterations() * kEndToEndLines);
}

void BM_EndToEnd_Ours_Queue8192(benchmark::State& state) {
  endToEnd(
      state, [](const std::string& d) { return ourLogger(d, kQueue); }, ourLine,
      [](std::shared_ptr<Logger>& l) { l->Close(); });
}
void BM_EndToEnd_Spdlog_Queue8192(benchmark::State& state) {
  endToEnd(state, spdLogger, spdLine, spdClose);
}
void BM_EndToEnd_Ours_HandOff(benchmark::State& state) {
  endToEnd(
      state, [](const std::string& d) { return ourLogger(d, 0); }, ourLine,
      [](std::shared_ptr<Logger>& l) { l->Close(); });
}

// ---- (b) call site ----------------------------------------------------------

std::string gDir;
std::shared_ptr<Logger> gOurs;
std::shared_ptr<spdlog::logger> gSpd;

void callSiteOurs(benchmark::State& state, int queue) {
  if (state.thread_index() == 0) gOurs = ourLogger(gDir = scratchDir(), queue);
  int i = 0;
  for (auto _ : state) ourLine(*gOurs, i++);
  if (state.thread_index() == 0) {
    gOurs->Close();
    gOurs.reset();
    std::filesystem::remove_all(gDir);
  }
}
void BM_CallSite_Ours_Queue8192(benchmark::State& state) { callSiteOurs(state, kQueue); }
void BM_CallSite_Spdlog_Queue8192(benchmark::State& state) {
  if (state.thread_index() == 0) gSpd = spdLogger(gDir = scratchDir());
  int i = 0;
  for (auto _ : state) spdLine(*gSpd, i++);
  if (state.thread_index() == 0) {
    spdClose(gSpd);
    std::filesystem::remove_all(gDir);
  }
}
void BM_CallSite_Ours_HandOff(benchmark::State& state) { callSiteOurs(state, 0); }

// ---- (c) below the threshold ------------------------------------------------

void BM_Disabled_Ours(benchmark::State& state) {
  std::string dir = scratchDir();
  auto log = ourLogger(dir, 0);
  for (auto _ : state) {
    log->Dbg().Svc("installer").Fn("Install").Str("step", "4/8").Comment("skipped %d", 1).Write();
  }
  log->Close();
  std::filesystem::remove_all(dir);
}
void BM_Disabled_Spdlog(benchmark::State& state) {
  std::string dir = scratchDir();
  auto lg = spdLogger(dir);
  for (auto _ : state) lg->debug("\"fn\":\"{}\",\"comment\":\"skipped {}\"", "Install", 1);
  spdClose(lg);
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_EndToEnd_Ours_Queue8192)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_EndToEnd_Spdlog_Queue8192)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_EndToEnd_Ours_HandOff)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_CallSite_Ours_Queue8192)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_CallSite_Spdlog_Queue8192)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_CallSite_Ours_HandOff)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_Disabled_Ours);
BENCHMARK(BM_Disabled_Spdlog);

}  // namespace

BENCHMARK_MAIN();

// Spooling and taking N messages through the per-endpoint spool, each operation on
// its own connection as the delivery legs do it; rates are per wall-clock second, so
// they include the waits for the disk. Run by hand:
//   build/spool_bench --benchmark_counters_tabular=true
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "store/db/spool.hpp"
#include "support/temp_home.hpp"

namespace {

namespace spool = qel::store::spool;
namespace fs = std::filesystem;

// Fresh perch paths under one temporary directory.
class TempDir : public qel::test::TempDir {
 public:
  TempDir() : qel::test::TempDir("qel-spool-bench") {
    if (!made()) std::abort();
  }
  fs::path fresh() { return path() / ("perch-" + std::to_string(next_++)); }

 private:
  int next_ = 0;
};

std::string body_for(std::int64_t i) {
  return "<EVENT type=\"msg\" from=\"ops:alice@n1\" msg-id=\"MSG" + std::to_string(100000 + i) +
         "\">message number " + std::to_string(i) + " with a line of ordinary text</EVENT>";
}

// Fills a perch with n waiting messages in one transaction (setup, not measured).
void fill(const fs::path& perch, std::int64_t n) {
  auto conn = spool::open(perch);
  if (!conn) std::abort();
  conn->exec("BEGIN IMMEDIATE");
  for (std::int64_t i = 0; i < n; ++i) {
    if (!spool::insert(*conn, "ops:alice@n1", body_for(i), spool::kWindowDefault, spool::kChannelAny, false)) {
      std::abort();
    }
  }
  conn->exec("COMMIT");
}

void BM_Enqueue(benchmark::State& state) {
  TempDir tmp;
  const std::int64_t n = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    fs::path perch = tmp.fresh();
    state.ResumeTiming();
    for (std::int64_t i = 0; i < n; ++i) {
      if (!spool::enqueue(perch, "ops:alice@n1", body_for(i))) state.SkipWithError("enqueue failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_TakeReadyAll(benchmark::State& state) {
  TempDir tmp;
  const std::int64_t n = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    fs::path perch = tmp.fresh();
    fill(perch, n);
    auto stamp = spool::taker_stamp(spool::TakenLeg::IdleInject, std::nullopt, 1);
    state.ResumeTiming();
    auto taken = spool::take_ready(perch, stamp);
    if (!taken || static_cast<std::int64_t>(taken->size()) != n) state.SkipWithError("take failed");
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_TakeFirstEach(benchmark::State& state) {
  TempDir tmp;
  const std::int64_t n = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    fs::path perch = tmp.fresh();
    fill(perch, n);
    state.ResumeTiming();
    for (std::int64_t i = 0; i < n; ++i) {
      auto one = spool::take_first(perch);
      if (!one || !*one) state.SkipWithError("take_first failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// One message in, one leg takes it: the road of a message that misses live delivery.
void BM_EnqueueThenDrain(benchmark::State& state) {
  TempDir tmp;
  const std::int64_t n = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    fs::path perch = tmp.fresh();
    state.ResumeTiming();
    for (std::int64_t i = 0; i < n; ++i) {
      if (!spool::enqueue(perch, "ops:alice@n1", body_for(i))) state.SkipWithError("enqueue failed");
      auto taken = spool::drain_inbox(perch, spool::taker_stamp(spool::TakenLeg::RelayBacklog, std::nullopt, 1));
      if (!taken || taken->size() != 1) state.SkipWithError("drain failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_EnqueueWanOnce(benchmark::State& state) {
  TempDir tmp;
  const std::int64_t n = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    fs::path perch = tmp.fresh();
    state.ResumeTiming();
    for (std::int64_t i = 0; i < n; ++i) {
      auto r = spool::enqueue_wan_once(perch, "peer", body_for(i), "op-" + std::to_string(i));
      if (!r || !*r) state.SkipWithError("enqueue_wan_once failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_Enqueue)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EnqueueWanOnce)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TakeReadyAll)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TakeFirstEach)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EnqueueThenDrain)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

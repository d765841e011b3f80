// Data provider: open a 100,000-record, 10-column CSV file and walk every
// record through Fields. Reports records per second and the process's peak
// resident memory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "bench/data/bench_csv.h"
#include "bench/data/bench_rss.h"
#include "engine/KvEngineLib.h"
#include "engine/src/module.h"
#include "platform/variant/oleaut.h"

namespace {

std::string MakeFile(int records) { return kv::bench::MakeBenchCsv("kv_data_bench", records); }

// Times one whole pass per iteration: create a provider, open the file, resolve its columns, read
// every cell. Writing the file and measuring its size happen before the loop and stay out of the
// timing.
void BM_CsvOpenAndWalk(benchmark::State& state) {
  kv::variant::ScopedUserLocale locale("en_US");
  const int records = static_cast<int>(state.range(0));
  const std::string path = MakeFile(records);
  long fileBytes = 0;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    std::fseek(f, 0, SEEK_END);
    fileBytes = std::ftell(f);
    std::fclose(f);
  }
  // A peak never falls within a process, so this baseline already holds whatever earlier
  // benchmarks or smaller runs reached; only growth beyond it belongs to this run.
  const long rssBefore = kv::bench::PeakRssKiB();
  for (auto _ : state) {
    ComPtr<IKvDataProvider> p;
    if (FAILED(kv::engine::CreateEngineObject(CLSID_KvDataProvider, &p))) {
      state.SkipWithError("no provider");
      break;
    }
    if (FAILED(p->OpenDb(Bstr::FromUtf8(path), dtCsv))) {
      state.SkipWithError("open failed");
      break;
    }
    // The getter hands back a reference the caller owns; Adopt takes it over, so it is released
    // with the ComPtr.
    IKvFields* raw = nullptr;
    p->get_Fields(&raw);
    auto fields = ComPtr<IKvFields>::Adopt(raw);
    LONG n = 0;
    fields->get_Count(&n);
    std::vector<ComPtr<IKvField>> cols;
    // Items are numbered from 1, hence i <= n. Resolving the columns once keeps the lookup out of
    // the walk; the same field objects then serve every record.
    for (LONG i = 1; i <= n; ++i) {
      IKvField* f = nullptr;
      fields->get_Item(Variant::I4(i), &f);
      cols.push_back(ComPtr<IKvField>::Adopt(f));
    }
    long seen = 0;
    VARIANT_BOOL eof = VARIANT_FALSE;
    // EOF is asked before each record, so an empty source gives zero passes. There is no
    // MoveFirst: the walk relies on the open leaving the cursor on the first record, and the count
    // check below would expose a skipped one.
    for (p->get_EOF(&eof); eof != VARIANT_TRUE; p->get_EOF(&eof)) {
      for (auto& c : cols) {
        Variant v;
        c->get_Value(&v);
        benchmark::DoNotOptimize(v);
      }
      ++seen;
      p->MoveNext();
    }
    if (seen != records) state.SkipWithError("wrong record count");
  }
  state.SetItemsProcessed(state.iterations() * records);
  state.counters["file_MB"] = static_cast<double>(fileBytes) / 1e6;
  state.counters["peak_rss_MB"] = static_cast<double>(kv::bench::PeakRssKiB()) / 1024.0;
  state.counters["rss_before_MB"] = static_cast<double>(rssBefore) / 1024.0;
  // Reached after the error breaks too, since they leave only the loop.
  std::remove(path.c_str());
}
BENCHMARK(BM_CsvOpenAndWalk)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The two halves apart: opening (reading and typing) and walking.
void BM_CsvOpenOnly(benchmark::State& state) {
  kv::variant::ScopedUserLocale locale("en_US");
  const std::string path = MakeFile(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    ComPtr<IKvDataProvider> p;
    kv::engine::CreateEngineObject(CLSID_KvDataProvider, &p);
    if (FAILED(p->OpenDb(Bstr::FromUtf8(path), dtCsv))) state.SkipWithError("open failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  std::remove(path.c_str());
}
BENCHMARK(BM_CsvOpenOnly)->Arg(10000)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);

// Moves the cursor only and reads no values; the open stays outside the timed loop.
void BM_CsvWalkOnly(benchmark::State& state) {
  kv::variant::ScopedUserLocale locale("en_US");
  const std::string path = MakeFile(static_cast<int>(state.range(0)));
  ComPtr<IKvDataProvider> p;
  kv::engine::CreateEngineObject(CLSID_KvDataProvider, &p);
  if (FAILED(p->OpenDb(Bstr::FromUtf8(path), dtCsv))) state.SkipWithError("open failed");
  IKvFields* raw = nullptr;
  p->get_Fields(&raw);
  auto fields = ComPtr<IKvFields>::Adopt(raw);
  for (auto _ : state) {
    VARIANT_BOOL eof = VARIANT_FALSE;
    // Each iteration leaves the cursor at the end, so without MoveFirst the second would find EOF
    // at once and time nothing.
    for (p->MoveFirst(), p->get_EOF(&eof); eof != VARIANT_TRUE; p->get_EOF(&eof)) p->MoveNext();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  std::remove(path.c_str());
}
BENCHMARK(BM_CsvWalkOnly)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

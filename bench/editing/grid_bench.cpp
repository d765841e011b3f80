// The CSV editor's grid over a 100,000-record, 10-column CSV file: the time
// from opening the source to the first page of cells read through the
// provider's cursor, and a scroll over every row from top to bottom, beside
// the provider's own open. Peak memory shows that the grid keeps no copy.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "bench/data/bench_csv.h"
#include "bench/data/bench_rss.h"
#include "engine/src/module.h"
#include "mailer/editing/csv_grid.h"
#include "platform/variant/oleaut.h"

namespace {

using namespace kv::mailer::editing;

constexpr int kPageRows = 40;

// The benchmark's CSV file of `records` records, removed at the end, under
// the locale the grid reads numbers in.
struct BenchFile {
  explicit BenchFile(int64_t records) : path(kv::bench::MakeBenchCsv("kv_grid_bench", static_cast<int>(records))) {}
  ~BenchFile() { std::remove(path.c_str()); }
  kv::variant::ScopedUserLocale locale{"en_US"};
  const std::string path;
};

double PeakRssMb() { return static_cast<double>(kv::bench::PeakRssKiB()) / 1024.0; }

class SilentHost final : public EditorHost {
 public:
  std::optional<std::u16string> AskColumnName(const std::u16string&, const std::u16string&,
                                              const std::u16string&) override {
    return std::nullopt;
  }
  Answer Ask(const std::u16string&) override { return Answer::Cancel; }
  void Notify(const std::u16string&, bool) override {}
  void ShowSelection(const CellRange&) override {}
};

ComPtr<IKvDataProvider> Open(const std::string& path) {
  ComPtr<IKvDataProvider> p;
  kv::engine::CreateEngineObject(CLSID_KvDataProvider, &p);
  if (p && FAILED(p->OpenDb(Bstr::FromUtf8(path), dtCsv))) p = nullptr;
  return p;
}

// The grid loaded over an open source, as the CSV editor shows it.
struct LoadedGrid {
  explicit LoadedGrid(ComPtr<IKvDataProvider> provider) : csv(std::move(provider)) { grid.Load(); }
  ProviderCsv csv;
  SilentHost host;
  CsvGridController grid{csv, host};
};

// Null when the source does not open.
std::unique_ptr<LoadedGrid> OpenGrid(const std::string& path) {
  auto p = Open(path);
  return p ? std::make_unique<LoadedGrid>(std::move(p)) : nullptr;
}

size_t ReadRows(CsvGridController& grid, int from, int to) {
  size_t chars = 0;
  for (int r = from; r < to; ++r)
    for (int c = 0; c < grid.ColCount(); ++c) chars += grid.CellText(r, c).size();
  return chars;
}

// The provider's own open, for comparison.
void BM_ProviderOpen(benchmark::State& state) {
  const BenchFile file(state.range(0));
  for (auto _ : state)
    if (!Open(file.path)) state.SkipWithError("open failed");
  state.counters["peak_rss_MB"] = PeakRssMb();
}
BENCHMARK(BM_ProviderOpen)->Arg(100000)->Unit(benchmark::kMillisecond);

// Open, take the grid's shape and read its first page.
void BM_GridFirstPage(benchmark::State& state) {
  const BenchFile file(state.range(0));
  for (auto _ : state) {
    auto loaded = OpenGrid(file.path);
    if (!loaded) {
      state.SkipWithError("open failed");
      break;
    }
    CsvGridController& grid = loaded->grid;
    for (int c = 0; c < grid.ColCount(); ++c) benchmark::DoNotOptimize(grid.ColumnName(c));
    benchmark::DoNotOptimize(ReadRows(grid, 0, std::min(kPageRows, grid.RowCount())));
  }
  state.counters["peak_rss_MB"] = PeakRssMb();
}
BENCHMARK(BM_GridFirstPage)->Arg(100000)->Unit(benchmark::kMillisecond);

// Every row read once, top to bottom, as scrolling through the grid does.
void BM_GridScroll(benchmark::State& state) {
  const BenchFile file(state.range(0));
  auto loaded = OpenGrid(file.path);
  if (!loaded) {
    state.SkipWithError("open failed");
    return;
  }
  CsvGridController& grid = loaded->grid;
  const double before = PeakRssMb();
  for (auto _ : state) benchmark::DoNotOptimize(ReadRows(grid, 0, grid.RowCount()));
  state.SetItemsProcessed(state.iterations() * grid.RowCount());
  state.counters["rss_after_open_MB"] = before;
  state.counters["peak_rss_MB"] = PeakRssMb();
}
BENCHMARK(BM_GridScroll)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

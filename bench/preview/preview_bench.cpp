// The merge preview's costs on the send benchmark's workload (a CSV project,
// 6.8 KB message of a 2 KB plain and a 4 KB HTML body, five fields, one IF
// block):
//   BM_PreviewNextRecord  ">" and the rendering of the record's plain and HTML
//                         preview (with the HTML file written), per record;
//   BM_EngineBodiesMerge  the engine alone merging both bodies of one record;
//   BM_RecordSearch       a search from the first of 100,000 records with a
//                         filter that matches only the last, records per
//                         second;
//   BM_EngineFilterMerge  the engine alone merging that filter on one record.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench/data/bench_workload.h"
#include "engine/src/module.h"
#include "engine/src/project/project.h"
#include "mailer/preview/preview.h"
#include "mailer/preview/record_search.h"

namespace fs = std::filesystem;
using namespace kv::mailer::preview;

namespace {

HRESULT EngineParser(ComPtr<IKvParser>* out) { return kv::engine::CreateEngineObject(CLSID_KvParser, out); }

// A project over a CSV file of `records` records in its own folder.
class Workload {
 public:
  explicit Workload(size_t records) {
    char tmpl[] = "/tmp/kvpreviewbenchXXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("KORVO_SETTINGS_DIR", (dir_ / "settings").c_str(), 1);
    kv::engine::SetProjectDataDirForTesting(KV_BIN_DIR);
    std::string csv(kv::bench::kRecipientCsvHeader);
    std::mt19937 rng(1);
    for (size_t i = 0; i < records; ++i) csv += kv::bench::RecipientCsvLine(kv::bench::MakeRecipient(i, rng));
    const std::string csvPath = (dir_ / "recipients.csv").string();
    std::ofstream(csvPath, std::ios::binary) << csv;
    const std::string plain = kv::bench::PlainBody(kv::bench::ScriptMarkup());
    const std::string html = kv::bench::HtmlBody(kv::bench::ScriptMarkup());
    kv::engine::CreateEngineObject(CLSID_KvProject, &project);
    project->CreateNew(Bstr(u""));
    project->put_ScriptLanguage(Bstr(u"KvMailer"));
    project->put_ScriptOpenDelim(Bstr(u"<%"));
    project->put_ScriptCloseDelim(Bstr(u"%>"));
    project->put_PlainText(Bstr::FromUtf8(plain));
    project->put_HtmlText(Bstr::FromUtf8(html));
    project->put_Subject(Bstr(u"Hello <%[First]%>"));
    project->put_ReceiptDbField(Bstr(u"Email"));
    // Matches only the last record.
    project->put_Filter(Bstr::FromUtf8("<%IF [Email] = \"user" + std::to_string(records - 1) +
                                       "@example.com\" THEN \"1\" ELSE \"0\" END IF%>"));
    project->get_DataProvider(provider.ReleaseAndGetAddressOf());
    provider->put_FirstRowHeader(VARIANT_TRUE);
    if (FAILED(provider->OpenDb(Bstr::FromUtf8(csvPath), dtCsv))) std::abort();
    kv::engine::CreateEngineObject(CLSID_KvScriptManager, &manager);
    manager->putref_Project(project.get());
  }
  ~Workload() {
    provider->CloseDb();
    project->Close();
    fs::remove_all(dir_);
  }

  ComPtr<IKvProject> project;
  ComPtr<IKvDataProvider> provider;
  ComPtr<IKvScriptManager> manager;

 private:
  fs::path dir_;
};

void BM_PreviewNextRecord(benchmark::State& state) {
  Workload w(1000);
  PreviewRenderer renderer(EngineParser, nullptr);
  w.project->put_Filter(Bstr(u""));
  RenderResult first = renderer.Render(w.project.get(), w.manager.get(), {}, false);
  if (first.plainText.size() < 1500 || !std::filesystem::exists(first.htmlPath) ||
      std::filesystem::file_size(first.htmlPath) < 3500)
    state.SkipWithError("the preview is not rendered");
  for (auto _ : state) {
    NavOutcome o = Navigate(w.provider.get(), NavButton::Next);
    if (!o.render) Navigate(w.provider.get(), NavButton::First);
    RenderResult r = renderer.Render(w.project.get(), w.manager.get(), {}, false);
    if (r.state != RenderResult::State::Rendered) state.SkipWithError("rendering failed");
    benchmark::DoNotOptimize(r.plainText.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PreviewNextRecord)->Unit(benchmark::kMillisecond);

void BM_EngineBodiesMerge(benchmark::State& state) {
  Workload w(1000);
  ComPtr<IKvParser> parser;
  w.manager->get_Parser(parser.ReleaseAndGetAddressOf());
  Bstr plain, html;
  w.project->get_PlainText(&plain);
  w.project->get_HtmlText(&html);
  // The merge really produces the bodies.
  w.manager->put_Text(html);
  Bstr merged;
  if (FAILED(w.manager->Parse()) || FAILED(parser->get_ParsedText(&merged)) || merged.length() < 3500)
    state.SkipWithError("the HTML body does not merge");
  for (auto _ : state) {
    w.manager->put_Text(plain);
    w.manager->Parse();
    w.manager->put_Text(html);
    if (FAILED(w.manager->Parse())) state.SkipWithError("merge failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineBodiesMerge)->Unit(benchmark::kMillisecond);

void BM_RecordSearch(benchmark::State& state) {
  const size_t records = static_cast<size_t>(state.range(0));
  Workload w(records);
  ComPtr<IKvParser> parser;
  EngineParser(&parser);
  const std::atomic<bool> stop{false};
  for (auto _ : state) {
    w.provider->MoveFirst();
    long found = SearchRecords(w.project.get(), parser.get(), SearchFor(NavButton::First), stop, nullptr);
    if (found != static_cast<long>(records) - 1) state.SkipWithError("the last record was not found");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * records));
}
BENCHMARK(BM_RecordSearch)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_EngineFilterMerge(benchmark::State& state) {
  Workload w(1000);
  ComPtr<IKvParser> parser;
  EngineParser(&parser);
  parser->putref_DataProvider(w.provider.get());
  Bstr filter;
  w.project->get_Filter(&filter);
  for (auto _ : state)
    if (FAILED(parser->Parse(filter))) state.SkipWithError("merge failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineFilterMerge);

}  // namespace

BENCHMARK_MAIN();

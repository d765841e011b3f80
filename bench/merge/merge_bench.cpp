// Merging a 4 KB template with ten field references and two IF blocks
// against the current record, as the sending workers do for every message
// part.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "engine/KvEngineLib.h"
#include "engine/src/module.h"
#include "engine/tests/support/memory_provider.h"
#include "platform/variant/oleaut.h"

// Counts heap allocations, so that the benchmark shows how allocation-light
// a merge is.
// (The replacements pair malloc with free; GCC cannot see that.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::atomic<long> g_allocs{0};
void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using kv::test::MemoryCell;

std::u16string Template() {
  const std::u16string filler =
      u"Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt ut labore et "
      u"dolore magna aliqua.\r\n";
  std::u16string t = u"Dear <%[FirstName]%> <%[LastName]%>,\r\n";
  const char16_t* fields[] = {u"Company", u"Street", u"City", u"Zip", u"Country", u"Email", u"Balance", u"Since"};
  int k = 0;
  while (t.size() < 3600) {
    t += filler;
    if (k < 8 && t.size() > static_cast<size_t>(300 * (k + 1))) {
      t += u"<%[";
      t += fields[k++];
      t += u"]%>\r\n";
    }
  }
  t += u"<%IF [Balance] > 1000 AND [Country] = \"France\" THEN%>Thank you for your loyalty.<%ELSE%>"
       u"We hope to see you again.<%END IF%>\r\n";
  t += u"<%IF [City] CONTAINS \"par\" OR ISEMPTY [Zip] THEN%>Visit our Paris office.<%END IF%>\r\n";
  while (t.size() < 4096) t += u'.';
  return t;
}

ComPtr<IKvDataProvider> Provider() {
  return kv::test::MakeMemoryProvider(
      {{u"FirstName", 202}, {u"LastName", 202}, {u"Company", 202}, {u"Street", 202}, {u"City", 202},
       {u"Zip", 202}, {u"Country", 202}, {u"Email", 202}, {u"Balance", VT_CY}, {u"Since", 135}},
      {{u"Ann", u"Martin", u"Martin & Fils SARL", u"12 rue de la Paix", u"Paris", u"75002", u"France",
        u"ann.martin@example.com", u"1234.5", u"3/4/2001"},
       {u"Bob", u"Durand", u"Durand Import-Export", u"3 quai du Port", u"Marseille", u"", u"France",
        u"bob@example.org", u"99", u"12/31/2002"}});
}

// A parser on the two-record source, with the template to merge.
struct Merger {
  Merger() {
    kv::engine::CreateEngineObject(CLSID_KvParser, &parser);
    parser->putref_DataProvider(provider.get());
  }
  kv::variant::ScopedUserLocale locale{"en_US"};
  ComPtr<IKvDataProvider> provider = Provider();
  ComPtr<IKvParser> parser;
  const Bstr tmpl{Template()};
};

void BM_MergeTemplate(benchmark::State& state) {
  Merger m;
  m.parser->Parse(m.tmpl);  // warm up: buffers reach their size
  long before = g_allocs.load();
  for (auto _ : state) {
    if (m.parser->Parse(m.tmpl) != S_OK) state.SkipWithError("merge failed");
    benchmark::ClobberMemory();
  }
  state.counters["allocs_per_merge"] =
      static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(m.tmpl.length() * 2));
}
BENCHMARK(BM_MergeTemplate);

// The same with a move to the next record before each merge (the provider's
// share: one values record through a transfer stream).
void BM_MoveAndMerge(benchmark::State& state) {
  Merger m;
  bool first = true;
  for (auto _ : state) {
    if (first) m.provider->MoveNext();
    else m.provider->MoveFirst();
    first = !first;
    if (m.parser->Parse(m.tmpl) != S_OK) state.SkipWithError("merge failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MoveAndMerge);

}  // namespace

BENCHMARK_MAIN();

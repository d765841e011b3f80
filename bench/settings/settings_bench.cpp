// Reading and rewriting a hive file whose one section holds many values
// (60,000 by default: a settings file grown by a program that keeps a value
// per item), beside the floor of any reader: splitting the same text into
// lines. The store's read is the parse of the whole file; its write is the
// parse, one value changed and the whole text written again.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/settings/regfile.h"
#include "platform/settings/settings.h"

namespace {

namespace detail = kv::settings::detail;

// "name<i>"="text of value <i>" and every tenth value a dword, under one key.
std::string OneSectionFile(size_t values) {
  std::string text = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Korvo Bench\\Many]\n";
  for (size_t i = 0; i < values; ++i) {
    const std::string n = std::to_string(i);
    if (i % 10 == 0) {
      text += "\"Count" + n + "\"=dword:0000001e\n";
    } else {
      text += "\"Item" + n + "\"=\"a setting of some length, number " + n + "\"\n";
    }
  }
  return text + "\n";
}

void SplitLines(benchmark::State& state) {
  const std::string text = OneSectionFile(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    size_t lines = 0;
    for (const char* p = text.data(); (p = static_cast<const char*>(std::memchr(p, '\n', text.data() + text.size() - p)));
         ++p)
      ++lines;
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void ReadOneSection(benchmark::State& state) {
  const std::string text = OneSectionFile(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    detail::Store store = detail::Parse(text);
    benchmark::DoNotOptimize(store.sections.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void WriteOneSection(benchmark::State& state) {
  const std::string text = OneSectionFile(static_cast<size_t>(state.range(0)));
  const detail::Store store = detail::Parse(text);
  for (auto _ : state) {
    std::string out = detail::Format(store);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

// Through the store: one value set in that key, i.e. the file read, changed
// and written again under its lock (as a program saving one setting does).
void SetOneValue(benchmark::State& state) {
  namespace fs = std::filesystem;
  std::string dir = (fs::temp_directory_path() / "settings-bench-XXXXXX").string();
  if (!::mkdtemp(dir.data())) {
    state.SkipWithError("no temporary folder");
    return;
  }
  ::setenv("KORVO_SETTINGS_DIR", dir.c_str(), 1);
  const std::string text = OneSectionFile(static_cast<size_t>(state.range(0)));
  std::ofstream(dir + "/machine.reg", std::ios::binary) << text;
  kv::settings::Key key;
  if (kv::settings::Key::Open(kv::settings::Hive::LocalMachine, "Software\\Korvo Bench\\Many", true, &key) != 0) {
    state.SkipWithError("key not found");
  } else {
    DWORD n = 0;
    for (auto _ : state) {
      if (key.SetDword("Count0", ++n) != 0) state.SkipWithError("write failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  fs::remove_all(dir);
}

BENCHMARK(SplitLines)->Arg(60000)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadOneSection)->Arg(6000)->Arg(20000)->Arg(60000)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteOneSection)->Arg(60000)->Unit(benchmark::kMillisecond);
BENCHMARK(SetOneValue)->Arg(60000)->Unit(benchmark::kMillisecond);

}  // namespace

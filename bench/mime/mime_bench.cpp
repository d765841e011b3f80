// Composing personal messages as the sending workers do under the client
// mutex: merge one record into a 2 KB plain and a 4 KB HTML body (five
// fields and one block shown when amount > 100, by plain replacement here),
// convert to UTF-8, fill the message, write it. multipart/alternative, the
// plain part 8bit and the HTML part quoted-printable as the composition
// sets them; the second case adds one 50 KB attachment per message.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/data/bench_rss.h"
#include "bench/data/bench_workload.h"
#include "engine/src/mime/mime.h"
#include "platform/text/text.h"

namespace {

using kv::engine::CMailMessage;

struct Record {
  std::u16string email, first, last, city, amount, date;
  double value;
};

std::vector<Record> MakeRecords(size_t n) {
  using kv::text::Utf8ToUtf16;
  std::mt19937 rng(1);
  std::vector<Record> r(n);
  for (size_t i = 0; i < n; ++i) {
    const kv::bench::Recipient x = kv::bench::MakeRecipient(i, rng);
    r[i] = {Utf8ToUtf16(x.email), Utf8ToUtf16(x.first), Utf8ToUtf16(x.last), Utf8ToUtf16(x.city),
            Utf8ToUtf16(x.amount), Utf8ToUtf16(x.date), x.value};
  }
  return r;
}

// The shared bodies with plain markers ({first}, {if} ... {endif}) that
// Merge below replaces.
struct Templates {
  std::u16string plain;
  std::u16string html;
  Templates() {
    const kv::bench::Markup markers{[](std::string_view column) {
                                      std::string name(column);
                                      for (char& c : name) c = static_cast<char>(std::tolower(c));
                                      return "{" + name + "}";
                                    },
                                    "{if}", "{endif}"};
    plain = kv::text::Utf8ToUtf16(kv::bench::PlainBody(markers));
    html = kv::text::Utf8ToUtf16(kv::bench::HtmlBody(markers));
  }
};

// One pass over the template: markers are replaced, the block between
// {if} and {endif} kept or dropped.
std::u16string Merge(const std::u16string& tpl, const Record& r) {
  std::u16string s;
  s.reserve(tpl.size() + 64);
  bool show = true;
  size_t p = 0;
  while (p < tpl.size()) {
    size_t q = tpl.find(u'{', p);
    if (q == std::u16string::npos) q = tpl.size();
    if (show) s.append(tpl, p, q - p);
    if (q == tpl.size()) break;
    size_t e = tpl.find(u'}', q);
    std::u16string_view name(tpl.data() + q + 1, e - q - 1);
    p = e + 1;
    if (name == u"if") {
      show = r.value > 100;
    } else if (name == u"endif") {
      show = true;
    } else if (show) {
      s += name == u"first" ? r.first : name == u"last" ? r.last : name == u"city" ? r.city
           : name == u"amount" ? r.amount : r.date;
    }
  }
  return s;
}

void Compose(benchmark::State& state, bool withAttachment) {
  const std::vector<Record> records = MakeRecords(10000);
  const Templates t;
  std::string attachment;
  if (withAttachment) {
    attachment = (std::filesystem::temp_directory_path() / ("mime_bench_" + std::to_string(getpid()) + ".pdf")).string();
    std::mt19937 rng(2);
    std::string bytes(50 * 1024, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    std::ofstream(attachment, std::ios::binary) << bytes;
  }
  const std::string charset = "utf-8";
  std::string out;
  size_t i = 0;
  size_t bytesOut = 0;
  size_t failures = 0;
  for (auto _ : state) {
    const Record& r = records[i++ % records.size()];
    CMailMessage m;
    m.subject = kv::engine::EncodeHeaderText(u"Hello " + r.first, charset);
    m.to = {kv::engine::EncodeHeaderText(r.first + u" " + r.last, charset), kv::text::ToAnsi(r.email)};
    m.from = {"Shop", "shop@example.com"};
    m.replyTo = {"", ""};
    kv::engine::AddCompositionHeaders(m, "{0F8D2C3A-1B2C-4D5E-8F90-A1B2C3D4E5F6}", false, "");
    std::string plain, html;
    kv::text::FromUtf16(Merge(t.plain, r), charset, &plain);
    kv::text::FromUtf16(Merge(t.html, r), charset, &html);
    m.textParts.push_back({"text/plain", charset, "", kv::engine::mime_encoding::k8bit, std::move(plain)});
    m.textParts.push_back({"text/html", charset, "", kv::engine::mime_encoding::kQuotedPrintable, std::move(html)});
    if (withAttachment) m.attachments.push_back({"", "iso-8859-1", "", 0, attachment, "", false});
    if (!m.WriteMessage(out)) ++failures;
    bytesOut += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  if (withAttachment) std::filesystem::remove(attachment);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(bytesOut));
  state.counters["msg_bytes"] = static_cast<double>(bytesOut) / static_cast<double>(state.iterations());
  state.counters["peak_rss_MiB"] = static_cast<double>(kv::bench::PeakRssKiB()) / 1024.0;
  state.counters["failures"] = static_cast<double>(failures);
}

BENCHMARK_CAPTURE(Compose, alternative_utf8_qp, false)->Iterations(10000)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Compose, with_50k_attachment, true)->Iterations(10000)->Repetitions(5)->Unit(benchmark::kMillisecond);

}  // namespace

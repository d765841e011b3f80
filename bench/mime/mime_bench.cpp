// Composing personal messages as the sending workers do under the client
// mutex: merge one record into a 2 KB plain and a 4 KB HTML body (five
// fields and one block shown when amount > 100, by plain replacement here),
// convert to UTF-8, fill the message, write it. multipart/alternative, the
// plain part 8bit and the HTML part quoted-printable as the composition
// sets them; the second case adds one 50 KB attachment per message.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/src/mime/mime.h"
#include "platform/text/text.h"

namespace {

using kv::engine::CMailMessage;

struct Record {
  std::u16string email, first, last, city, amount, date;
  double value;
};

std::vector<Record> MakeRecords(size_t n) {
  const char16_t* firsts[] = {u"Anna", u"J\u00fcrgen", u"Zo\u00eb", u"Bob", u"Fran\u00e7oise", u"Li"};
  const char16_t* lasts[] = {u"M\u00fcller", u"Smith", u"Garc\u00eda", u"Nakamura", u"O'Brien"};
  const char16_t* cities[] = {u"K\u00f6ln", u"Paris", u"M\u00e1laga", u"Osaka", u"Dublin"};
  std::mt19937 rng(1);
  std::vector<Record> r(n);
  for (size_t i = 0; i < n; ++i) {
    Record& x = r[i];
    x.first = firsts[i % 6];
    x.last = lasts[i % 5];
    x.city = cities[(i / 5) % 5];
    x.email = kv::text::Utf8ToUtf16("user" + std::to_string(i) + "@example.com");
    x.value = static_cast<double>(rng() % 20000) / 100.0;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", x.value);
    x.amount = kv::text::Utf8ToUtf16(buf);
    x.date = u"2024-03-" + kv::text::Utf8ToUtf16(std::to_string(1 + i % 28));
  }
  return r;
}

std::u16string Fill(const std::u16string& filler, size_t size) {
  std::u16string s;
  while (s.size() < size) s += filler;
  s.resize(size);
  return s;
}

// Templates with five field markers and one conditional block.
struct Templates {
  std::u16string plain;
  std::u16string html;
  Templates() {
    std::u16string line = u"Thank you for shopping with us; we appreciate your business very much.\r\n";
    plain = u"Dear {first} {last},\r\n\r\nyour order from {date} is on its way to {city}.\r\n{if}Your total of "
            u"{amount} EUR qualifies for free delivery.\r\n{endif}" +
            Fill(line, 2048 - 200) + u"Regards\r\n";
    std::u16string hline = u"<tr><td class=\"item\">Article</td><td class=\"price\">12.50 EUR</td></tr>\r\n";
    html = u"<html><body><p>Dear {first} {last},</p>\r\n<p>your order from {date} is on its way to {city}.</p>\r\n"
           u"{if}<p>Your total of {amount} EUR qualifies for free delivery.</p>\r\n{endif}<table>\r\n" +
           Fill(hline, 4096 - 300) + u"</table></body></html>\r\n";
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

long PeakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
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
  state.counters["peak_rss_MiB"] = static_cast<double>(PeakRssKiB()) / 1024.0;
  state.counters["failures"] = static_cast<double>(failures);
}

BENCHMARK_CAPTURE(Compose, alternative_utf8_qp, false)->Iterations(10000)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Compose, with_50k_attachment, true)->Iterations(10000)->Repetitions(5)->Unit(benchmark::kMillisecond);

}  // namespace

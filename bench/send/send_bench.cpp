// Whole sends through the engine: a CSV project of N records (default
// 10,000; a 6.8 KB message with five fields and one IF block, with and
// without a 50 KB attachment) is sent as a test run with one worker, then
// for real to postfix's smtp-sink on 127.0.0.1 with 1, 10 and 20 workers,
// beside smtp-source sending messages of the same size with the same number
// of sessions, one message per connection, to the same sink.
//
// With --sinks 2 the connections are spread over two sinks: the engine runs
// two sends at once, each with half the workers and half the records (two
// projects over the two halves of the data), one to each sink, and
// smtp-source runs twice at once the same way. One smtp-sink process is a
// single event loop that saturates one core near 3,000-4,000 connections a
// second; two of them keep the sink from capping both sides on a loaded
// machine. Up to five sinks work the same way (--sinks 5 splits 10 and 20
// workers alike), for a quieter machine where two sinks still run near a
// full core each.
//
// usage: send_bench [RECORDS] [--threads "1 10 20"] [--no-attachment|--only-attachment]
//                   [--test-run-only] [--sinks 1-5]
//        send_bench --project FILE [--threads "10"] [--runs N]
// The second form sends a saved project as it is (its own data source and
// texts) to one sink, N times, without smtp-source: the headless rate that
// bench/mailer/send_responsiveness.sh sets beside the window's.
// Prints messages per second, the ratio to smtp-source and the peak memory
// (resident set) of the process after each run; beside every ratio the
// sinks' CPU during each side's run, per message and as a share of one core
// (near 100 % per sink: the sink, not the sender, set the pace), and the CPU
// and context switches per message of the engine and of smtp-source.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "bench/data/bench_rss.h"
#include "bench/data/bench_workload.h"
#include "engine/src/module.h"
#include "engine/src/project/project.h"
#include "engine/src/send/composer.h"
#include "engine/src/send/smtp_client.h"
#include "platform/text/text.h"
#include "tests/peers/peer.h"

using namespace kv::engine;
using Clock = std::chrono::steady_clock;

namespace {

long PeakRssMiB() { return kv::bench::PeakRssKiB() / 1024; }

// CPU seconds this process (or its finished children: smtp-source and the
// shell around it) has used, in user space and in the kernel, and its
// context switches (voluntary and forced).
struct Cpu {
  double user = 0, sys = 0;
  long switches = 0;
};
Cpu CpuOf(int who) {
  rusage ru{};
  getrusage(who, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {secs(ru.ru_utime), secs(ru.ru_stime), ru.ru_nvcsw + ru.ru_nivcsw};
}
Cpu OwnCpu() { return CpuOf(RUSAGE_SELF); }
Cpu ChildrenCpu() { return CpuOf(RUSAGE_CHILDREN); }

// Sockets in TIME_WAIT on this machine (IPv4), from /proc/net/sockstat.
long TimeWaitSockets() {
  std::ifstream in("/proc/net/sockstat");
  std::string word;
  while (in >> word)
    if (word == "tw") {
      long n = 0;
      in >> n;
      return n;
    }
  return -1;
}

// CPU seconds the processes have used, from /proc/PID/stat (fields 14 and 15).
double CpuSeconds(const std::vector<pid_t>& pids) {
  double ticks = 0;
  for (pid_t p : pids) {
    std::ifstream in("/proc/" + std::to_string(p) + "/stat");
    std::string stat;
    std::getline(in, stat);
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if (i == 14) utime = std::stoull(f);
      if (i == 15) stime = std::stoull(f);
    }
    ticks += static_cast<double>(utime + stime);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string XmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else out += c;
  }
  return out;
}

struct Workload {
  std::string project;
  size_t dataBytes = 0;
};

// The CSV source, the attachment and the project file in `dir`.
Workload Write(const std::string& dir, size_t records, bool attachment, size_t firstRecord = 0) {
  // Written line by line, so that the file's text never sits in this
  // process's memory and the peak measured is the engine's.
  std::string csvPath = dir + "/recipients.csv";
  std::ofstream csv(csvPath, std::ios::binary);
  size_t csvBytes = 0;
  auto put = [&](const std::string& line) {
    csv << line;
    csvBytes += line.size();
  };
  put(std::string(kv::bench::kRecipientCsvHeader));
  std::mt19937 rng(1);
  for (size_t i = 0; i < records; ++i)
    put(kv::bench::RecipientCsvLine(kv::bench::MakeRecipient(firstRecord + i, rng)));
  csv.close();
  std::string attach;
  if (attachment) {
    std::string bytes(50 * 1024, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    std::string path = dir + "/offer.pdf";
    std::ofstream(path, std::ios::binary) << bytes;
    attach = "<%ATTACH \"" + path + "\"%>";
  }
  const std::string plain = kv::bench::PlainBody(kv::bench::ScriptMarkup()) + attach;
  const std::string html = kv::bench::HtmlBody(kv::bench::ScriptMarkup());
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kvproject version=\"2\">\n"
      "<project_id>0F8D2C3A-1B2C-4D5E-8F90-A1B2C3D4E5F6</project_id>\n"
      "<database type=\"4\" first_row_header=\"1\" csv_delimiter=\",\"><connection_string>" +
      XmlEscape(csvPath) +
      "</connection_string><source_string></source_string></database>\n"
      "<header request_return_receipt=\"0\"><sender_name>Shop</sender_name><sender_email>shop@example.com"
      "</sender_email><receipt_name>" + XmlEscape("<%[First]%> <%[Last]%>") +
      "</receipt_name><receipt_db_field>Email</receipt_db_field><reply_to_name></reply_to_name>"
      "<reply_to_email></reply_to_email><subject>" + XmlEscape("Hello <%[First]%>") +
      "</subject><filter></filter><charset encode_headers=\"1\">utf-8</charset>"
      "<script name=\"KvMailer\"><open_delim>&lt;%</open_delim><close_delim>%&gt;</close_delim></script>"
      "</header>\n<plain_text>" + XmlEscape(plain) + "</plain_text>\n<html_text>" + XmlEscape(html) +
      "</html_text>\n</kvproject>\n";
  Workload w;
  w.project = dir + "/mailing.kvq";
  std::ofstream(w.project, std::ios::binary) << xml;
  w.dataBytes = csvBytes;
  return w;
}

class NoGate final : public RecordGate {
 public:
  bool TakeDuplicate(std::u16string_view) override { return false; }
  bool ListsAdmit(std::u16string_view) const override { return true; }
};

// The size of the first record's message as written for the wire.
size_t MessageSize(IKvProject* project) {
  ComPtr<IKvDataProvider> provider;
  project->get_DataProvider(provider.ReleaseAndGetAddressOf());
  provider->MoveFirst();
  SendSettings settings;
  settings.charset = u"utf-8";
  std::map<std::u16string, int> charsets{{u"utf-8", 65001}};
  MessageComposer composer(settings, charsets);
  NoGate gate;
  RecordJob job;
  CMailMessage message;
  composer.Compose(project, provider.get(), gate, job, message);
  std::string out;
  message.WriteMessage(out);
  return out.size();
}

struct RunResult {
  double seconds = 0;
  LONG sent = 0;
};

RunResult Send(IKvProject* project, bool testRun, int threads, int port) {
  auto client = KvSmtpClientImpl::Create();
  client->putref_Project(project);
  client->put_HostName(Bstr(u"127.0.0.1"));
  client->put_SmtpPort(static_cast<int16_t>(port));
  client->put_ThreadCount(static_cast<int16_t>(threads));
  client->put_RetryCount(1);
  client->put_Timeout(30);
  client->put_Charset(Bstr(u"utf-8"));
  auto t0 = Clock::now();
  if (client->SendMail(testRun ? VARIANT_TRUE : VARIANT_FALSE) != S_OK) {
    std::fprintf(stderr, "SendMail refused\n");
    return {};
  }
  client->EventQueue()->RunUntil(
      [&] {
        VARIANT_BOOL sending = VARIANT_TRUE;
        client->get_IsSending(&sending);
        return sending == VARIANT_FALSE;
      },
      std::chrono::hours(2));
  RunResult r;
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  client->get_statSent(&r.sent);
  client->EventQueue()->RunFor(std::chrono::milliseconds(0));
  return r;
}

void Row(const std::string& what, long messages, double seconds, const std::string& extra) {
  std::printf("%-44s %8ld %9.2f %9.0f  %5ld MiB  %s\n", what.c_str(), messages, seconds,
              seconds > 0 ? static_cast<double>(messages) / seconds : 0.0, PeakRssMiB(), extra.c_str());
  std::fflush(stdout);
}

// CPU seconds of every process of the sinks.
double SinkCpu(const std::vector<std::unique_ptr<kv::test::Peer>>& sinks) {
  double total = 0;
  for (const auto& sink : sinks) total += CpuSeconds(sink->ProcessTree());
  return total;
}

// The sends of `projects`, one to each sink with `threads` workers each, all
// at once; the time is until the last ends, the count is their sum.
RunResult SendAll(const std::vector<ComPtr<IKvProject>>& projects, bool testRun, int threads,
                  const std::vector<std::unique_ptr<kv::test::Peer>>& sinks) {
  if (projects.size() == 1) return Send(projects[0].get(), testRun, threads, sinks.empty() ? 0 : sinks[0]->port());
  std::vector<RunResult> results(projects.size());
  std::vector<std::thread> runs;
  for (size_t i = 0; i < projects.size(); ++i)
    runs.emplace_back([&, i] { results[i] = Send(projects[i].get(), testRun, threads, sinks[i]->port()); });
  for (auto& t : runs) t.join();
  RunResult all;
  for (const RunResult& r : results) {
    all.seconds = std::max(all.seconds, r.seconds);
    all.sent += r.sent;
  }
  return all;
}

// smtp-source into each sink at once, `sessions` sessions each, the
// messages of `records` split like the projects' records.
struct SourceResult {
  long messages = 0;
  double seconds = 0;
  bool ok = true;
};
SourceResult SourceAll(const std::vector<std::unique_ptr<kv::test::Peer>>& sinks, int sessions,
                       const std::vector<size_t>& records, size_t size) {
  std::vector<kv::test::ShellResult> results(sinks.size());
  std::vector<std::thread> runs;
  const auto t0 = Clock::now();
  for (size_t i = 0; i < sinks.size(); ++i)
    runs.emplace_back([&, i] {
      results[i] = kv::test::RunPeersFunction(
          "postfix_source_rate",
          {std::to_string(sinks[i]->port()), std::to_string(sessions), std::to_string(records[i]), "-l",
           std::to_string(size), "-f", "shop@example.com", "-t", "user@example.com"},
          std::chrono::seconds(3600));
    });
  for (auto& t : runs) t.join();
  SourceResult r;
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  for (const auto& src : results) {
    long m = 0;
    double secs = 0, rate = 0;
    if (!src.ok() || std::sscanf(src.out.c_str(), "%ld %lf %lf", &m, &secs, &rate) != 3) {
      std::fprintf(stderr, "smtp-source failed: %s\n", src.err.c_str());
      r.ok = false;
    }
    r.messages += m;
    // One sink: smtp-source's own timing, as before; several: the wall
    // time around all of them.
    if (sinks.size() == 1) r.seconds = secs;
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  size_t records = 10000;
  std::vector<int> threads = {1, 10, 20};
  bool withPlain = true, withAttachment = true, testOnly = false;
  size_t sinkCount = 1;
  std::string savedProject;
  int runs = 1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--threads" && i + 1 < argc) {
      threads.clear();
      std::istringstream in(argv[++i]);
      int t;
      while (in >> t) threads.push_back(t);
    } else if (a == "--sinks" && i + 1 < argc && std::strlen(argv[i + 1]) == 1 && argv[i + 1][0] >= '1' &&
               argv[i + 1][0] <= '5') {
      sinkCount = std::stoul(argv[++i]);
    } else if (a == "--project" && i + 1 < argc) {
      savedProject = argv[++i];
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--no-attachment") {
      withAttachment = false;
    } else if (a == "--only-attachment") {
      withPlain = false;
    } else if (a == "--test-run-only") {
      testOnly = true;
    } else if (!a.empty() && a[0] >= '0' && a[0] <= '9') {
      records = std::stoul(a);
    } else {
      std::fprintf(stderr, "usage: %s [RECORDS] [--threads \"1 10 20\"] [--no-attachment|--only-attachment] "
                           "[--test-run-only] [--sinks 1-5]\n       %s --project FILE [--threads \"10\"] [--runs N]\n",
                   argv[0], argv[0]);
      return 2;
    }
  }
  // The project schema and template lie beside the engine's programs.
  std::string bin = std::string(KV_BIN_DIR);
  SetProjectDataDirForTesting(bin);

  std::vector<std::unique_ptr<kv::test::Peer>> sinks;
  if (!testOnly) {
    for (size_t i = 0; i < sinkCount; ++i) {
      sinks.push_back(std::make_unique<kv::test::Peer>("postfix_sink"));
      auto started = sinks.back()->Start({});
      if (!started) {
        std::fprintf(stderr, "postfix smtp-sink did not start: %s\n", started.message());
        return 1;
      }
    }
  }
  if (!savedProject.empty()) {
    ComPtr<IKvProject> project;
    CreateEngineObject(CLSID_KvProject, &project);
    if (FAILED(project->Open(Bstr(kv::text::Utf8ToUtf16(savedProject))))) {
      std::fprintf(stderr, "the project did not open\n");
      return 1;
    }
    std::printf("%-44s %8s %9s %9s  %9s\n", "run", "messages", "seconds", "msg/s", "peak RSS");
    for (int t : threads) {
      for (int i = 0; i < runs; ++i) {
        const Cpu own0 = OwnCpu();
        RunResult r = Send(project.get(), false, t, sinks[0]->port());
        const Cpu own1 = OwnCpu();
        char cpu[96];
        std::snprintf(cpu, sizeof cpu, "engine CPU %.0f us/msg", r.sent > 0 ? (own1.user + own1.sys - own0.user - own0.sys) * 1e6 / r.sent : 0.0);
        Row("headless send, " + std::to_string(t) + " workers", r.sent, r.seconds, cpu);
      }
    }
    return 0;
  }
  // The records of each send: all of them, or one share per sink.
  std::vector<size_t> shares;
  for (size_t i = 0; i < sinkCount; ++i) shares.push_back(records / sinkCount + (i < records % sinkCount ? 1 : 0));

  std::printf("%-44s %8s %9s %9s  %9s\n", "run", "messages", "seconds", "msg/s", "peak RSS");
  for (bool attachment : {false, true}) {
    if ((attachment && !withAttachment) || (!attachment && !withPlain)) continue;
    std::vector<std::unique_ptr<kv::test::PeerDir>> dirs;
    std::vector<ComPtr<IKvProject>> projects;
    size_t dataBytes = 0;
    const long base = PeakRssMiB();
    for (size_t i = 0, first = 0; i < sinkCount; first += shares[i], ++i) {
      dirs.push_back(std::make_unique<kv::test::PeerDir>());
      Workload w = Write(dirs.back()->path(), shares[i], attachment, first);
      dataBytes += w.dataBytes;
      ComPtr<IKvProject> project;
      CreateEngineObject(CLSID_KvProject, &project);
      if (FAILED(project->Open(Bstr(kv::text::Utf8ToUtf16(w.project))))) {
        std::fprintf(stderr, "the project did not open\n");
        return 1;
      }
      projects.push_back(project);
    }
    size_t size = MessageSize(projects[0].get());
    const std::string kind = attachment ? "+50KB" : "plain";
    std::printf("-- %zu records, message %zu bytes (%s), data file %zu bytes; peak %ld MiB before the project "
                "opened, %ld MiB once open; %zu sink%s\n",
                records, size, kind.c_str(), dataBytes, base, PeakRssMiB(), sinkCount, sinkCount > 1 ? "s" : "");
    RunResult test = Send(projects[0].get(), true, 1, sinks.empty() ? 0 : sinks[0]->port());
    Row("test run, 1 worker (" + kind + ")", test.sent, test.seconds, "");
    if (testOnly) continue;
    for (int t : threads) {
      // With two sinks each side's sessions are split between them.
      const int each = std::max<int>(1, t / static_cast<int>(sinkCount));
      const int used = each * static_cast<int>(sinkCount);
      double sink0 = SinkCpu(sinks);
      const Cpu own0 = OwnCpu();
      const long tw0 = TimeWaitSockets();
      RunResult r = SendAll(projects, false, each, sinks);
      const Cpu own1 = OwnCpu();
      const long tw1 = TimeWaitSockets();
      const double sinkEngine = SinkCpu(sinks) - sink0;
      sink0 = SinkCpu(sinks);
      const Cpu source0 = ChildrenCpu();
      SourceResult src = SourceAll(sinks, each, shares, size);
      const Cpu source1 = ChildrenCpu();
      const double sinkSource = SinkCpu(sinks) - sink0;
      const long m = src.messages;
      const double secs = src.seconds;
      const double rate = secs > 0 && src.ok ? static_cast<double>(m) / secs : 0;
      double ours = r.seconds > 0 ? static_cast<double>(r.sent) / r.seconds : 0;
      // The sinks' CPU beside the ratio: per message and as a share of one
      // core per sink, for each side's run.
      auto busy = [&](double cpu, double wall) {
        return wall > 0 ? 100.0 * cpu / wall / static_cast<double>(sinkCount) : 0.0;
      };
      auto us = [](double seconds, long n) { return n > 0 ? seconds * 1e6 / static_cast<double>(n) : 0.0; };
      char ratio[160];
      std::snprintf(ratio, sizeof ratio, "ratio %.2f to smtp-source (sink CPU %.0f%% / %.0f%% of a core per sink)",
                    rate > 0 ? ours / rate : 0.0, busy(sinkEngine, r.seconds), busy(sinkSource, secs));
      // Wall time per message, and the CPU time per message of the engine and
      // of the sink, tell whether a slower run is the sender's or the sink's.
      // The context switches per message beside them: a thread per
      // connection against smtp-source's one event loop per process.
      auto per = [](long count, long n) { return n > 0 ? static_cast<double>(count) / static_cast<double>(n) : 0.0; };
      char engineCpu[448], sourceCpu[256];
      std::snprintf(engineCpu, sizeof engineCpu,
                    "%s; %.0f us/msg, engine CPU %.0f us/msg user + %.0f kernel, %.1f context switches/msg, "
                    "sink CPU %.0f us/msg; TIME_WAIT sockets %ld -> %ld",
                    ratio, us(r.seconds, r.sent), us(own1.user - own0.user, r.sent), us(own1.sys - own0.sys, r.sent),
                    per(own1.switches - own0.switches, r.sent), us(sinkEngine, r.sent), tw0, tw1);
      std::snprintf(sourceCpu, sizeof sourceCpu,
                    "%.0f us/msg, smtp-source CPU %.0f us/msg user + %.0f kernel, %.1f context switches/msg, "
                    "sink CPU %.0f us/msg (%.0f%% of a core per sink)",
                    us(secs, m), us(source1.user - source0.user, m), us(source1.sys - source0.sys, m),
                    per(source1.switches - source0.switches, m), us(sinkSource, m), busy(sinkSource, secs));
      const std::string spread = sinkCount > 1 ? " over " + std::to_string(sinkCount) + " sinks" : "";
      Row("engine send, " + std::to_string(used) + " workers" + spread + " (" + kind + ")", r.sent, r.seconds,
          engineCpu);
      Row("smtp-source, " + std::to_string(used) + " sessions" + spread + ", " + std::to_string(size) + " B", m, secs,
          sourceCpu);
    }
  }
  return 0;
}

// The whole work of a send except the network, on one thread: open a
// project, then for every record of its source compose the message as a
// sending worker does (recipient, merge of subject, name and bodies, parts,
// attachments) and write its full MIME text, as the socket would before
// DATA. The clock runs from before the project is opened, as the peers'
// clocks run from before they read their workload.
//
// usage: compose_bench PROJECT.kvq [--no-cache] [--dump FILE]
// Prints one line:
//   compose_engine msgs=N secs=S msgs_per_s=R avg_bytes=B peak_rss_MiB=M failures=F
// --no-cache writes every attachment from its file, as without a send run.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "bench/data/bench_rss.h"
#include "engine/src/mime/attachment_cache.h"
#include "engine/src/module.h"
#include "engine/src/project/project.h"
#include "engine/src/send/charsets.h"
#include "engine/src/send/composer.h"
#include "platform/text/text.h"

using namespace kv::engine;

namespace {

class NoGate final : public RecordGate {
 public:
  bool TakeDuplicate(std::u16string_view) override { return false; }
  bool ListsAdmit(std::u16string_view) const override { return true; }
};

}  // namespace

int main(int argc, char** argv) {
  std::string projectPath, dump;
  bool cache = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--no-cache") {
      cache = false;
    } else if (a == "--dump" && i + 1 < argc) {
      dump = argv[++i];
    } else if (projectPath.empty() && !a.empty() && a[0] != '-') {
      projectPath = a;
    } else {
      projectPath.clear();
      break;
    }
  }
  if (projectPath.empty()) {
    std::fprintf(stderr, "usage: %s PROJECT.kvq [--no-cache] [--dump FILE]\n", argv[0]);
    return 2;
  }
  SetProjectDataDirForTesting(KV_BIN_DIR);

  const auto t0 = std::chrono::steady_clock::now();
  ComPtr<IKvProject> project;
  if (FAILED(CreateEngineObject(CLSID_KvProject, &project)) ||
      FAILED(project->Open(Bstr(kv::text::Utf8ToUtf16(projectPath))))) {
    std::fprintf(stderr, "the project %s did not open\n", projectPath.c_str());
    return 1;
  }
  ComPtr<IKvDataProvider> provider;
  if (FAILED(project->get_DataProvider(provider.ReleaseAndGetAddressOf())) || !provider) {
    std::fprintf(stderr, "the project has no data source\n");
    return 1;
  }
  std::u16string ansi;
  const std::map<std::u16string, int> charsets = BuildMailCharsetTable(&ansi);
  // The charset the sending client is given, as the workload's project
  // names it.
  SendSettings settings;
  settings.charset = u"utf-8";
  MessageComposer composer(settings, charsets);
  AttachmentCache attachments;
  NoGate gate;

  long messages = 0, failures = 0;
  size_t bytes = 0;
  std::string out;
  provider->MoveFirst();
  for (VARIANT_BOOL eof = VARIANT_FALSE; SUCCEEDED(provider->get_EOF(&eof)) && !eof; provider->MoveNext()) {
    RecordJob job;
    CMailMessage message;
    if (cache) message.attachmentCache = &attachments;
    composer.Compose(project.get(), provider.get(), gate, job, message);
    if (job.result != seSuccess || !message.WriteMessage(out)) {
      ++failures;
      continue;
    }
    if (messages == 0 && !dump.empty()) std::ofstream(dump, std::ios::binary) << out;
    ++messages;
    bytes += out.size();
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("compose_engine msgs=%ld secs=%.3f msgs_per_s=%.0f avg_bytes=%zu peak_rss_MiB=%.1f failures=%ld\n",
              messages, secs, secs > 0 ? static_cast<double>(messages) / secs : 0.0,
              messages ? bytes / static_cast<size_t>(messages) : 0,
              static_cast<double>(kv::bench::PeakRssKiB()) / 1024.0, failures);
  return failures == 0 ? 0 : 1;
}

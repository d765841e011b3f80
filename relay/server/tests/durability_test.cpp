// The relay says 250 to a message only once the message is on disk: each
// queue file synced, renamed into the queue, and the queue folder synced
// after the renames. A kill -9 keeps the page cache, so only the order of
// the calls shows this: RelaySrv runs with a preloaded library that notes
// every sync, rename and socket send in order (sync_trace/sync_trace.c).
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "relay/server/tests/relay_fixture.h"

namespace kv::relay {
namespace {

using namespace std::chrono_literals;

using RelayDurability = test::RelayProgram;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST_F(RelayDurability, TheMessageAndTheQueueFolderAreSyncedBeforeThe250) {
  auto settings = CompleteSettings();
  settings.push_back(test::RegDword("MaxOut", 0));  // nothing leaves the queue
  test::WriteRelaySettings(settingsDir, settings);
  const std::string trace = base + "/sync.trace";
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  // A preloaded library comes before a sanitizer's runtime, which would refuse
  // to start otherwise.
  asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
  pid_t relay = Start("relay.out", {"LD_PRELOAD=" KV_SYNC_TRACE_LIB, "KV_SYNC_TRACE=" + trace, "ASAN_OPTIONS=" + asan});
  ASSERT_TRUE(test::WaitFor(
      [&] {
        net::Socket probe;
        net::NetError err;
        return probe.Connect("127.0.0.1", port, 200ms, &err);
      },
      20s))
      << Output();
  ASSERT_EQ(test::HandOver(port, {"a@example.test", "b@example.test"}, "Subject: durable\r\n\r\nbody\r\n"),
            "250 Mail Received OK");
  ::kill(relay, SIGTERM);
  EXPECT_EQ(Finish(relay, 20s), 0) << Output();

  // Renames name the paths the relay was given; syncs name the real ones.
  const std::string queGiven = root + "Que";
  const std::string que = std::filesystem::canonical(queGiven).string();
  const auto events = Lines(test::ReadFile(trace));
  auto find = [&](auto match, size_t from = 0) {
    for (size_t i = from; i < events.size(); ++i)
      if (match(events[i])) return i;
    return events.size();
  };
  auto all = [&] {
    std::string s;
    for (const auto& e : events) s += e + "\n";
    return s;
  };
  const size_t reply = find([](const std::string& e) { return e == "send 250 Mail Received OK"; });
  ASSERT_LT(reply, events.size()) << "the reply to the message was never sent:\n" << all();

  // Both entries were renamed into the queue before the reply; each was
  // synced under its temporary name before its rename.
  const std::string renamePrefix = "rename " + queGiven + "/tmp/";
  size_t lastRename = 0;
  int renamed = 0;
  for (size_t i = 0; i < reply; ++i) {
    if (events[i].rfind(renamePrefix, 0) != 0) continue;
    ++renamed;
    lastRename = i;
    const std::string tmp = events[i].substr(renamePrefix.size(), events[i].find(' ', renamePrefix.size()) -
                                                                      renamePrefix.size());
    const std::string synced = "fsync " + que + "/tmp/" + tmp;
    EXPECT_LT(find([&](const std::string& e) { return e == synced; }), i)
        << "queue file " << tmp << " was not synced before its rename:\n" << all();
  }
  EXPECT_EQ(renamed, 2) << all();
  // The folder that holds the new names was synced after the renames and
  // before the reply.
  EXPECT_LT(find([&](const std::string& e) { return e == "fsync " + que; }, lastRename + 1), reply)
      << "the queue folder was not synced between the renames and the reply:\n" << all();
}

}  // namespace
}  // namespace kv::relay

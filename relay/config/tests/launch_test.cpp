// Launch Server and Stop Server over a fake relay and a recording page: the
// questions and what each answer does, the follow on the timer, the boxes.
#include <gtest/gtest.h>

#include <deque>

#include "relay/config/core/relay_launch.h"

namespace kv::relaycfg {
namespace {

using kv::settings::StringValue;
using Answer = ILaunchView::Answer;

// A relay without a process: the test sets its answers beforehand and reads afterwards what was
// asked of it. The followers it returns hold a pointer to it, so it must outlive the flow that
// polls them.
class FakeRelay final : public IRelayControl {
 public:
  bool IsRunning(const std::string&) override { return running; }
  // The root is recorded before the error is looked at, so launchedFrom also lists attempts that
  // failed. A failed start returns a null follower together with the error text.
  Follower Launch(const std::string& root, std::string* error) override {
    launchedFrom.push_back(root);
    if (!launchError.empty()) {
      *error = launchError;
      return nullptr;
    }
    return [this] { return Next(); };
  }
  std::string SettingsProblem() override { return problem; }
  // Counts the request and returns the answer the test has set. With the default, Signalled, the
  // flow goes on to follow the stop through WatchStop.
  StopRequest RequestStop(int* pid, std::string*) override {
    ++stopRequests;
    *pid = 4242;
    return stopAnswer;
  }
  // Draws on the same queue as the follower of a launch, so a test scripts both kinds of follow
  // through polls.
  Follower WatchStop() override {
    return [this] { return Next(); };
  }
  // Hands out the scripted reports in order, one per poll. An empty queue reads as Pending, so a
  // follow goes on until the test scripts an end for it.
  WatchReport Next() {
    if (polls.empty()) return WatchState::Pending;
    const WatchReport s = polls.front();
    polls.pop_front();
    return s;
  }

  // Set by the test alone; neither Launch nor RequestStop changes it.
  bool running = false;
  // When not empty, Launch fails with this text.
  std::string launchError;
  // What the relay's settings are said to be wrong about; empty means no complaint.
  std::string problem;
  StopRequest stopAnswer = StopRequest::Signalled;
  std::deque<WatchReport> polls;
  std::vector<std::string> launchedFrom;
  int stopRequests = 0;
};

// Stands in for the window: questions are answered from a queue, and boxes, status and busy
// changes are kept for the test to compare.
class RecordingView final : public ILaunchView {
 public:
  // Without a scripted answer the question is cancelled, so an unexpected one stops the launch
  // instead of letting it pass. The suffix lets a test see whether the question was put as a
  // warning.
  Answer Ask(const std::string& question, bool warning) override {
    asked.push_back(question + (warning ? " [warning]" : ""));
    if (answers.empty()) return Answer::Cancel;
    const Answer a = answers.front();
    answers.pop_front();
    return a;
  }
  void ShowInfo(const std::string& text) override { boxes.push_back("info: " + text); }
  void ShowWarning(const std::string& text) override { boxes.push_back("warning: " + text); }
  void SetStatus(bool running) override { status = running ? "Running" : "Stopped"; }
  void SetBusy(bool b) override { busy.push_back(b); }

  std::deque<Answer> answers;
  std::vector<std::string> asked;
  std::vector<std::string> boxes;
  std::string status;
  // A history rather than the last state, so that a repeated or missing change shows up.
  std::vector<bool> busy;
};

// The flow is built on the page, the fake relay and the view, and the page on the store. Members
// are constructed in the order they are declared, so flow has to stay last and store ahead of
// page.
class Launching : public ::testing::Test {
 protected:
  void SetUp() override {
    store.relayKey = true;
    store.Put(StringValue("RootPath", "/opt/relay"));
    // Loading comes after the store is filled, so the page knows the root path and its list counts
    // as unchanged. A launch in these tests therefore does not ask about applying it.
    page.Load();
  }

  MemoryConfigStore store;
  GeneralPage page{store};
  FakeRelay relay;
  RecordingView view;
  RelayLaunch flow{page, relay, view};
};

TEST_F(Launching, StartIsFollowedUntilTheRelayHoldsItsLockThenSaysSo) {
  relay.polls = {WatchState::Pending, WatchState::Done};
  flow.Launch();
  EXPECT_TRUE(view.asked.empty());
  EXPECT_EQ(relay.launchedFrom, std::vector<std::string>{"/opt/relay"});
  EXPECT_TRUE(flow.Busy());
  EXPECT_EQ(view.busy, std::vector<bool>{true});
  flow.Launch();  // while followed: nothing
  // A stop during a follow is dropped as well, which the counts below confirm: one launch, no stop
  // request.
  flow.Stop();
  EXPECT_EQ(relay.launchedFrom.size(), 1u);
  EXPECT_EQ(relay.stopRequests, 0);

  flow.Poll();
  EXPECT_TRUE(flow.Busy());
  EXPECT_TRUE(view.boxes.empty());
  flow.Poll();
  EXPECT_FALSE(flow.Busy());
  // One change each way: the two ignored calls and the pending poll left no trace.
  EXPECT_EQ(view.busy, (std::vector<bool>{true, false}));
  // The fake's running flag is still false here, so the status comes from the Done report and not
  // from asking the relay again.
  EXPECT_EQ(view.status, "Running");
  EXPECT_EQ(view.boxes, std::vector<std::string>{"info: The server has been successfully launched"});
}

// What each answer to "apply the changed list first?" does.
TEST_F(Launching, AChangedListIsAppliedKeptOrTheLaunchCancelled) {
  struct Case {
    const char* name;
    Answer answer;
    bool refuseWrite;
    bool launched;
    bool written;
    // Beginnings of the expected boxes, not whole texts, since a refused write adds details of its
    // own.
    std::vector<std::string> boxes;
  };
  // Yes saves and launches, No launches with the stored list left as it was, and Cancel does
  // neither. When the save is refused, the launch is given up too, with a warning.
  const Case cases[] = {
      {"yes", Answer::Yes, false, true, true, {}},
      {"no", Answer::No, false, true, false, {}},
      {"cancel", Answer::Cancel, false, false, false, {}},
      {"yes, write refused", Answer::Yes, true, false, false, {"warning: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own store and page, because a successful save would leave the list
    // unchanged and the next case would not be asked.
    MemoryConfigStore s;
    s.Put(StringValue("RootPath", "/opt/relay"));
    s.relayKey = true;
    s.refuse = c.refuseWrite;
    GeneralPage p(s);
    p.Load();
    ASSERT_EQ(p.Add("10.0.0.1"), GeneralPage::AddResult::Added);
    FakeRelay r;
    RecordingView v;
    v.answers = {c.answer};
    RelayLaunch f(p, r, v);
    f.Launch();
    EXPECT_EQ(v.asked, std::vector<std::string>{launch_text::kApplyFirst});
    EXPECT_EQ(!r.launchedFrom.empty(), c.launched);
    EXPECT_EQ(s.relayWrites > 0, c.written);
    // The sizes must agree before the loop indexes both lists.
    ASSERT_EQ(v.boxes.size(), c.boxes.size());
    for (size_t i = 0; i < c.boxes.size(); ++i) EXPECT_EQ(v.boxes[i].rfind(c.boxes[i], 0), 0u) << v.boxes[i];
  }
}

TEST_F(Launching, BesideARunningRelayOnlyAYesLaunchesAnother) {
  relay.running = true;
  for (Answer a : {Answer::No, Answer::Cancel}) {
    // Neither answer starts a follow, so the same flow is free for the next launch.
    view.answers = {a};
    flow.Launch();
  }
  EXPECT_TRUE(relay.launchedFrom.empty());
  view.answers = {Answer::Yes};
  flow.Launch();
  EXPECT_EQ(relay.launchedFrom.size(), 1u);
  // Three launches, one question each; the answer is not remembered from one to the next.
  EXPECT_EQ(view.asked.size(), 3u);
  EXPECT_EQ(view.asked[0], std::string(launch_text::kAlreadyRunning) + " [warning]");
}

TEST_F(Launching, AFailedStartSaysWhy) {
  relay.launchError = "No such file: /opt/relay/RelaySrv";
  flow.Launch();
  // No follower came back, so there is nothing to poll and the buttons must not stay blocked.
  EXPECT_FALSE(flow.Busy());
  EXPECT_EQ(view.boxes, std::vector<std::string>{"warning: Couldn't launch the server\n\nNo such file: /opt/relay/RelaySrv"});

  // Started, but it ended without holding its lock: the relay's complaint
  // about its settings, when it has one.
  relay.launchError.clear();
  relay.problem = "ListenPort is not a number";
  // This report carries no text of its own, so the box falls back on what SettingsProblem says.
  relay.polls = {WatchState::Failed};
  view.boxes.clear();
  flow.Launch();
  flow.Poll();
  EXPECT_EQ(view.status, "Stopped");
  EXPECT_EQ(view.boxes, std::vector<std::string>{"warning: Couldn't launch the server\n\nListenPort is not a number"});
}

// The relay's own reason comes before any guess from its settings; a relay
// that ended because another one serves its queue is no failure.
TEST_F(Launching, TheRelaysOwnReasonIsShownAndAServedQueueIsNoFailure) {
  struct Case {
    const char* name;
    WatchReport report;
    std::string problem;
    std::string box;
  };
  const std::string couldNot = std::string("warning: ") + launch_text::kCouldNotLaunch + "\n\n";
  // In the second row the report and the settings both offer a reason, and the box holds the
  // report's alone. A served queue gives an information box that names the root folder instead of
  // repeating the report.
  const Case cases[] = {
      {"lock", {WatchState::Failed, "SMTP Server Error: cannot open /opt/relay/RelaySrv.lock: Permission denied"},
       "", couldNot + "SMTP Server Error: cannot open /opt/relay/RelaySrv.lock: Permission denied"},
      {"own reason first", {WatchState::Failed, "SMTP Server Error: SMTP server not configured properly"},
       "ListenPort is not a number", couldNot + "SMTP Server Error: SMTP server not configured properly"},
      {"served", {WatchState::Served, "SMTP Server: Another relay is already running on the queue"}, "",
       std::string("info: ") + launch_text::kAlreadyServed + ": /opt/relay"},
      {"no listener", {WatchState::NoListener, "SMTP Server Error: cannot listen on port 2525: Address in use"}, "",
       std::string("warning: ") + launch_text::kLaunchedWithoutListener +
           "\n\nSMTP Server Error: cannot listen on port 2525: Address in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRelay r;
    RecordingView v;
    // The page can be shared between the cases because its list is unchanged: no question is asked
    // and nothing is saved.
    RelayLaunch f(page, r, v);
    r.problem = c.problem;
    r.polls = {c.report};
    f.Launch();
    f.Poll();
    EXPECT_FALSE(f.Busy());
    EXPECT_EQ(v.boxes, std::vector<std::string>{c.box});
  }
}

// A relay that runs without its port is not reported as launched
// successfully: it shows as running, with a warning that says why it takes
// no messages.
TEST_F(Launching, ARelayWithoutItsListenerShowsRunningWithAWarning) {
  relay.polls = {WatchState::Pending, WatchState::NoListener};
  flow.Launch();
  flow.Poll();
  EXPECT_TRUE(view.boxes.empty());
  relay.running = true;
  flow.Poll();
  EXPECT_FALSE(flow.Busy());
  EXPECT_EQ(view.status, "Running");
  // The report has no text here, so the box ends after the sentence, without the blank line and
  // reason that follow it when there is one.
  EXPECT_EQ(view.boxes, std::vector<std::string>{std::string("warning: ") + launch_text::kLaunchedWithoutListener});
}

TEST_F(Launching, StopIsFollowedUntilTheLockIsFree) {
  relay.running = true;
  relay.polls = {WatchState::Done};
  flow.Stop();
  EXPECT_EQ(relay.stopRequests, 1);
  EXPECT_TRUE(flow.Busy());
  // The test frees the lock itself before the poll that reports Done, as the fake does not link
  // the two.
  relay.running = false;
  flow.Poll();
  EXPECT_FALSE(flow.Busy());
  EXPECT_EQ(view.status, "Stopped");
  EXPECT_EQ(view.boxes, std::vector<std::string>{"info: Server has been stopped"});

  // Nothing running: the status says so, no box.
  relay.stopAnswer = StopRequest::NotRunning;
  view.boxes.clear();
  // Preset to the wrong text, so that the Stopped below can only come from this call.
  view.status = "Running";
  flow.Stop();
  EXPECT_FALSE(flow.Busy());
  EXPECT_EQ(view.status, "Stopped");
  EXPECT_TRUE(view.boxes.empty());
}

}  // namespace
}  // namespace kv::relaycfg

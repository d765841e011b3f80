// DnsResolver against a DNS server written into the test: it records every
// query and answers with whatever bytes a case asks for, well-formed or not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/net/net.h"
#include "relay/dns/dns_resolver.h"
#include "relay/dns/tests/dns_wire.h"

namespace kv::dns {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::Name;
using test::Pointer;
using test::Reply;

// What the fake server does with one query.
struct Answer {
  Bytes reply;                       // the reply body
  bool prefix = true;                // send the two-byte length prefix
  int announcedLength = -1;          // prefix value when not the body's size
  std::chrono::milliseconds delay{0};
  std::chrono::milliseconds trickle{0};  // pause between single bytes
  bool held = false;                     // sent once the test calls Release()
};

class FakeDnsServer {
 public:
  using Responder = std::function<Answer(const Bytes& query)>;
  explicit FakeDnsServer(Responder r) : respond_(std::move(r)) {
    net::NetError err;
    EXPECT_TRUE(listener_.Start("127.0.0.1", 0, [this](net::Socket& s) { Serve(s); }, &err)) << err.text;
  }
  ~FakeDnsServer() {
    Release();
    listener_.Stop();
  }
  uint16_t port() const { return listener_.BoundPort(); }
  // Lets held answers go out.
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    releasedCv_.notify_all();
  }
  std::vector<Bytes> queries() {
    std::lock_guard lk(mu_);
    return queries_;
  }

 private:
  void Serve(net::Socket& s) {
    net::NetError err;
    unsigned char p[2];
    if (!s.ReceiveExact(reinterpret_cast<char*>(p), 2, 5s, &err)) return;
    Bytes q((size_t{p[0]} << 8) | p[1]);
    if (!q.empty() && !s.ReceiveExact(reinterpret_cast<char*>(q.data()), q.size(), 5s, &err)) return;
    {
      std::lock_guard lk(mu_);
      queries_.push_back(q);
    }
    Answer a = respond_(q);
    if (a.held) {
      std::unique_lock lk(mu_);
      releasedCv_.wait(lk, [&] { return released_; });
    }
    if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
    std::string out;
    if (a.prefix) {
      size_t n = a.announcedLength >= 0 ? static_cast<size_t>(a.announcedLength) : a.reply.size();
      out.push_back(static_cast<char>(n >> 8));
      out.push_back(static_cast<char>(n & 0xFF));
    }
    out.append(a.reply.begin(), a.reply.end());
    if (a.trickle.count() > 0) {
      for (char c : out) {
        if (!s.SendAll(std::string_view(&c, 1), 1s, &err)) return;
        std::this_thread::sleep_for(a.trickle);
      }
      return;
    }
    s.SendAll(out, 5s, &err);
  }

  Responder respond_;
  net::Listener listener_;
  std::mutex mu_;
  std::vector<Bytes> queries_;
  bool released_ = false;
  std::condition_variable releasedCv_;
};

FakeDnsServer::Responder Always(Answer a) {
  return [a](const Bytes&) { return a; };
}

DnsResolver ResolverFor(const FakeDnsServer& s) {
  DnsResolver r;
  r.setPort(s.port());
  return r;
}

TEST(DnsQuery, SendsTheQueryAndLoadsTheTable) {
  FakeDnsServer server(Always({test::TwoMxReply().Encode()}));
  DnsResolver r = ResolverFor(server);
  ASSERT_EQ(r.query("127.0.0.1", "example.test", kTypeMX), DnsResolver::kOk) << r.lastError();
  Bytes want;
  ASSERT_TRUE(BuildQuery("example.test", kTypeMX, &want));
  ASSERT_EQ(server.queries().size(), 1u);
  EXPECT_EQ(server.queries()[0], Bytes(want.begin() + 2, want.end()));
  EXPECT_EQ(r.recordCount(), 4);
  EXPECT_EQ(r.records().size(), 4u);
  EXPECT_EQ(r.queriedName(), "example.test");
  EXPECT_FALSE(r.authoritative());
}

TEST(DnsQuery, ArgumentAndConnectionFailures) {
  FakeDnsServer server(Always({test::TwoMxReply().Encode()}));
  const std::string good = "127.0.0.1";
  struct Case {
    const char* what;
    std::string server, name;
    int want;
  } cases[] = {
      {"empty name and empty server", "", "", DnsResolver::kBadName},
      {"empty server", "", "example.test", DnsResolver::kNoConnection},
      {"name with an empty label", good, "a..test", DnsResolver::kBadName},
      {"server name that does not resolve", "no-such-host.invalid", "example.test", DnsResolver::kNoConnection},
  };
  for (const auto& c : cases) {
    DnsResolver r = ResolverFor(server);
    EXPECT_EQ(r.query(c.server, c.name, kTypeMX), c.want) << c.what;
    EXPECT_FALSE(r.lastError().empty()) << c.what;
  }
  EXPECT_TRUE(server.queries().empty());

  // A port nobody listens on: the port of a fake server that has stopped.
  uint16_t deadPort;
  {
    FakeDnsServer gone(Always({}));
    deadPort = gone.port();
  }
  DnsResolver refused;
  refused.setPort(deadPort);
  EXPECT_EQ(refused.query(good, "example.test", kTypeMX), DnsResolver::kNoConnection);
  EXPECT_FALSE(refused.shortOfResources());

  DnsResolver byName = ResolverFor(server);
  EXPECT_EQ(byName.query("localhost", "example.test", kTypeMX), DnsResolver::kOk) << byName.lastError();
}

// A query that cannot get a socket because every descriptor of the process
// is in use fails as a connection failure, and says that the machine, not the
// server or the domain, is at fault; the next query with descriptors free
// says so no longer.
TEST(DnsQuery, LackOfDescriptorsIsToldApartFromAServerThatCannotBeReached) {
  FakeDnsServer server(Always({test::TwoMxReply().Encode()}));
  const uint16_t port = server.port();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // No descriptor below the limit is free: the limit is the lowest free one.
    const int lowest = ::open("/dev/null", O_RDONLY);
    ::close(lowest);
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowest);
    if (lowest < 0 || ::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(10);
    DnsResolver r;
    r.setPort(port);
    if (r.query("127.0.0.1", "example.test", kTypeMX) != DnsResolver::kNoConnection || !r.shortOfResources()) ::_exit(1);
    if (r.authoritativeLookup("127.0.0.1", "example.test", kTypeMX) != DnsResolver::kLookupFailed ||
        !r.shortOfResources())
      ::_exit(2);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    if (r.query("127.0.0.1", "example.test", kTypeMX) != DnsResolver::kOk || r.shortOfResources()) ::_exit(3);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: query, 2: authoritative lookup, 3: query with descriptors free";
}

Bytes FirstBytes(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

TEST(DnsQuery, NoReplyAndSlowReplies) {
  // A reply comes after the time-out because the server holds it until the
  // query has returned; the trickle would last far longer than its time-out
  // (65535 bytes, 20 ms apart), which is long enough for the length prefix
  // to arrive on a loaded machine.
  struct Case {
    const char* what;
    Answer answer;
    int timeoutMs;
    int want;
  } cases[] = {
      {"closed without a byte", Answer{{}, false}, 15000, DnsResolver::kNoResponse},
      {"reply after the time-out", Answer{test::TwoMxReply().Encode(), true, -1, 0ms, 0ms, true}, 500,
       DnsResolver::kNoResponse},
      {"announces 65535 bytes and trickles", Answer{Bytes(65535, 0), true, -1, 0ms, 20ms}, 2000,
       DnsResolver::kBadResponse},
      {"connection closed inside the records", Answer{FirstBytes(test::TwoMxReply().Encode(), 40), true, 137},
       15000, DnsResolver::kBadResponse},
  };
  for (const auto& c : cases) {
    FakeDnsServer server(Always(c.answer));
    DnsResolver r = ResolverFor(server);
    r.setTimeout(c.timeoutMs);
    EXPECT_EQ(r.query("127.0.0.1", "example.test", kTypeMX), c.want) << c.what << ": " << r.lastError();
    server.Release();
  }
}

TEST(DnsQuery, MalformedReplyFailsAndKeepsThePreviousTable) {
  Reply loop;
  test::Append(loop.records, Pointer(30));  // an owner name that points at itself
  loop.ancount = 1;
  Reply nxdomain;
  nxdomain.flags2 = 0x83;
  Reply otherId = test::TwoMxReply();
  otherId.id = 0x0001;
  Reply cut = test::TwoMxReply();
  cut.arcount = 9;

  struct Case {
    const char* what;
    Bytes reply;
    DnsError want;
  } cases[] = {
      {"compression loop", loop.Encode(), DnsError::PointerLoop},
      {"NXDOMAIN", nxdomain.Encode(), DnsError::ServerFailure},
      {"another ID", otherId.Encode(), DnsError::IdMismatch},
      {"counts beyond the data", cut.Encode(), DnsError::Truncated},
  };
  for (const auto& c : cases) {
    std::atomic<int> n{0};
    Bytes good = test::TwoMxReply().Encode();
    FakeDnsServer server([&](const Bytes&) { return Answer{n++ == 0 ? good : c.reply}; });
    DnsResolver r = ResolverFor(server);
    ASSERT_EQ(r.query("127.0.0.1", "example.test", kTypeMX), DnsResolver::kOk);
    std::string host, addr;
    ASSERT_EQ(r.nextMx(&host, &addr), 0);
    EXPECT_EQ(r.query("127.0.0.1", "other.test", kTypeMX), DnsResolver::kBadResponse) << c.what;
    EXPECT_EQ(r.lastDnsError(), c.want) << c.what;
    EXPECT_EQ(r.queriedName(), "example.test") << c.what;
    EXPECT_EQ(r.records().size(), 4u) << c.what;
    ASSERT_EQ(r.nextMx(&host, &addr), 0) << c.what << ": the iterator went on where it was";
    EXPECT_EQ(host, "mx1.example.test") << c.what;
  }
}

TEST(DnsIterators, MailExchangersInReplyOrderWithTheirAddresses) {
  Reply reply = test::TwoMxReply();
  reply.Answer(Pointer(test::kQuestionNameOffset), kTypeMX, test::MxData(30, Name("far.other.test")));
  FakeDnsServer server(Always({reply.Encode()}));
  DnsResolver r = ResolverFor(server);
  ASSERT_EQ(r.query("127.0.0.1", "example.test", kTypeMX), DnsResolver::kOk);
  std::string host, addr;
  ASSERT_EQ(r.nextMx(&host, &addr), 0);
  EXPECT_EQ(host, "mx2.example.test");  // preference 20, listed first
  EXPECT_EQ(addr, "127.0.0.2");
  ASSERT_EQ(r.nextMx(&host, &addr), 0);
  EXPECT_EQ(host, "mx1.example.test");
  EXPECT_EQ(addr, "127.0.0.1");  // owner "MX1.Example.Test" matches without case
  ASSERT_EQ(r.nextMx(&host, &addr), 0);
  EXPECT_EQ(host, "far.other.test");
  EXPECT_EQ(addr, "");  // no A record for it in the reply
  addr = "stale";
  EXPECT_EQ(r.nextMx(&host, &addr), 1);
  EXPECT_EQ(host, "far.other.test");  // name left alone
  EXPECT_EQ(addr, "");
  EXPECT_EQ(r.nextNameServer(&host, &addr), 1);
  r.resetIterator();
  ASSERT_EQ(r.nextMx(&host, &addr), 0);
  EXPECT_EQ(host, "mx2.example.test");
}

TEST(DnsIterators, EmptyReplyHasNothingToWalk) {
  FakeDnsServer server(Always({Reply{}.Encode()}));
  DnsResolver r = ResolverFor(server);
  ASSERT_EQ(r.query("127.0.0.1", "example.test", kTypeMX), DnsResolver::kOk);
  std::string host = "keep", addr;
  EXPECT_EQ(r.nextMx(&host, &addr), 1);
  EXPECT_EQ(r.nextNameServer(&host, &addr), 1);
  EXPECT_EQ(host, "keep");
  EXPECT_EQ(r.recordCount(), 0);
}

TEST(DnsIterators, NameServerAddressComesFromTheMatchingARecordOnly) {
  Reply reply;
  reply.Authority(Pointer(test::kQuestionNameOffset), kTypeNS, Name("ns1.example.test"));
  reply.Authority(Pointer(test::kQuestionNameOffset), kTypeNS, Name("ns2.example.test"));
  // A longer name that begins like ns1's must not lend it its address.
  reply.Additional(Name("ns1.example.test.evil.test"), kTypeA, test::AData(10, 6, 6, 6));
  reply.Additional(Name("NS2.example.test"), kTypeA, test::AData(10, 0, 0, 2));
  FakeDnsServer server(Always({reply.Encode()}));
  DnsResolver r = ResolverFor(server);
  ASSERT_EQ(r.query("127.0.0.1", "example.test", kTypeMX), DnsResolver::kOk);
  std::string host, addr;
  ASSERT_EQ(r.nextNameServer(&host, &addr), 0);
  EXPECT_EQ(host, "ns1.example.test");
  EXPECT_EQ(addr, "");
  ASSERT_EQ(r.nextNameServer(&host, &addr), 0);
  EXPECT_EQ(host, "ns2.example.test");
  EXPECT_EQ(addr, "10.0.0.2");
  EXPECT_EQ(r.nextNameServer(&host, &addr), 1);
}

// A referral to a name server at 127.0.0.1 (the fake server itself).
Reply Referral() {
  Reply reply;
  reply.Authority(Pointer(test::kQuestionNameOffset), kTypeNS, Name("ns.example.test"));
  reply.Additional(Name("ns.example.test"), kTypeA, test::AData(127, 0, 0, 1));
  return reply;
}

int QueryType(const Bytes& query) { return (query[query.size() - 4] << 8) | query[query.size() - 3]; }

TEST(DnsAuthoritativeLookup, FollowsReferralsUntilAnAuthoritativeReply) {
  std::atomic<int> n{0};
  FakeDnsServer server([&](const Bytes&) {
    int i = n++;
    if (i < 2) return Answer{Referral().Encode()};
    Reply answer = test::TwoMxReply();
    answer.Authoritative();
    return Answer{answer.Encode()};
  });
  DnsResolver r = ResolverFor(server);
  EXPECT_EQ(r.authoritativeLookup("127.0.0.1", "example.test", kTypeMX), 0);
  auto q = server.queries();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(QueryType(q[0]), kTypeANY);
  EXPECT_EQ(QueryType(q[1]), kTypeMX);
  EXPECT_EQ(QueryType(q[2]), kTypeMX);
  std::string host, addr;
  ASSERT_EQ(r.nextMx(&host, &addr), 0);
  EXPECT_EQ(host, "mx2.example.test");
}

TEST(DnsAuthoritativeLookup, StopsAfterTenQueries) {
  FakeDnsServer server(Always({Referral().Encode()}));
  DnsResolver r = ResolverFor(server);
  EXPECT_EQ(r.authoritativeLookup("127.0.0.1", "example.test", kTypeANY), DnsResolver::kLookupFailed);
  EXPECT_EQ(server.queries().size(), 10u);
}

TEST(DnsAuthoritativeLookup, OutcomesWithoutAnAnswer) {
  Reply noNs;
  Reply nx;
  nx.flags2 = 0x83;
  struct Case {
    const char* what;
    Bytes first;
    int want;
    size_t queries;
  } cases[] = {
      {"no name server to ask", noNs.Encode(), DnsResolver::kServersExhausted, 1},
      {"NXDOMAIN at the first server", nx.Encode(), DnsResolver::kLookupFailed, 1},
  };
  for (const auto& c : cases) {
    FakeDnsServer server(Always({c.first}));
    DnsResolver r = ResolverFor(server);
    EXPECT_EQ(r.authoritativeLookup("127.0.0.1", "example.test", kTypeMX), c.want) << c.what;
    EXPECT_EQ(server.queries().size(), c.queries) << c.what;
  }

  // Two referred name servers; the first does not answer (bad reply), the
  // second gives the authoritative answer.
  std::atomic<int> n{0};
  FakeDnsServer server([&](const Bytes&) {
    int i = n++;
    if (i == 0) {
      Reply two;
      two.Authority(Pointer(test::kQuestionNameOffset), kTypeNS, Name("a.ns.test"));
      two.Authority(Pointer(test::kQuestionNameOffset), kTypeNS, Name("b.ns.test"));
      two.Additional(Name("a.ns.test"), kTypeA, test::AData(127, 0, 0, 1));
      two.Additional(Name("b.ns.test"), kTypeA, test::AData(127, 0, 0, 1));
      return Answer{two.Encode()};
    }
    if (i == 1) return Answer{Bytes{1, 2, 3}};
    Reply answer = test::TwoMxReply();
    answer.Authoritative();
    return Answer{answer.Encode()};
  });
  DnsResolver r = ResolverFor(server);
  EXPECT_EQ(r.authoritativeLookup("127.0.0.1", "example.test", kTypeMX), 0);
  EXPECT_EQ(server.queries().size(), 3u);
}


// ------------------------------------------- resolvers of one process ---

// The name asked in a query body (labels from offset 12).
std::string QueriedName(const Bytes& q) {
  std::string name;
  for (size_t i = 12; i < q.size() && q[i] != 0 && i + 1 + q[i] <= q.size(); i += 1 + q[i]) {
    if (!name.empty()) name += '.';
    name.append(q.begin() + static_cast<std::ptrdiff_t>(i + 1), q.begin() + static_cast<std::ptrdiff_t>(i + 1 + q[i]));
  }
  return name;
}

// A reply to `name` whose one A record says which query of the server it
// answers: 10.0.0.<n>.
Bytes NumberedReply(const std::string& name, int n) {
  Reply r;
  r.question = name;
  r.qtype = kTypeA;
  r.Answer(Pointer(test::kQuestionNameOffset), kTypeA, test::AData(10, 0, 0, static_cast<uint8_t>(n)));
  return r.Encode();
}

// The threads of a case's askers, for a fake server that holds an answer
// until every asker has asked, however late a thread starts or however slow
// it is on its way in: each asker thread calls Asking() right before its
// query, and AllAsked() then waits until all of those threads wait at one
// moment inside the resolver, for a reply on its socket or for another
// asker's exchange (a timed condition wait). Each is seen sleeping in the
// same such call on two scans of /proc, with no context switch in between.
class Askers {
 public:
  explicit Askers(size_t count) : count_(count) {}

  void Asking() {
    std::lock_guard lk(mu_);
    threads_.push_back(gettid());
  }

  // True once every asker has asked; a test failure after a minute. Later
  // calls return at once.
  bool AllAsked() {
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    while (!asked_) {
      std::vector<pid_t> threads;
      {
        std::lock_guard lk(mu_);
        threads = threads_;
      }
      if (threads.size() == count_) {
        std::vector<ThreadState> before = States(threads);
        std::this_thread::sleep_for(1ms);
        if (Blocked(before) && States(threads) == before) asked_ = true;
      }
      if (asked_) break;
      if (std::chrono::steady_clock::now() > giveUp) {
        ADD_FAILURE() << "the askers were not all waiting inside the resolver within a minute";
        return false;
      }
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

 private:
  struct ThreadState {
    char state = '?';
    std::string call;      // the system call it sleeps in, with its arguments
    std::string switches;  // voluntary and involuntary context switches
    bool operator==(const ThreadState&) const = default;
  };
  static std::vector<ThreadState> States(const std::vector<pid_t>& threads) {
    std::vector<ThreadState> out;
    for (pid_t t : threads) {
      const std::string dir = "/proc/self/task/" + std::to_string(t) + "/";
      ThreadState st;
      std::ifstream stat(dir + "stat");
      std::string line;
      std::getline(stat, line);
      if (auto p = line.rfind(')'); p != std::string::npos && p + 2 < line.size()) st.state = line[p + 2];
      std::ifstream call(dir + "syscall");
      std::getline(call, st.call);
      std::ifstream status(dir + "status");
      while (std::getline(status, line))
        if (line.find("ctxt_switches:") != std::string::npos) st.switches += line + "\n";
      out.push_back(st);
    }
    return out;
  }
  // Sleeping in one of the resolver's own waits: a timed condition wait
  // (FUTEX_WAIT_BITSET; a lock's wait is FUTEX_WAIT, and a thread waiting for
  // a lock may still be on its way in) or a wait on its socket.
  static bool Waiting(const ThreadState& s) {
    if (s.state != 'S' || s.switches.empty()) return false;
    std::istringstream in(s.call);
    long nr = -1;
    std::string address, op;
    in >> nr >> address >> op;
    if (nr == SYS_futex) return !op.empty() && (std::stoul(op, nullptr, 16) & FUTEX_CMD_MASK) == FUTEX_WAIT_BITSET;
#ifdef SYS_poll
    if (nr == SYS_poll) return true;
#endif
    return nr == SYS_ppoll || nr == SYS_recvfrom;
  }
  static bool Blocked(const std::vector<ThreadState>& states) {
    return std::all_of(states.begin(), states.end(), Waiting);
  }

  const size_t count_;
  std::mutex mu_;
  std::vector<pid_t> threads_;
  std::atomic<bool> asked_{false};
};

// A resolver whose time-out no hold of these tests comes near.
DnsResolver PatientResolverFor(const FakeDnsServer& s) {
  DnsResolver r = ResolverFor(s);
  r.setTimeout(10 * 60 * 1000);
  return r;
}

TEST(DnsSharedQueries, AnAskerNeverGetsTheAnswerToAQuerySentBeforeItAsked) {
  std::atomic<int> seen{0};
  Askers askers(2);
  // The first answer waits until the second asker waits for it too.
  FakeDnsServer server([&](const Bytes& q) {
    int n = ++seen;
    if (n == 1) askers.AllAsked();
    return Answer{NumberedReply(QueriedName(q), n)};
  });
  std::string firstAddress;
  std::thread first([&] {
    DnsResolver r = PatientResolverFor(server);
    askers.Asking();
    ASSERT_EQ(r.query("127.0.0.1", "example.test", kTypeA), DnsResolver::kOk) << r.lastError();
    firstAddress = r.records().at(0).data1;
  });
  // The same question, asked once the first query has reached the server.
  for (int i = 0; i < 30000 && server.queries().empty(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(server.queries().empty());
  DnsResolver r = PatientResolverFor(server);
  askers.Asking();
  ASSERT_EQ(r.query("127.0.0.1", "example.test", kTypeA), DnsResolver::kOk) << r.lastError();
  first.join();
  EXPECT_EQ(firstAddress, "10.0.0.1");
  EXPECT_EQ(r.records().at(0).data1, "10.0.0.2");
  EXPECT_EQ(server.queries().size(), 2u);
}

TEST(DnsSharedQueries, SimultaneousAskersShareExchangesAndEachServerHasABudget) {
  std::mutex mu;
  int now = 0, most = 0;
  std::atomic<int> seen{0};
  std::atomic<Askers*> askers{nullptr};
  // The first answers wait until every asker of the case has asked.
  FakeDnsServer server([&](const Bytes& q) {
    {
      std::lock_guard lk(mu);
      most = std::max(most, ++now);
    }
    askers.load()->AllAsked();
    {
      std::lock_guard lk(mu);
      --now;
    }
    return Answer{NumberedReply(QueriedName(q), ++seen)};
  });
  struct Case {
    const char* what;
    int askers;
    bool sameName;
    size_t maxQueries;  // what the server may see at most
  } cases[] = {
      {"one question from many at once", 24, true, 2},
      {"many questions at once", 3 * DnsResolver::kMaxConnectionsPerServer, false, 3 * DnsResolver::kMaxConnectionsPerServer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = server.queries().size();
    most = 0;
    Askers caseAskers(c.askers);
    askers = &caseAskers;
    std::atomic<bool> go{false};
    std::atomic<int> ok{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < c.askers; ++i)
      ts.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        const std::string name = c.sameName ? "same.test" : "n" + std::to_string(i) + ".test";
        DnsResolver r = PatientResolverFor(server);
        caseAskers.Asking();
        if (r.query("127.0.0.1", name, kTypeA) == DnsResolver::kOk && r.records().size() == 1 &&
            r.records()[0].owner == name)
          ++ok;
      });
    go = true;
    for (auto& t : ts) t.join();
    EXPECT_EQ(ok.load(), c.askers);
    EXPECT_LE(server.queries().size() - before, c.maxQueries);
    EXPECT_LE(most, DnsResolver::kMaxConnectionsPerServer);
  }
}

}  // namespace
}  // namespace kv::dns

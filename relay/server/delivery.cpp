#include "relay/server/delivery.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/net/net.h"
#include "platform/net/smtp_reply.h"
#include "platform/sys/sys.h"
#include "relay/dns/dns_resolver.h"

namespace kv::relay {

namespace {

constexpr size_t kMaxReplyLine = 512;    // RFC 5321 4.5.3.1.5
constexpr size_t kMaxReplyLines = 100;      // a reply longer than this is no reply
// The message goes out in writes of this size, read from the queue file in
// blocks as large: the file holds it as it goes on the wire (dot-stuffed,
// with its final ".").
constexpr size_t kSendBlock = 64 * 1024;

// The system's first IPv4 address for a host name, or "" with *err set.
std::string ResolveIpv4(const std::string& host, net::NetError* err) {
  std::string address;
  return net::ResolveIpv4(host, &address, err) ? address : std::string();
}

std::string ErrnoText(int err) { return std::strerror(err); }

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// An address placed into an SMTP command must not carry a line break, or it
// would add commands of its own.
bool SafeInCommand(const std::string& s) { return s.find_first_of("\r\n", 0) == std::string::npos; }

}  // namespace

std::string RecipientDomain(std::string_view address) {
  size_t at = address.find('@');
  if (at == std::string_view::npos) return {};
  std::string_view d = address.substr(at + 1, 255);
  if (!d.empty() && d.back() == '>') d.remove_suffix(1);
  return std::string(d);
}

int GiveUpResultCode(uint32_t failureType) {
  switch (static_cast<FailureType>(failureType)) {
    case FailureType::DomainNotFound: return 6;
    case FailureType::UserNotFound:
    case FailureType::ConnectionFailed:
    case FailureType::RemoteServerError: return 7;
    case FailureType::None: break;
  }
  // Type 5 has no name here but counts as a transmission failure, like 2 to 4.
  return failureType == 5 ? 7 : 1;
}

int ReadReplyCode(net::LineReader& reader, std::chrono::milliseconds timeout, const LogFn& log) {
  net::SmtpReplyLimits limits;
  limits.maxLines = kMaxReplyLines;
  auto onLine = [&](const std::string& line) {
    if (log) log("- " + line);
  };
  return net::ReadSmtpReply(reader, timeout, onLine, limits).code;
}

DeliveryDispatcher::DeliveryDispatcher(const RelaySettings& settings, QueueStore& store, LogFn log,
                                       std::function<void()> trimLog, Clock clock)
    : settings_(settings), store_(store), log_(std::move(log)), trimLog_(std::move(trimLog)),
      clock_(std::move(clock)), limit_(settings.maxOut) {}

DeliveryDispatcher::~DeliveryDispatcher() { stop(); }

int DeliveryDispatcher::start() {
  if (started_) return 0;
  // New entries wake the dispatcher instead of waiting for its next look.
  store_.SetQueuedListener([this] {
    {
      std::lock_guard lk(mu_);
      queued_ = true;
    }
    cv_.notify_all();
  });
  try {
    dispatcher_ = std::thread([this] { dispatchThread(); });
  } catch (const std::system_error&) {
    store_.SetQueuedListener({});
    writeLog("Cannot start the delivery dispatcher");
    return 1;
  }
  started_ = true;
  return 0;
}

void DeliveryDispatcher::stop(std::chrono::milliseconds grace) {
  if (started_) store_.SetQueuedListener({});
  stop_ = true;
  cv_.notify_all();
  if (dispatcher_.joinable()) dispatcher_.join();
  {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, grace, [&] { return running_ == 0; })) {
      // Cut the connections of the deliveries that still run; their entries
      // go back to the queue.
      for (net::Socket* s : sockets_) s->Shutdown();
    }
  }
  threads_.Stop();
}

size_t DeliveryDispatcher::running() const {
  std::lock_guard lk(mu_);
  return running_;
}

size_t DeliveryDispatcher::limit() const {
  std::lock_guard lk(mu_);
  return limit_;
}

uint32_t DeliveryDispatcher::retrySpacing() const {
  return std::max(settings_.retryInterval, timing_.minRetrySpacingSeconds);
}

void DeliveryDispatcher::noteShortage(const std::string& why) {
  size_t limit;
  std::chrono::milliseconds pause;
  {
    std::lock_guard lk(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (now < resumeAt_) return;  // part of the shortage being waited out
    // What runs now is about what fits: half of it leaves room for the
    // deliveries under way to end.
    limit_ = std::min<size_t>(std::max<size_t>(1, std::min(limit_, running_) / 2), settings_.maxOut);
    shortagePause_ = shortagePause_.count() == 0
                         ? timing_.shortagePause
                         : std::min(shortagePause_ * 2, timing_.longestShortagePause);
    resumeAt_ = now + shortagePause_;
    queued_ = true;  // the entry goes back to the queue: look again after the pause
    limit = limit_;
    pause = shortagePause_;
  }
  cv_.notify_all();
  writeLog("Local shortage: " + why + "; at most " + std::to_string(limit) + " deliveries at once, none started for " +
           std::to_string(pause.count()) + " ms");
}

void DeliveryDispatcher::noteDeliveryEnded() {
  std::lock_guard lk(mu_);
  if (std::chrono::steady_clock::now() < resumeAt_) return;
  shortagePause_ = std::chrono::milliseconds(0);
  if (limit_ < settings_.maxOut) ++limit_;
}

void DeliveryDispatcher::registerSocket(net::Socket* s) {
  std::lock_guard lk(mu_);
  sockets_.push_back(s);
}

void DeliveryDispatcher::unregisterSocket(net::Socket* s) {
  std::lock_guard lk(mu_);
  sockets_.erase(std::remove(sockets_.begin(), sockets_.end(), s), sockets_.end());
}

void DeliveryDispatcher::dispatchThread() {
  // Entries tried too recently are held here (so the scan passes them by)
  // until the scan finds nothing else due; then they go back to the queue.
  std::vector<std::unique_ptr<QueueEntry>> deferred;
  auto pause = [&](auto until) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timing_.idlePause, [&] { return stop_.load() || until(); });
  };
  threads_.SetKeep(settings_.maxOut);
  {
    std::lock_guard lk(mu_);
    limit_ = settings_.maxOut;
  }
  bool shortageMet = false;  // a pause after a local shortage is under way
  while (!stop_) {
    {
      // After a local shortage nothing starts until its pause is over.
      std::unique_lock lk(mu_);
      if (std::chrono::steady_clock::now() < resumeAt_) {
        shortageMet = true;
        cv_.wait_until(lk, resumeAt_, [&] { return stop_.load(); });
        continue;
      }
    }
    if (shortageMet) {
      shortageMet = false;
      // Written now rather than at the shortage, when even the log may have
      // had no descriptor.
      writeLog("Deliveries go on after a local shortage, at most " + std::to_string(limit()) + " at once");
    }
    if (running() >= settings_.maxOut) {
      writeLog("Max number of output connections reached");
      pause([&] { return running_ < settings_.maxOut; });
      continue;
    }
    if (running() >= limit()) {
      pause([&] { return running_ < limit_; });
      continue;
    }
    {
      // Whatever is queued from here on is seen by the pick below or wakes
      // the pause after it.
      std::lock_guard lk(mu_);
      queued_ = false;
    }
    std::string shortage;
    std::unique_ptr<QueueEntry> entry = store_.NextDue(&shortage);
    if (!entry && !shortage.empty()) {
      noteShortage(shortage);
      continue;
    }
    if (!entry) {
      deferred.clear();
      if (trimLog_) trimLog_();
      pause([&] { return queued_; });
      continue;
    }
    const QueueHeader& h = entry->header();
    if (h.attempts > 0 && uint64_t{h.time} + timing_.minRetrySpacingSeconds > uint64_t{clock_()}) {
      deferred.push_back(std::move(entry));
      continue;
    }
    {
      std::lock_guard lk(mu_);
      ++running_;
    }
    auto finished = [this] {
      {
        std::lock_guard lk(mu_);
        --running_;
      }
      cv_.notify_all();
    };
    try {
      // The task is copyable; the entry travels in a shared holder.
      auto held = std::make_shared<std::unique_ptr<QueueEntry>>(std::move(entry));
      threads_.Run([this, held, finished] {
        try {
          if (deliverMessage(std::move(*held)) != DeliveryOutcome::Requeued) noteDeliveryEnded();
        } catch (const std::exception& e) {
          // Out of memory or the like: the entry goes back to the queue.
          noteShortage(std::string("delivery stopped: ") + e.what());
        } catch (...) {
          noteShortage("delivery stopped");
        }
        finished();
      });
    } catch (const std::system_error& e) {
      // The entry went back to the queue with the task; try again later.
      writeLog("Cannot start a delivery thread");
      finished();
      noteShortage(std::string("cannot start a delivery thread: ") + e.what());
    }
  }
}

bool DeliveryDispatcher::lookUpExchangers(const std::string& domain,
                                          std::vector<std::pair<std::string, std::string>>* targets,
                                          std::string* shortage) {
  targets->clear();
  if (settings_.dnsServers.empty()) return false;
  dns::DnsResolver resolver;
  resolver.setTimeout(timing_.dnsTimeoutMs);
  resolver.setPort(settings_.dnsPort);
  bool answered = false;  // a server answered for the domain (perhaps without MX)
  bool domainExists = false;
  std::string host, address;
  for (const std::string& server : settings_.dnsServers) {
    if (stop_) return false;
    if (resolver.query(server, domain, dns::kTypeMX) == dns::DnsResolver::kOk) {
      writeLog("Non-authoritative lookup worked successfully");
      resolver.resetIterator();
      if (resolver.nextMx(&host, &address) == 0) {
        writeLog("MX Record found: " + host + ", IP=" + address);
        answered = true;
        break;
      }
      writeLog("MX Record not found. Trying to perform authoritative lookup");
      domainExists = true;
    } else {
      writeLog("Non-authoritative lookup failed: " + domain + ", DNS=" + server);
      writeLog("DNS error: " + resolver.lastError());
      if (resolver.shortOfResources()) {
        // Every other lookup would fail the same way, and none says anything
        // about the domain.
        *shortage = "DNS lookup of " + domain + ": " + resolver.lastError();
        return false;
      }
    }
    if (resolver.authoritativeLookup(server, domain, dns::kTypeANY) == 0) {
      writeLog("Authoritative lookup worked successfully");
      resolver.resetIterator();
      if (resolver.nextMx(&host, &address) == 0)
        writeLog("MX Record found: " + host + ", IP=" + address);
      else
        writeLog("MX Record not found. Trying to connect to main domain host");
      answered = true;
      break;
    }
    writeLog("Authoritative lookup failed: " + domain + ", DNS=" + server);
    if (resolver.shortOfResources()) {
      *shortage = "DNS lookup of " + domain + ": " + resolver.lastError();
      return false;
    }
  }
  if (!answered && !domainExists) return false;

  // Every exchanger of the last reply, lowest preference first; equal
  // preferences keep their order in the reply (RFC 5321 5.1).
  struct Mx {
    int preference;
    std::string host, address;
  };
  std::vector<Mx> mxs;
  std::vector<int> prefs;
  for (const auto& r : resolver.records())
    if (r.type == dns::kTypeMX) prefs.push_back(r.preference);
  resolver.resetIterator();
  for (size_t i = 0; resolver.nextMx(&host, &address) == 0; ++i)
    mxs.push_back({i < prefs.size() ? prefs[i] : 0, host, address});
  std::stable_sort(mxs.begin(), mxs.end(), [](const Mx& a, const Mx& b) { return a.preference < b.preference; });
  for (auto& m : mxs) targets->emplace_back(std::move(m.host), std::move(m.address));
  if (targets->empty()) {
    // No exchanger: the domain's own host (RFC 5321 5.1), at the address the
    // DNS server gave for it when its reply holds one.
    std::string own;
    for (const auto& r : resolver.records())
      if (r.type == dns::kTypeA && SameName(r.owner, domain)) {
        own = r.data1;
        break;
      }
    targets->emplace_back(domain, own);
  }
  return true;
}

DeliveryOutcome DeliveryDispatcher::deliverMessage(std::unique_ptr<QueueEntry> entry) {
  const QueueHeader header = entry->header();
  std::string recipient = header.recipient;
  const std::string& sender = header.sender;
  writeLog("SMTPOUT [To:] " + recipient + " [From:] " + sender);
  if (recipient.empty()) {
    writeLog("Field [To:] was blank. Filled with [From:] value");
    recipient = sender;
  }
  const std::string domain = RecipientDomain(recipient);
  writeLog("Domain name: " + domain);

  // Nothing was decided about the message: it goes back to the queue
  // uncounted, and the dispatcher slows down.
  auto shortOf = [&](const std::string& why) {
    writeLog("Not delivered for a local shortage, " + recipient + " stays queued: " + why);
    noteShortage(why);
    return DeliveryOutcome::Requeued;
  };

  // The results file is opened before anything is decided, so that an
  // outcome can be booked whatever runs short afterwards.
  sys::UniqueFd results;
  std::string resultsFolder;
  int resultsError = 0;
  if (!header.resultsPath.empty()) {
    resultsFolder = settings_.Results().FolderFor(header.resultsPath);
    if (!resultsFolder.empty()) {
      results = OpenResultsFile(header.resultsPath, resultsFolder, &resultsError);
      if (!results.ok() && sys::IsResourceShortage(resultsError))
        return shortOf("cannot open the results file " + header.resultsPath + ": " + ErrnoText(resultsError));
    }
  }
  auto bookResult = [&](int code) {
    if (header.resultsPath.empty()) return;
    if (resultsFolder.empty())
      writeLog("Result line dropped, the results file is outside the results folder: " + header.resultsPath + " (" +
               ResultAddress(recipient) + "," + std::to_string(code) + ")");
    else if (!results.ok() || !AppendResultLine(results.get(), recipient, code)) {
      // With the reason and the line itself, so that the outcome is not lost
      // with it.
      const int e = results.ok() ? errno : resultsError;
      writeLog("Result line not written: " + header.resultsPath + ": " + ErrnoText(e) + " (" +
               ResultAddress(recipient) + "," + std::to_string(code) + ")");
    }
  };
  auto remove = [&] {
    std::string error;
    if (!entry->Remove(&error))
      writeLog("Cannot delete que file " + entry->name() + ": " + error +
               "; it is not delivered again, its deletion is retried");
  };

  if (header.attempts >= settings_.maxRetries) {
    writeLog("Max retries reached. Deleting failed mail");
    // The entry is the only record of the outcome until its failure line is
    // on disk: it goes only then.
    const std::string failureFile = FailureFileName(entry->name());
    int err = 0;
    if (!AppendFailureLine(settings_.FailureDir(), failureFile, recipient, header.failureType, &err)) {
      const std::string why = settings_.FailureDir() + failureFile + ": " + ErrnoText(err);
      writeLog("Failure line of " + recipient + " not written (" + why + "); the message stays queued, tried again in " +
               std::to_string(retrySpacing()) + " s");
      entry->Postpone(retrySpacing());
      if (sys::IsResourceShortage(err)) noteShortage(why);
      return DeliveryOutcome::Requeued;
    }
    bookResult(GiveUpResultCode(header.failureType));
    remove();
    return DeliveryOutcome::GivenUp;
  }

  writeLog("Performing DNS lookup...");
  FailureType failure = FailureType::DomainNotFound;
  std::vector<std::pair<std::string, std::string>> targets;
  std::string shortage;
  if (!lookUpExchangers(domain, &targets, &shortage)) {
    if (!shortage.empty()) return shortOf(shortage);
    if (stop_) return DeliveryOutcome::Requeued;  // cut short: back to the queue uncounted
    writeLog("Fatal error: Domain not found");
  } else {
    int rc = kTransactionNoConnection;
    for (const auto& [host, address] : targets) {
      rc = smtpTransaction(*entry, host, address, recipient, sender, &shortage);
      if (rc != kTransactionNoConnection || stop_) break;
    }
    if (rc == kTransactionDelivered) {
      bookResult(0);
      remove();
      return DeliveryOutcome::Delivered;
    }
    if (rc == kTransactionLocalShortage) return shortOf(shortage);
    if (stop_) return DeliveryOutcome::Requeued;
    if (rc == kTransactionRcptRefused) {
      failure = FailureType::UserNotFound;
      writeLog("Fatal error: User not found");
    } else {
      failure = FailureType::RemoteServerError;
      writeLog("Fatal error: Remote server transaction failed");
    }
  }
  std::string error;
  if (!entry->RecordFailedAttempt(static_cast<uint32_t>(failure), &error)) {
    // Not counted, but not tried again before a counted attempt would be.
    writeLog("Cannot count the failed attempt of " + entry->name() + ": " + error);
    entry->Postpone(retrySpacing());
    return DeliveryOutcome::Requeued;
  }
  writeLog("Retrying mail, retries count: " + std::to_string(uint64_t{header.attempts} + 1));
  return DeliveryOutcome::FailedAttempt;
}

int DeliveryDispatcher::smtpTransaction(QueueEntry& entry, const std::string& host, const std::string& address,
                                        const std::string& recipient, const std::string& sender,
                                        std::string* shortage) {
  net::NetError err;
  auto shortOf = [&](const std::string& why) {
    writeLog(why);
    if (shortage) *shortage = why;
    return static_cast<int>(kTransactionLocalShortage);
  };
  std::string target = address;
  if (target.empty()) {
    target = ResolveIpv4(host, &err);
    if (target.empty()) {
      if (net::IsLocalShortage(err)) return shortOf("Unable to resolve: " + host + ": " + err.text);
      writeLog("Unable to resolve: " + host);
      return kTransactionNoConnection;
    }
  }
  net::Socket sock;
  registerSocket(&sock);
  struct Unregister {
    DeliveryDispatcher* d;
    net::Socket* s;
    ~Unregister() { d->unregisterSocket(s); }
  } unregister{this, &sock};

  if (stop_ || !sock.Connect(target, settings_.deliveryPort, timing_.smtpTimeout, &err) || stop_) {
    if (!stop_ && net::IsLocalShortage(err)) return shortOf("Connection failed: " + target + ": " + err.text);
    writeLog("Connection failed: " + target);
    return kTransactionNoConnection;
  }
  writeLog("Connected to: " + target);
  net::LineReader reader(sock, kMaxReplyLine);
  const auto timeout = timing_.smtpTimeout;
  // The greeting's code is not tested, but it must have come: a command sent
  // before it would read every later reply one step late.
  if (ReadReplyCode(reader, timeout, log_) == 0) {
    writeLog("No greeting from: " + target);
    return kTransactionNoReply;
  }

  // kTransactionDelivered when the reply's code is in [low, high],
  // kTransactionNoReply when no whole reply came, else `refused`.
  auto command = [&](const std::string& line, int low, int high, int refused) {
    writeLog(line);
    if (!sock.SendAll(line + "\r\n", timeout, &err)) {
      if (net::IsLocalShortage(err)) return shortOf("Remote command not sent: " + line + ": " + err.text);
      writeLog("Remote command failed: " + line);
      return static_cast<int>(kTransactionNoReply);
    }
    int code = ReadReplyCode(reader, timeout, log_);
    if (code == 0) {
      writeLog("No reply to: " + line);
      return static_cast<int>(kTransactionNoReply);
    }
    if (code < low || code > high) {
      writeLog("Remote command failed: " + line);
      return refused;
    }
    return static_cast<int>(kTransactionDelivered);
  };
  if (int rc = command("HELO KvMailer", 200, 299, kTransactionHeloRefused)) return rc;
  if (!SafeInCommand(sender)) return kTransactionMailRefused;
  if (int rc = command("MAIL FROM: <" + sender + ">", 200, 299, kTransactionMailRefused)) return rc;
  if (!SafeInCommand(recipient)) return kTransactionRcptRefused;
  if (int rc = command("RCPT TO:<" + recipient + ">", 200, 299, kTransactionRcptRefused)) return rc;
  if (int rc = command("DATA", 300, 399, kTransactionDataRefused)) return rc;

  writeLog("Sending data out...");
  if (!entry.Rewind()) {
    writeLog("Send data failed");
    return kTransactionDataRefused;
  }
  auto block = std::make_unique_for_overwrite<char[]>(kSendBlock);  // every byte sent is read first
  char* buf = block.get();
  uint64_t total = 0;
  for (;;) {
    long n = entry.Read(buf, kSendBlock);
    if (n == 0) break;
    // The message is cut off before its final ".": the exchanger drops it.
    if (const int e = errno; n < 0 && sys::IsResourceShortage(e)) return shortOf("Send data failed: " + ErrnoText(e));
    if (n < 0 || !sock.SendAll(std::string_view(buf, static_cast<size_t>(n)), timeout, &err)) {
      if (n > 0 && net::IsLocalShortage(err)) return shortOf("Send data failed: " + err.text);
      writeLog("Send data failed");
      return kTransactionDataRefused;
    }
    total += static_cast<uint64_t>(n);
  }
  writeLog("Total bytes sent: " + std::to_string(total));
  int code = ReadReplyCode(reader, timeout, log_);
  if (code == 0) {
    writeLog("No reply to the message");
    return kTransactionNoReply;
  }
  if (code < 200 || code > 299) {
    writeLog("Send data failed");
    return kTransactionDataRefused;
  }
  writeLog("Send data finished OK");
  return kTransactionDelivered;
}

}  // namespace kv::relay

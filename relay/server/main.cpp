// RelaySrv: the local SMTP relay. Runs in the foreground until SIGTERM or
// SIGINT. Started by the mailer, the scheduler or its configuration program,
// it tells them how its start went (platform/sys/followed_start.h); until
// then its standard error is theirs.
#include <pthread.h>
#include <signal.h>

#include <iostream>

#include "platform/sys/followed_start.h"
#include "platform/sys/sys.h"
#include "relay/server/relay_process.h"

int main() {
  // Before any thread runs: the variable is taken out of the environment.
  kv::sys::StartReport report = kv::sys::StartReport::Take();

  // Every thread inherits this mask, so the stop signals reach only the
  // sigwait below and the relay ends through its normal path.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  kv::relay::RelayProcessOptions options;
  options.programDir = kv::sys::ExecutableDir();
  options.errors = &std::cerr;
  options.started = [&](const char* outcome) { report.Send(outcome); };
  options.waitForStop = [&] {
    int sig = 0;
    while (sigwait(&stopSignals, &sig) != 0) {
    }
  };
  return kv::relay::RunRelay(options);
}

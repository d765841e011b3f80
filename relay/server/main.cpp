// RelaySrv: the local SMTP relay. Runs in the foreground until SIGTERM or
// SIGINT.
#include <pthread.h>
#include <signal.h>

#include <iostream>

#include "platform/sys/sys.h"
#include "relay/server/relay_process.h"

int main() {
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
  options.waitForStop = [&] {
    int sig = 0;
    while (sigwait(&stopSignals, &sig) != 0) {
    }
  };
  return kv::relay::RunRelay(options);
}

// StopSignals: a program that serves until SIGINT or SIGTERM takes them by
// sigwait on its main thread. Make one at the top of main, before any other
// thread exists: every thread made later inherits the blocked mask, so the
// signals reach wait() and no handler runs on a thread in the middle of its
// work. wait() belongs to the main thread.
#pragma once

#include <pthread.h>

#include <csignal>

namespace loomcore {

class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }

  // Returns the signal that came.
  int wait() const {
    int sig = 0;
    sigwait(&set_, &sig);
    return sig;
  }

 private:
  sigset_t set_;
};

}  // namespace loomcore

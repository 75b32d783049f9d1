// Keeps every core busy with the tests' BusyThreads until SIGTERM or SIGINT:
// the load scripts/test-under-load.sh runs suites under.
#include <pthread.h>

#include <csignal>

#include "Support/BusyThreads.hpp"

int main() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    // Blocked before the threads start, so that they inherit the mask.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    hushwall::test::BusyThreads busy(hushwall::test::BusyThreads::everyCore());
    int received = 0;
    sigwait(&stop, &received);
    return 0;
}

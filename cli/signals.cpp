#include "cli/signals.h"

#include <pthread.h>
#include <system_error>
#include <unistd.h>

namespace cli {

SignalWatcher::SignalWatcher(TemporaryFiles &files) : files_(files) {
    sigemptyset(&watched_);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction now {};
        if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
        sigaddset(&watched_, sig);
        // Stays 0 when all three are ignored, and arm() then does nothing.
        if (wake_ == 0) wake_ = sig;
    }
    files_.watchWith(this);
}

SignalWatcher::~SignalWatcher() {
    files_.watchWith(nullptr);
    if (!thread_.joinable()) return;
    stopping_ = true;
    // Queued from this process, so that the thread tells it from a signal
    // that came meanwhile, which it acts on as on any.
    ::pthread_sigqueue(thread_.native_handle(), wake_, sigval{});
    thread_.join();
    // A signal that came after the run was complete stays held to the end.
    if (!files_.complete()) ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void SignalWatcher::arm() {
    if (armed_ || wake_ == 0) return;
    armed_ = true;
    ::pthread_sigmask(SIG_BLOCK, &watched_, &previous_);
    // The thread starts after the mask is set, because it inherits the mask and sigwait() needs
    // its signals blocked.
    try {
        thread_ = std::thread(&SignalWatcher::watch, this);
    } catch (const std::system_error &) {
        ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); // no watcher: the signals act as they would
    }
}

void SignalWatcher::watch() {
    for (;;) {
        siginfo_t info{};
        const int sig = ::sigwaitinfo(&watched_, &info);
        if (sig < 0) continue;
        if (stopping_ && info.si_code == SI_QUEUE && info.si_pid == ::getpid()) return;
        if (!files_.interrupt()) continue; // the output is in place: the run ends by itself
        // End by the signal itself: its default action, delivered to this
        // thread, the only one that lets it through.
        ::signal(sig, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        ::raise(sig);
        ::_exit(128 + sig);
    }
}

} // namespace cli

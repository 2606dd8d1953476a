// Interruption of a conversion: SIGINT, SIGTERM and SIGHUP remove every
// temporary file of the run and then end the process by that same signal,
// as it would have ended without the tool's help. A signal the tool was
// started with ignored (nohup) stays ignored.
#pragma once

#include <atomic>
#include <csignal>
#include <thread>

#include "cli/temporary_files.h"

namespace cli {

// While one lives, the signals are blocked in the thread that made it (and
// so in every thread started after it) and a thread of its own waits for
// them. Make it before any other thread.
class SignalWatcher {
public:
    explicit SignalWatcher(TemporaryFiles &files);
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher &) = delete;
    SignalWatcher &operator=(const SignalWatcher &) = delete;

private:
    void watch();

    TemporaryFiles &files_;
    sigset_t watched_{};
    sigset_t previous_{};
    int wake_ = 0; // a watched signal, sent to the thread to stop it
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace cli

// Interruption of a conversion: SIGINT, SIGTERM and SIGHUP remove every
// temporary file of the run that has a name and then end the process by
// that same signal, as it would have ended without the tool's help. A
// signal the tool was started with ignored (nohup) stays ignored. Once a
// run of one output has put it in place, a signal ends nothing: the tool
// ends as it would have, with its status.
#pragma once

#include <atomic>
#include <csignal>
#include <thread>

#include "cli/temporary_files.h"

namespace cli {

// The one place where the tool meets these signals. Until armed, a signal
// acts as it would without the tool: nothing with a name is left to remove.
// Once armed, the signals are blocked in the thread that armed it (and so in
// every thread started after that) and a thread of the watcher's own waits
// for them: it removes the run's temporary files and ends the process by
// the signal, unless the run is complete. The temporary files arm it
// wherever a signal must no longer simply end the process (a file takes a
// name, or goes into place), holding their lock, so that a signal never cuts
// those steps in two. Arm it before any other thread starts, or from the
// only one.
class SignalWatcher {
public:
    explicit SignalWatcher(TemporaryFiles &files);
    // Stops the thread, and lets the signals through again unless the run
    // is complete (TemporaryFiles::complete()).
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher &) = delete;
    SignalWatcher &operator=(const SignalWatcher &) = delete;

    // Starts watching; later calls do nothing.
    void arm();

private:
    void watch();

    TemporaryFiles &files_;
    sigset_t watched_{};
    sigset_t previous_{};
    int wake_ = 0; // a watched signal, queued to the thread to stop it
    bool armed_ = false;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace cli

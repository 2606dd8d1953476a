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

// Once armed, the signals are blocked in the thread that armed it (and so in
// every thread started after that) and a thread of the watcher's own waits
// for them. Arm it before any other thread starts, or from the only one.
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

// Holds SIGINT, SIGTERM and SIGHUP back in the calling thread while it
// lives: for the few steps that give a complete file its name and move it
// into place, which a signal must not cut in two.
class SignalsHeld {
public:
    SignalsHeld();
    ~SignalsHeld(); // a signal held back is delivered now, unless kept
    SignalsHeld(const SignalsHeld &) = delete;
    SignalsHeld &operator=(const SignalsHeld &) = delete;

    // Holds them back for the rest of the process: for a run whose work is
    // done, which a signal must no longer end.
    void keep() { kept_ = true; }

private:
    sigset_t previous_{};
    bool kept_ = false;
};

} // namespace cli

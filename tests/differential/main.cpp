// Runs the differential checks: the quick pass (a fixed set of seeds, the
// same on every run), one seed again, or random seeds for a number of
// seconds. A failing case prints its check and seed, and how to run it again.
//
//   differential_checks [CHECK...] --quick
//   differential_checks CHECK --seed S
//   differential_checks [CHECK...] --seconds N
//
// No CHECK means all of them; --list names them.

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "differential/checks.h"

namespace differential {
namespace {

const Check kChecks[] = {
    {"encoder", "the one-plane encoder against the record definition", checkEncoder, 600},
    {"decoder", "the scan-line decoder against the reference decoder", checkDecoder, 400},
    {"deflate", "the banded deflate against zlib's inflate", checkDeflate, 60},
    {"palette", "the palette tables against the per-pixel loop", checkPalette, 600},
    {"line_coder", "the line coder against the brute-force optimum", checkLineCoder, 150},
    {"planner", "the line planner's shortcuts against its byte-by-byte form", checkPlanner, 400},
    {"planes", "rows to plane lines against the pixel-by-pixel form", checkPlanes, 400},
    {"colour_encoder", "the streaming encoder against the file of the plain forms", checkColourEncoder, 150},
};

// The case under way, as a line ready to print: a fast path that crashes,
// or that a sanitizer stops, still names its seed. The harness's only
// state outside main, read by the handlers below.
char gRunning[160];
size_t gRunningLength = 0;

void reportRunning() {
    if (gRunningLength != 0) (void)!write(2, gRunning, gRunningLength);
}

extern "C" void onFatalSignal(int signal) {
    reportRunning();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// The sanitizers' hook for the moment they stop the process.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));
extern "C" void onSanitizerDeath() { reportRunning(); }

void catchCrashes() {
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(s, onFatalSignal);
    if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(onSanitizerDeath);
}

int usage() {
    std::fprintf(stderr, "usage: differential_checks [CHECK...] (--quick | --seed S | --seconds N | --list)\n");
    return 2;
}

bool runSeed(const Check &c, uint64_t seed) {
    const int n = std::snprintf(gRunning, sizeof gRunning,
                                "differential check %s stopped on seed %llu\n"
                                "  run it again with: differential_checks %s --seed %llu\n",
                                c.name, static_cast<unsigned long long>(seed), c.name,
                                static_cast<unsigned long long>(seed));
    gRunningLength = n > 0 ? std::min(static_cast<size_t>(n), sizeof gRunning - 1) : 0;
    const std::string fault = c.run(seed);
    gRunningLength = 0;
    if (fault.empty()) return true;
    std::fprintf(stderr,
                 "differential check %s failed on seed %llu: %s\n"
                 "  run it again with: differential_checks %s --seed %llu\n",
                 c.name, static_cast<unsigned long long>(seed), fault.c_str(), c.name,
                 static_cast<unsigned long long>(seed));
    return false;
}

} // namespace
} // namespace differential

int main(int argc, char **argv) {
    using namespace differential;
    std::vector<const Check *> chosen;
    enum class Mode { none, quick, seed, seconds, list } mode = Mode::none;
    unsigned long long value = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick") mode = Mode::quick;
        else if (a == "--list") mode = Mode::list;
        else if ((a == "--seed" || a == "--seconds") && i + 1 < argc) {
            mode = a == "--seed" ? Mode::seed : Mode::seconds;
            char *end = nullptr;
            value = std::strtoull(argv[++i], &end, 10);
            if (*argv[i] == '\0' || *end != '\0') return usage();
        } else {
            const Check *found = nullptr;
            for (const Check &c : kChecks)
                if (a == c.name) found = &c;
            if (found == nullptr) {
                std::fprintf(stderr, "differential_checks: no check named %s\n", a.c_str());
                return 2;
            }
            chosen.push_back(found);
        }
    }
    if (chosen.empty())
        for (const Check &c : kChecks) chosen.push_back(&c);
    catchCrashes();
    switch (mode) {
    case Mode::none: return usage();
    case Mode::list:
        for (const Check &c : kChecks) std::printf("%s\t%s\n", c.name, c.what);
        return 0;
    case Mode::seed:
        if (chosen.size() != 1) return usage();
        return runSeed(*chosen[0], value) ? 0 : 1;
    case Mode::quick:
        for (const Check *c : chosen) {
            for (uint64_t seed = 0; seed < c->quickSeeds; ++seed)
                if (!runSeed(*c, seed)) return 1;
            std::printf("%s: %llu cases agree\n", c->name, static_cast<unsigned long long>(c->quickSeeds));
        }
        return 0;
    case Mode::seconds: {
        // Random seeds above the quick pass's, a share of the time each.
        std::random_device device;
        const auto share = std::chrono::duration<double>(static_cast<double>(value) / static_cast<double>(chosen.size()));
        for (const Check *c : chosen) {
            uint64_t seed = (uint64_t{device()} << 32 | device()) | (uint64_t{1} << 63);
            const auto end = std::chrono::steady_clock::now() + share;
            uint64_t cases = 0;
            std::printf("%s: random seeds from %llu\n", c->name, static_cast<unsigned long long>(seed));
            std::fflush(stdout);
            do {
                if (!runSeed(*c, seed++)) return 1;
                ++cases;
            } while (std::chrono::steady_clock::now() < end);
            std::printf("%s: %llu cases agree\n", c->name, static_cast<unsigned long long>(cases));
        }
        return 0;
    }
    }
    return usage();
}

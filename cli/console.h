// Standard output as the tool writes its text to it, and the three standard
// descriptors made safe to use.
#pragma once

#include <cstdio>

namespace cli {

// Makes sure descriptors 0, 1 and 2 are open, so that no file the tool opens
// takes their numbers: a closed one is opened on /dev/null the wrong way
// round (0 for writing, 1 and 2 for reading), so that using it fails as it
// would have failed closed.
void guardStandardDescriptors();

// Standard output through a stream that remembers why its first write
// failed: the tool reports that at the end (a full disk, a closed
// descriptor) instead of ending as if all went well.
class Console {
public:
    Console();
    ~Console();
    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;

    std::FILE *out() const { return out_; }
    // Flushes the stream: 0 when everything written got out, else the
    // system's reason for the first write that failed (EPIPE when the
    // reader went away).
    int finish();

private:
    struct Sink {
        int fd;
        int error;
    };
    static ssize_t write(void *cookie, const char *data, size_t size);

    Sink sink_{1, 0};
    std::FILE *out_ = nullptr;
};

} // namespace cli

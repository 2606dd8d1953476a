// An input, opened exactly once: a file by name, or standard input ("-").
// Whatever reads it (the GEM decoder from memory or through its stream, the
// PNG and netpbm readers through stdio) reads it front to back from that one
// opening, so a named pipe or a pipe on standard input works as well as a
// file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "cli/status.h"

namespace cli {

class InputFile {
public:
    InputFile() = default;
    ~InputFile();
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;

    // Opens path ("-" for standard input). With regularOnly, anything but a
    // regular file (a named pipe, a device) is refused at once, without
    // waiting for a writer. A folder and an empty file are refused too.
    Status open(const std::string &path, bool regularOnly = false);

    const std::string &name() const { return name_; }
    bool regular() const { return regular_; }

    // The first bytes of the input, not used up: up to `want` of them, which
    // the readers below still give from the start. Fewer where the input
    // ends, or where a pipe has given bytes that `enough` says are enough
    // (so that a writer that stops short is not waited for). Before
    // anything else reads.
    Status peek(size_t want, bool (*enough)(const uint8_t *bytes, size_t size), std::vector<uint8_t> &bytes);

    // A buffered stdio stream over the input; null when memory is short.
    // Use this or read(), not both.
    std::FILE *stream();

    // Reads up to length bytes, as a gemimg_read_fn does (user is the
    // InputFile): 0 with *got = 0 at the end, -1 on a read error, whose
    // reason readError() keeps.
    static int read(void *user, void *dest, size_t length, size_t *got);
    int readError() const { return readError_; }
    uint64_t bytesRead() const { return bytesRead_; }

    // A regular file not read yet and of at most kWholeFileLimit bytes
    // from where it stands, read into memory at once: 1 with its bytes,
    // valid while the InputFile lives (fewer than its size said when it
    // shrank meanwhile); -1 when the read failed (readError() says why); 0
    // for anything else (a pipe, a device, a larger file), read as a stream.
    static constexpr uint64_t kWholeFileLimit = uint64_t{16} << 20;
    int readWhole(const uint8_t *&data, size_t &size);

    // "cannot read it: REASON" for the last read error (or the stream's).
    Status readFailure(int error) const;

private:
    std::string name_;
    int fd_ = -1;
    bool ownsFd_ = false;
    bool regular_ = false;
    off_t openedSize_ = -1; // a regular file's size when opened
    std::FILE *stream_ = nullptr;
    std::vector<uint8_t> peeked_; // bytes a pipe gave to peek(), not read yet
    // Where a regular file stands before anything is read: the start of a
    // file opened here, else wherever the descriptor was left.
    off_t startOffset() const;
    size_t peekedAt_ = 0;
    bool ended_ = false; // peek() met the end of a pipe
    std::unique_ptr<char[]> buffer_;
    std::unique_ptr<uint8_t[]> whole_;
    int readError_ = 0;
    uint64_t bytesRead_ = 0;
};

} // namespace cli

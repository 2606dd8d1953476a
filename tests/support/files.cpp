/*
 * Hashes bytes, runs shell commands, and makes, writes and reads PBM pictures for the tests. A
 * page from randomPage becomes P4 bytes in encodePbm, and decodePbm turns P4 or P1 bytes back into
 * a Pbm. They share one layout: each row takes (width + 7) / 8 bytes, with the leftmost pixel in
 * the top bit.
 */
#include "support/files.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <openssl/evp.h>
#include <random>
#include <sstream>

#include "support/filter_module.h"
#include "tavcore/tavcore.h"

namespace fs = std::filesystem;

namespace testing_support {

std::string sha256Hex(const Bytes &bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    static const char *hex = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < len; ++i) {
        // The high half comes first, so 0xA5 becomes "a5".
        s += hex[digest[i] >> 4];
        s += hex[digest[i] & 15];
    }
    return s;
}

int run(const std::string &command) {
    const int status = std::system(command.c_str());
    // A command ended by a signal has no exit status and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool haveCommand(const std::string &name) {
    return run("command -v " + name + " >/dev/null 2>&1") == 0;
}

Bytes encodePbm(const Pbm &pbm) {
    const std::string head = "P4\n" + std::to_string(pbm.width) + " " + std::to_string(pbm.height) + "\n";
    Bytes b(head.begin(), head.end());
    b.insert(b.end(), pbm.rows.begin(), pbm.rows.end());
    return b;
}

// About two rows in three repeat the one before, because row keeps its bytes between turns. The
// first row is always drawn fresh.
Pbm randomPage(std::mt19937 &rng, int width, int height) {
    Pbm p{width, height, {}};
    Bytes row((static_cast<size_t>(width) + 7) / 8);
    for (int y = 0; y < height; ++y) {
        if (y == 0 || rng() % 3 == 0) {
            for (auto &v : row) v = rng() % 3 ? 0 : static_cast<uint8_t>(rng());
            if (rng() % 4 == 0) std::fill(row.begin(), row.end(), rng() % 2 ? 0xFF : 0x00);
        }
        p.rows.insert(p.rows.end(), row.begin(), row.end());
    }
    return p;
}

namespace {

bool readNumber(const Bytes &b, size_t &at, int &out) {
    for (;;) {
        while (at < b.size() && std::isspace(b[at])) ++at;
        if (at < b.size() && b[at] == '#') {
            while (at < b.size() && b[at] != '\n') ++at;
            continue;
        }
        break;
    }
    if (at >= b.size() || !std::isdigit(b[at])) return false;
    // The loop stops once v reaches 2^24, so the largest result is 167,772,159, which fits an int.
    long v = 0;
    while (at < b.size() && std::isdigit(b[at]) && v < (1 << 24)) v = v * 10 + (b[at++] - '0');
    out = static_cast<int>(v);
    return true;
}

} // namespace

bool decodePbm(const Bytes &b, Pbm &out) {
    if (b.size() < 2 || b[0] != 'P' || (b[1] != '4' && b[1] != '1')) return false;
    size_t at = 2;
    if (!readNumber(b, at, out.width) || !readNumber(b, at, out.height)) return false;
    const size_t stride = (static_cast<size_t>(out.width) + 7) / 8;
    out.rows.assign(stride * out.height, 0);
    if (b[1] == '4') {
        // Skips just the one separator after the height; skipping more could eat picture bytes
        // that look like white space.
        ++at;
        if (b.size() - at < out.rows.size()) return false;
        std::copy(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + out.rows.size()),
                  out.rows.begin());
        return true;
    }
    // P1 digits may stand together or apart, so each is read singly. Pixel 10 sets 0x80 >> 2 =
    // 0x20 in byte 1 of its row.
    for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x) {
            int v;
            while (at < b.size() && std::isspace(b[at])) ++at;
            if (at >= b.size()) return false;
            v = b[at++] - '0';
            if (v) out.rows[y * stride + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        }
    }
    return true;
}

} // namespace testing_support

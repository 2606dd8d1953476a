/*
 * Starts the tool under test in two ways and reads or makes the pictures around it. The gemimg
 * overloads build a shell command whose streams go to files in the scratch folder, while Child
 * spawns the process directly so that a test can signal it and learn its peak memory. Child fills
 * its texts and its peak only in wait(), so they are empty before that call. The PNG code keeps
 * libpng calls in helpers apart from file handling, because libpng errors leave by a long jump.
 * The checks on colours share coloursOf, which packs a pixel as 0xRRGGBB.
 */
#include <cstdlib>

#include "tool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <png.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/png_io.h"

namespace fs = std::filesystem;

namespace e2e {

std::string quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) {
        // A single quote cannot stand inside single quotes, so this closes the string, adds an
        // escaped quote and opens it again: it's becomes 'it'\''s'.
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

std::string toolPath() { return GEMIMG_TOOL; }
std::string modulePath() { return GEMIMG_MODULE_PATH; }

namespace {

// Runs command, which sends its output to out and its messages to err, and
// takes both files' text.
Outcome runCollecting(const std::string &command, const fs::path &out, const fs::path &err) {
    Outcome o;
    o.status = testing_support::run(command);
    const Bytes a = testing_support::readFile(out), b = testing_support::readFile(err);
    o.out.assign(a.begin(), a.end());
    o.err.assign(b.begin(), b.end());
    // The two names are fixed, so runs that share a scratch folder must not overlap. Removing the
    // files also keeps them out of a later listing of that folder.
    fs::remove(out);
    fs::remove(err);
    return o;
}

} // namespace

Outcome gemimg(const std::string &args, const fs::path &scratch, const std::string &environment) {
    const fs::path out = scratch / "tool.stdout", err = scratch / "tool.stderr";
    // env drops GEMIMG_FILTER before it applies the assignments that follow, so environment can
    // still set it. args goes in as it is, which is why the caller quotes it.
    const std::string command = "env -u GEMIMG_FILTER " + environment + " " + quote(toolPath()) + " " + args +
                                " > " + quote(out) + " 2> " + quote(err) + " < /dev/null";
    return runCollecting(command, out, err);
}

namespace {

// The tool and its libraries copied where anyone may run them: a build tree
// under a private folder (mktemp's, say) is closed to the user that
// unprivileged runs become. Made once, removed at exit.
struct OpenCopy {
    fs::path dir;
    OpenCopy() {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
        char name[] = "/tmp/gemimg-open-XXXXXX";
        if (::mkdtemp(name) == nullptr) return;
        dir = name;
        // mkdtemp makes the folder with mode 0700, which another user could not enter.
        fs::permissions(dir, fs::perms(0755));
        for (const std::string &f : {toolPath(), modulePath(), std::string(TAVCORE_PATH), std::string(CODEC_PATH)}) {
            // The libraries under their sonames, as the tool asks for them.
            std::string as = fs::path(f).filename().string();
            if (f == TAVCORE_PATH) as = "libtavcore.so.0";
            if (f == CODEC_PATH) as = "libgemimg.so.0";
            // canonical follows symbolic links to the real file and throws when there is none.
            fs::copy_file(fs::canonical(f), dir / as, fs::copy_options::overwrite_existing);
            fs::permissions(dir / as, fs::perms(0755));
        }
    }
    // The error_code overload keeps a failed removal from throwing out of a destructor, which
    // would end the program.
    ~OpenCopy() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

// The copy is made on the first call, so test runs that never drop root's rights don't pay for it.
const OpenCopy &openCopy() {
    static const OpenCopy copy;
    return copy;
}

} // namespace

Outcome gemimg(const std::string &args, const fs::path &scratch, const Shell &shell) {
    const fs::path out = scratch / "tool.stdout", err = scratch / "tool.stderr";
    std::string tool = quote(toolPath());
    std::string environment = shell.environment;
    // For a user other than root, unprivileged() is empty and the tool runs from its own place.
    // The match is exact: a before that holds more than that prefix does not get the copy.
    if (!shell.before.empty() && shell.before == unprivileged()) {
        const fs::path &dir = openCopy().dir;
        tool = quote(dir / fs::path(toolPath()).filename());
        // Points the loader at the copied libraries. It comes after the caller's assignments, so
        // it wins over an LD_LIBRARY_PATH among them.
        environment += " LD_LIBRARY_PATH=" + quote(dir);
    }
    // before and after are joined without a space, so before has to end in its own separator, such
    // as a blank, "; " or "| ".
    const std::string command = shell.before + "env -u GEMIMG_FILTER " + environment + " " + tool +
                                " " + args + " " + shell.input + " " +
                                (shell.output.empty() ? "> " + quote(out) : shell.output) + " 2> " + quote(err) + shell.after;
    return runCollecting(command, out, err);
}

// The ASSERT macros return from this function only. A calling test goes on after a failure unless
// it checks for one itself.
void convert(const fs::path &in, const fs::path &out, const testing_support::ScratchDir &dir,
             const std::string &options) {
    const Outcome o = gemimg("convert " + options + " " + quote(in) + " " + quote(out), dir.path(""));
    ASSERT_EQ(o.status, 0) << in << " -> " << out << ": " << o.err;
    ASSERT_TRUE(fs::exists(out)) << out;
}

std::string unprivileged() {
    // The trailing blank lets callers put the text straight before a command. Clearing the groups
    // matters because root's supplementary groups would otherwise stay with the process.
    return ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
}

Child::Child(const std::vector<std::string> &args, const fs::path &, int stdoutFd, const std::string &stdinPath,
             const std::vector<std::string> &environment, const std::vector<std::string> &launcher)
    : outFile_(files_.path("stdout")), errFile_(files_.path("stderr")) {
    // The file actions run in the child in the order they are added.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, stdinPath.c_str(), O_RDONLY, 0);
    if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    else posix_spawn_file_actions_addopen(&actions, 1, outFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Has to come after the dup2 above, since it closes stdoutFd's original too. A child that
    // kept, say, the read end of its own output pipe would never see that pipe break.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<std::string> words = launcher;
    words.push_back(toolPath());
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // argv points into the strings of words, so words must not change from here until the spawn.
    // The same holds for envp and env.
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    // The 14 characters compared include the equals sign, so a longer name with the same start is
    // kept. The caller's entries are added afterwards and may set the variable again.
    for (char **e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "GEMIMG_FILTER=", 14) != 0) env.emplace_back(*e);
    env.insert(env.end(), environment.begin(), environment.end());
    std::vector<char *> envp;
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // Ignored signals and the signal mask are both inherited across exec, so without these resets
    // the test runner's settings would change how the tool reacts to a signal.
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    // The two settings above take effect only with these flags.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // Looks argv[0] up in PATH, so a launcher can be a bare command name. Failure comes back as a
    // nonzero return value; pid_ is then -1, wait() returns -1 and the destructor has nothing to
    // kill.
    if (posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
}

Child::~Child() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        // Reaps the killed process, so no zombie stays behind, and does so before files_ is
        // destroyed.
        wait();
    }
}

// Works once for each child: a second call returns -1 and leaves the texts and the peak of the
// first.
int Child::wait() {
    if (pid_ <= 0) return -1;
    int status = -1;
    struct rusage usage {};
    // A signal caught by the test process can interrupt the wait, which is then simply repeated.
    while (::wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    // Once reaped, the number may be given to another process, so the destructor must not signal
    // it.
    pid_ = -1;
    peakKib_ = usage.ru_maxrss;
    const Bytes a = testing_support::readFile(outFile_), b = testing_support::readFile(errFile_);
    out_.assign(a.begin(), a.end());
    err_.assign(b.begin(), b.end());
    return status;
}

bool readPpm(const fs::path &file, Rgb &out) {
    const Bytes b = testing_support::readFile(file);
    int w = 0, h = 0, max = 0, used = 0;
    const std::string head(b.begin(), b.begin() + static_cast<long>(std::min<size_t>(b.size(), 64)));
    // %n stores the length read so far and does not count towards the result, hence 3.
    if (std::sscanf(head.c_str(), "P6 %d %d %d%n", &w, &h, &max, &used) != 3 || max != 255) return false;
    // One whitespace byte parts the header from the pixels. For "P6 2 1 255" used is 10, the
    // pixels start at 11, and with 2 x 1 x 3 = 6 bytes the file must be exactly 17 long.
    const size_t start = static_cast<size_t>(used) + 1;
    const size_t bytes = static_cast<size_t>(w) * h * 3;
    if (b.size() != start + bytes) return false;
    out.width = w;
    out.height = h;
    out.pixels.assign(b.begin() + static_cast<long>(start), b.end());
    return true;
}

Rgb gemPicture(const fs::path &file) {
    const testing_support::LoadOutcome o = testing_support::loadImage(file);
    Rgb r;
    // A file that does not load gives a picture of 0 x 0 without pixels.
    if (o.loadResult != FLT_SUCCESS) return r;
    r.width = o.info.width;
    r.height = o.info.height;
    r.pixels = testing_support::toRgb(o);
    return r;
}

namespace {

// libpng requires that an error handler never returns. The jump lands at the setjmp of the calling
// helper, which then sees 1.
[[noreturn]] void pngFailed(png_structp png, png_const_charp) { png_longjmp(png, 1); }

} // namespace

namespace {

// The libpng parts, apart from the files, so that nothing the jump back on an
// error skips needs cleaning up.
bool readFacts(std::FILE *f, PngFacts &facts) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngFailed, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_init_io(png, f);
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX); // what the format allows, not libpng's default
    // Reads the chunks up to the image data and stops there, so damage in the pixels goes
    // unnoticed here.
    png_read_info(png, info);
    facts.width = static_cast<int>(png_get_image_width(png, info));
    facts.height = static_cast<int>(png_get_image_height(png, info));
    facts.bitDepth = png_get_bit_depth(png, info);
    facts.colourType = png_get_color_type(png, info);
    png_colorp entries = nullptr;
    int count = 0;
    // The entries belong to libpng and go away with the read struct, so they are copied out first.
    if (png_get_PLTE(png, info, &entries, &count))
        for (int i = 0; i < count; ++i)
            facts.palette.push_back(PaletteEntry{entries[i].blue, entries[i].green, entries[i].red, 0});
    png_uint_32 x = 0, y = 0;
    int unit = 0;
    if (png_get_pHYs(png, info, &x, &y, &unit)) {
        facts.hasPhys = true;
        facts.xPerMetre = x;
        facts.yPerMetre = y;
        facts.unit = unit;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

void writePicture(std::FILE *f, const PngPicture &picture, const std::vector<png_color> &palette,
               const std::vector<png_bytep> &rows) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngFailed, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(picture.width), static_cast<png_uint_32>(picture.height),
                 picture.bitDepth, picture.colourType, picture.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    // The alpha list may be shorter than the palette; PNG takes the remaining entries as opaque.
    if (!picture.paletteAlpha.empty())
        png_set_tRNS(png, info, picture.paletteAlpha.data(), static_cast<int>(picture.paletteAlpha.size()), nullptr);
    // 0 is a valid transparent grey, black, so only a negative value means none.
    if (picture.transparentGrey >= 0) {
        png_color_16 grey{};
        grey.gray = static_cast<png_uint_16>(picture.transparentGrey);
        png_set_tRNS(png, info, nullptr, 0, &grey);
    }
    if (picture.physDpi > 0) {
        const uint32_t ppm = cli::dpiToPixelsPerMetre(picture.physDpi);
        png_set_pHYs(png, info, ppm, ppm, PNG_RESOLUTION_METER);
    }
    png_write_info(png, info);
    // Does all the passes of an interlaced picture itself, so rows holds each row once, whole.
    png_write_image(png, const_cast<png_bytepp>(rows.data()));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
}

} // namespace

namespace {

// Lists the distinct colours in order of first appearance and stops at one more than most: with
// 256 it returns at most 257, enough to tell that there are too many.
std::vector<uint32_t> coloursOf(const Rgb &picture, size_t most) {
    std::vector<uint32_t> seen;
    for (size_t at = 0; at + 2 < picture.pixels.size() && seen.size() <= most; at += 3) {
        const uint32_t c = uint32_t{picture.pixels[at]} << 16 | uint32_t{picture.pixels[at + 1]} << 8 | picture.pixels[at + 2];
        if (std::find(seen.begin(), seen.end(), c) == seen.end()) seen.push_back(c);
    }
    return seen;
}

} // namespace

PngForm smallestPngForm(const Rgb &picture) {
    const std::vector<uint32_t> colours = coloursOf(picture, 256);
    if (colours.size() > 256) return {PNG_COLOR_TYPE_RGB, 8};
    const size_t n = colours.size();
    const int paletteDepth = n <= 2 ? 1 : n <= 4 ? 2 : n <= 16 ? 4 : 8;
    // A colour is grey when red and green both equal blue.
    const auto grey = [](uint32_t c) { return (c >> 16) == (c & 0xFF) && ((c >> 8) & 0xFF) == (c & 0xFF); };
    if (std::all_of(colours.begin(), colours.end(), grey)) {
        // The fewest bits whose levels hold every grey: black and white 1,
        // multiples of 85 2, of 17 4.
        for (int bits : {1, 2, 4, 8}) {
            // The distance between neighbouring grey levels: 255 for 1 bit, 85 for 2, 17 for 4 and
            // 1 for 8.
            const uint32_t step = 255u / ((1u << bits) - 1);
            // Greys 0 and 85 need 2 bits as grey but only 1 as a palette, so the loop ends here
            // and the palette is chosen. Greys 0, 85 and 255 need 2 bits either way and stay grey.
            if (bits > paletteDepth) break;
            if (std::all_of(colours.begin(), colours.end(), [step](uint32_t c) { return (c & 0xFF) % step == 0; }))
                return {PNG_COLOR_TYPE_GRAY, bits};
        }
    }
    return {PNG_COLOR_TYPE_PALETTE, paletteDepth};
}

std::string paletteProblem(const PngFacts &facts, const Rgb &picture) {
    std::vector<uint32_t> entries;
    for (const PaletteEntry &e : facts.palette) {
        const uint32_t c = uint32_t{e.red} << 16 | uint32_t{e.green} << 8 | e.blue;
        // entries holds the colours before this one, so its size is also the index of the repeated
        // entry.
        if (std::find(entries.begin(), entries.end(), c) != entries.end())
            return "palette entry " + std::to_string(entries.size()) + " repeats a colour";
        entries.push_back(c);
    }
    // The range test comes first, so the shift sees only depths of 1 to 8. At 2 bits, for example,
    // a fifth entry is too many.
    if (facts.bitDepth < 1 || facts.bitDepth > 8 || entries.size() > (size_t{1} << facts.bitDepth))
        return std::to_string(entries.size()) + " entries at " + std::to_string(facts.bitDepth) + " bits";
    // SIZE_MAX turns the early stop off, so each colour of the picture is looked up.
    for (uint32_t c : coloursOf(picture, SIZE_MAX))
        if (std::find(entries.begin(), entries.end(), c) == entries.end()) return "a colour of the picture is not in the palette";
    return {};
}

PngFacts readPngFacts(const fs::path &file) {
    PngFacts facts;
    std::FILE *f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) return facts;
    facts.ok = readFacts(f, facts);
    std::fclose(f);
    return facts;
}

void writePng(const fs::path &file, const PngPicture &picture) {
    std::vector<png_color> palette;
    for (const PaletteEntry &e : picture.palette) palette.push_back(png_color{e.red, e.green, e.blue});
    std::vector<png_bytep> rows;
    // The pointers lead into picture's own bytes, without a copy; the const_cast is there because
    // libpng takes non-const rows.
    for (const Bytes &r : picture.rows) rows.push_back(const_cast<png_bytep>(r.data()));
    std::FILE *f = std::fopen(file.c_str(), "wb");
    if (f == nullptr) return;
    writePicture(f, picture, palette, rows);
    std::fclose(f);
}

std::vector<std::string> listFolder(const fs::path &dir) {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // directory_iterator gives no fixed order, so sorting is what lets tests compare the list.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace e2e

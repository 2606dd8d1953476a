// The GIMP plug-in as GIMP runs it: one gimp-console batch, in a private
// profile whose plug-in path holds the build (and GIMP's own Script-Fu and
// PNG plug-ins), loads every sample, exports it through GIMP's PNG plug-in
// and saves it back at every depth; the tests then compare what it wrote
// with the codec's pictures. The magic is also checked on its own, with
// GIMP's rules, against the codec's probe on every sample, variant and near
// miss.

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "gemimg/codec.h"
#include "magic.h"
#include "support/plugin_inputs.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Bytes;
using testing_support::CodecPicture;
using testing_support::SampleCase;
using testing_support::codecDecode;
using testing_support::coloursOf;
using testing_support::fewestPlanes;
using testing_support::readFile;

constexpr int kPlanes[] = {0, 1, 2, 4, 8, 24};

struct Png {
    bool ok = false;
    uint32_t width = 0;
    uint32_t height = 0;
    Bytes rgb;
};

Png readPng(const fs::path &file) {
    Png out;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, file.c_str())) return out;
    image.format = PNG_FORMAT_RGB;
    out.rgb.resize(PNG_IMAGE_SIZE(image));
    // Over white, as GIMP's images have no alpha here.
    png_color white{255, 255, 255};
    out.ok = png_image_finish_read(&image, &white, out.rgb.data(), 0, nullptr) != 0;
    out.width = image.width;
    out.height = image.height;
    return out;
}

// A Script-Fu string.
std::string scheme(const fs::path &path) {
    std::string out = "\"";
    for (char c : path.string()) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// What the batch was asked to do with one input.
struct Job {
    std::string name;
    fs::path input;
    std::vector<int> planes; // saved back at these
    bool grey = false;       // made grey in GIMP before it is exported and saved
    bool thumb = false;      // loaded as the file dialog's preview
};

// Whether GIMP loads the file: whole, or cut short after some rows.
bool loadable(const CodecPicture &codec) {
    return codec.result == GEMIMG_OK || (codec.result == GEMIMG_ETRUNCATED && codec.rows > 0);
}

// The planes an automatic save gives: the fewest that hold a palette
// picture's colours, 24 for true colour.
uint32_t autoPlanes(const CodecPicture &codec) {
    return codec.bitsPerPixel == 24 ? 24 : fewestPlanes(coloursOf(codec.rgb).size());
}

// Auto, and each other depth the picture's colours fit in.
std::vector<int> depthsFor(const CodecPicture &codec) {
    std::vector<int> out;
    if (!loadable(codec)) return out;
    const size_t colours = coloursOf(codec.rgb).size();
    for (int planes : kPlanes) {
        const bool fits = planes == 24 || colours <= (size_t{1} << planes);
        if (planes == 0 || (fits && uint32_t(planes) != autoPlanes(codec))) out.push_back(planes);
    }
    return out;
}

fs::path pngOf(const fs::path &dir, const Job &job) { return dir / (job.name + ".png"); }
fs::path savedOf(const fs::path &dir, const Job &job, int planes) {
    return dir / (job.name + "-" + std::to_string(planes) + ".img");
}

std::string jobScript(const fs::path &out, const Job &job) {
    std::ostringstream s;
    if (job.thumb) {
        // The preview's image and the full size, the size written as a file name.
        s << "(catch #f (let* ((r (file-gem-load-thumb " << scheme(job.input) << " 128)) (image (car r))"
          << " (drawable (car (gimp-image-get-active-drawable image))))"
          << " (gimp-file-save RUN-NONINTERACTIVE image drawable " << scheme(pngOf(out, job)) << " \"x.png\")"
          << " (gimp-file-save RUN-NONINTERACTIVE image drawable (string-append " << scheme(out / job.name)
          << " \"-\" (number->string (cadr r)) \"x\" (number->string (caddr r)) \".png\") \"x.png\")))\n";
        return s.str();
    }
    s << "(catch #f (let* ((image (car (gimp-file-load RUN-NONINTERACTIVE " << scheme(job.input) << " "
      << scheme(job.input.filename()) << ")))"
      << " (drawable (car (gimp-image-get-active-drawable image))))";
    if (job.grey) s << " (gimp-image-convert-grayscale image)";
    s << " (gimp-file-save RUN-NONINTERACTIVE image drawable " << scheme(pngOf(out, job)) << " \"x.png\")";
    for (int planes : job.planes)
        s << " (catch #f (file-gem-save RUN-NONINTERACTIVE image drawable " << scheme(savedOf(out, job, planes))
          << " \"x.img\" " << planes << "))";
    s << " (gimp-image-delete image)))\n";
    return s.str();
}

// The GIMP runs, made by the first test that asks: the jobs shared out
// over a few gimp-console processes at once, each with its own profile.
struct GimpRun {
    fs::path dir;
    fs::path out;
    std::vector<Job> jobs;
    std::string log;
};

const Job *findJob(const GimpRun &run, const std::string &name) {
    for (const Job &job : run.jobs)
        if (job.name == name) return &job;
    return nullptr;
}

void writeFile(const fs::path &file, const Bytes &bytes) {
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

// A private profile whose plug-in path is the build's plug-ins and GIMP's
// Script-Fu and PNG plug-ins.
void makeProfile(const fs::path &profile, const fs::path &system) {
    fs::create_directories(profile);
    for (const char *folder : {"brushes", "dynamics", "fonts", "gradients", "mypaint-brushes", "palettes",
                               "patterns", "tool-presets"})
        fs::create_directories(profile / folder);
    std::ofstream(profile / "gimprc") << "(plug-in-path "
                                      << scheme(std::string(GEMIMG_GIMP_BUILD_PLUGINS) + ":" + system.string())
                                      << ")\n";
}

std::vector<Job> makeJobs(const fs::path &in) {
    std::vector<Job> jobs;
    const std::vector<SampleCase> samples = testing_support::allSamples();
    for (size_t i = 0; i < samples.size(); i += GEMIMG_GIMP_SAMPLE_STRIDE)
        jobs.push_back(Job{samples[i].name, samples[i].file, depthsFor(codecDecode(readFile(samples[i].file)))});
    // Found by content alone: GEM files and others, under a name GIMP does
    // not know.
    for (size_t i = 0; i < samples.size(); i += 40) {
        const fs::path copy = in / ("magic_" + samples[i].name + ".dat");
        fs::copy_file(samples[i].file, copy);
        jobs.push_back(Job{"magic_" + samples[i].name, copy, {}});
    }
    std::vector<testing_support::NotGem> others = testing_support::diskImagesAndNoise();
    for (testing_support::NotGem &d : testing_support::degasPictures()) others.push_back(std::move(d));
    for (const testing_support::NotGem &f : others) {
        writeFile(in / ("notgem_" + f.name + ".dat"), f.bytes);
        jobs.push_back(Job{"notgem_" + f.name, in / ("notgem_" + f.name + ".dat"), {}});
    }
    for (const testing_support::HeaderCase &h : testing_support::nearMisses()) {
        writeFile(in / ("near_" + h.name + ".dat"), h.bytes);
        jobs.push_back(Job{"near_" + h.name, in / ("near_" + h.name + ".dat"), {}});
    }
    // Damaged: cut short, and noise under a GEM name; grey, and a depth
    // too small for the colours.
    for (const SampleCase &s : samples) {
        const Bytes bytes = readFile(s.file);
        const CodecPicture codec = codecDecode(bytes);
        if (codec.result != GEMIMG_OK || codec.bitsPerPixel != 4 || coloursOf(codec.rgb).size() <= 4) continue;
        writeFile(in / "cut.img", Bytes(bytes.begin(), bytes.begin() + long(bytes.size() / 2)));
        jobs.push_back(Job{"cut", in / "cut.img", {}});
        jobs.push_back(Job{"grey", s.file, {0, 1, 2, 4, 8, 24}, true});
        jobs.push_back(Job{"tooFew", s.file, {1, 2}});
        break;
    }
    for (const SampleCase &s : samples) {
        if (codecDecode(readFile(s.file)).bitsPerPixel != 24) continue;
        jobs.push_back(Job{"trueColour", s.file, {24}});
        jobs.push_back(Job{"thumb", s.file, {}, false, true});
        break;
    }
    writeFile(in / "noise.img", Bytes(300, 0x5A));
    jobs.push_back(Job{"noise", in / "noise.img", {}});
    return jobs;
}

const GimpRun &gimpRun() {
    static const GimpRun run = [] {
        GimpRun r;
        r.dir = GEMIMG_GIMP_RUN_DIR;
        r.out = r.dir / "out";
        fs::remove_all(r.dir);
        const fs::path system = r.dir / "system-plug-ins", in = r.dir / "in";
        for (const fs::path &p : {system, in, r.out}) fs::create_directories(p);
        for (const char *plugin : {"script-fu", "file-png"})
            fs::create_directory_symlink(fs::path(GEMIMG_GIMP_SYSTEM_PLUGINS) / plugin, system / plugin);
        r.jobs = makeJobs(in);

        // Last and on its own, so that GIMP reports the refusal: a true-colour
        // sample at 4 planes.
        std::string refusal = "(gimp-quit 0)";
        for (const SampleCase &s : testing_support::allSamples()) {
            const CodecPicture codec = codecDecode(readFile(s.file));
            if (codec.result != GEMIMG_OK || codec.bitsPerPixel != 24 || coloursOf(codec.rgb).size() <= 16) continue;
            refusal = "(let* ((image (car (gimp-file-load RUN-NONINTERACTIVE " + scheme(s.file) +
                      " \"x.img\"))) (drawable (car (gimp-image-get-active-drawable image)))) (file-gem-save "
                      "RUN-NONINTERACTIVE image drawable " +
                      scheme(r.out / "refused.img") + " \"x.img\" 4))";
            break;
        }
        const unsigned shards = std::clamp(std::thread::hardware_concurrency(), 1u, 6u);
        std::string command;
        for (unsigned shard = 0; shard < shards; ++shard) {
            const fs::path profile = r.dir / ("profile" + std::to_string(shard));
            makeProfile(profile, system);
            const fs::path script = r.dir / ("batch" + std::to_string(shard) + ".scm");
            std::ofstream batch(script);
            batch << "(begin\n";
            for (size_t i = shard; i < r.jobs.size(); i += shards) batch << jobScript(r.out, r.jobs[i]);
            batch << ")\n";
            command += "(env " GEMIMG_GIMP_ENV " GIMP2_DIRECTORY=" + testing_support::quote(profile) + " " GEMIMG_GIMP_CONSOLE " -i -d -f -b " +
                       testing_support::quote("(load " + scheme(script) + ")") +
                       (shard == 0 ? " -b " + testing_support::quote(refusal) : std::string()) +
                       " -b '(gimp-quit 0)' >" + testing_support::quote(r.dir / ("gimp" + std::to_string(shard) + ".log")) +
                       " 2>&1) & ";
        }
        testing_support::capture(command + "wait");
        for (unsigned shard = 0; shard < shards; ++shard) {
            const Bytes log = readFile(r.dir / ("gimp" + std::to_string(shard) + ".log"));
            r.log.append(log.begin(), log.end());
        }
        return r;
    }();
    return run;
}

TEST(GimpPlugin, TheBatchRuns) {
    const GimpRun &run = gimpRun();
    const size_t shards = std::clamp(std::thread::hardware_concurrency(), 1u, 6u);
    size_t ran = 0;
    for (size_t at = run.log.find("batch command executed successfully"); at != std::string::npos;
         at = run.log.find("batch command executed successfully", at + 1))
        ++ran;
    EXPECT_EQ(ran, shards) << run.log;
    EXPECT_GT(run.jobs.size(), 150u / GEMIMG_GIMP_SAMPLE_STRIDE);
}

class GimpSample : public testing::TestWithParam<SampleCase> {};

// Loaded as the codec decodes it, exported through GIMP's PNG plug-in;
// saved back at auto and at every depth its colours allow, read back by the
// codec with the same pixels and resolution; refused at the others.
TEST_P(GimpSample, LoadsAndSavesBack) {
    const GimpRun &run = gimpRun();
    const SampleCase &s = GetParam();
    const Job *job = findJob(run, s.name);
    if (job == nullptr && GEMIMG_GIMP_SAMPLE_STRIDE > 1) GTEST_SKIP() << "a sanitized build sends every third sample";
    ASSERT_NE(job, nullptr);
    const CodecPicture codec = codecDecode(readFile(s.file));
    const Png png = readPng(pngOf(run.out, *job));
    if (!loadable(codec)) {
        EXPECT_FALSE(png.ok) << "GIMP loaded what the codec does not read";
        return;
    }
    ASSERT_TRUE(png.ok) << run.log;
    EXPECT_EQ(png.width, codec.width);
    EXPECT_EQ(png.height, codec.height);
    EXPECT_EQ(png.rgb, codec.rgb);
    if (s.rgbSha256 != "-") {
        EXPECT_EQ(testing_support::sha256Hex(png.rgb), s.rgbSha256);
    }
    EXPECT_FALSE(job->planes.empty());
    for (int planes : job->planes) {
        const fs::path saved = savedOf(run.out, *job, planes);
        uint32_t want = uint32_t(planes);
        if (planes == 0) want = autoPlanes(codec);
        ASSERT_TRUE(fs::exists(saved)) << planes << " planes";
        const CodecPicture back = codecDecode(readFile(saved));
        ASSERT_EQ(back.result, GEMIMG_OK) << planes;
        EXPECT_EQ(back.planes, want) << planes;
        EXPECT_EQ(back.rgb, codec.rgb) << planes;
        EXPECT_EQ(back.xDpi, codec.xDpi) << planes;
        EXPECT_EQ(back.yDpi, codec.yDpi) << planes;
    }
}

INSTANTIATE_TEST_SUITE_P(Samples, GimpSample, testing::ValuesIn(testing_support::allSamples()),
                         testing_support::sampleName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(GimpSample);

// By content: GEM files under another name load, other files do not.
TEST(GimpPlugin, FindsGemFilesByContent) {
    const GimpRun &run = gimpRun();
    size_t gem = 0, other = 0;
    for (const Job &job : run.jobs) {
        const bool loaded = fs::exists(pngOf(run.out, job));
        if (job.name.rfind("magic_", 0) == 0) {
            EXPECT_TRUE(loaded) << job.name;
            ++gem;
        } else if (job.name.rfind("notgem_", 0) == 0 || job.name.rfind("near_", 0) == 0) {
            EXPECT_FALSE(loaded) << job.name;
            ++other;
        }
    }
    EXPECT_GE(gem, 3u);
    EXPECT_GE(other, 30u);
    EXPECT_NE(run.log.find("Unknown file type"), std::string::npos);
}

// A file cut short loads its rows, white below, with a message; noise under
// a GEM name does not load.
TEST(GimpPlugin, DamagedFiles) {
    const GimpRun &run = gimpRun();
    const Job *cut = findJob(run, "cut");
    ASSERT_NE(cut, nullptr);
    const CodecPicture codec = codecDecode(readFile(cut->input));
    ASSERT_EQ(codec.result, GEMIMG_ETRUNCATED);
    const Png png = readPng(pngOf(run.out, *cut));
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.rgb, codec.rgb);
    const std::string message = std::string(gemimg_strerror(GEMIMG_ETRUNCATED)) + " (" + std::to_string(codec.rows) +
                                " of " + std::to_string(codec.height) + " rows)";
    EXPECT_NE(run.log.find(message), std::string::npos) << run.log;
    EXPECT_FALSE(fs::exists(pngOf(run.out, *findJob(run, "noise"))));
}

// Grey images save as a palette of their grey levels.
TEST(GimpPlugin, SavesGreyImages) {
    const GimpRun &run = gimpRun();
    const Job *grey = findJob(run, "grey");
    ASSERT_NE(grey, nullptr);
    const Png png = readPng(pngOf(run.out, *grey));
    ASSERT_TRUE(png.ok);
    const size_t levels = coloursOf(png.rgb).size();
    for (int planes : kPlanes) {
        const fs::path saved = savedOf(run.out, *grey, planes);
        const uint32_t want = planes == 0 ? fewestPlanes(levels) : uint32_t(planes);
        if (want < 24 && levels > (size_t{1} << want)) {
            EXPECT_FALSE(fs::exists(saved)) << planes;
            continue;
        }
        const CodecPicture back = codecDecode(readFile(saved));
        ASSERT_EQ(back.result, GEMIMG_OK) << planes;
        EXPECT_EQ(back.planes, want) << planes;
        EXPECT_EQ(back.rgb, png.rgb) << planes;
    }
}

// The file dialog's preview: the picture, and its full size.
TEST(GimpPlugin, LoadsThumbnails) {
    const GimpRun &run = gimpRun();
    const Job *job = findJob(run, "thumb");
    ASSERT_NE(job, nullptr);
    const CodecPicture codec = codecDecode(readFile(job->input));
    const Png png = readPng(pngOf(run.out, *job));
    ASSERT_TRUE(png.ok) << run.log;
    EXPECT_EQ(png.rgb, codec.rgb);
    EXPECT_TRUE(fs::exists(run.out / (job->name + "-" + std::to_string(codec.width) + "x" +
                                      std::to_string(codec.height) + ".png")));
}

// True colour asked for by name, as automatic saves give it.
TEST(GimpPlugin, SavesTrueColourAt24Planes) {
    const GimpRun &run = gimpRun();
    const Job *job = findJob(run, "trueColour");
    ASSERT_NE(job, nullptr);
    const CodecPicture codec = codecDecode(readFile(job->input));
    const CodecPicture back = codecDecode(readFile(savedOf(run.out, *job, 24)));
    ASSERT_EQ(back.result, GEMIMG_OK);
    EXPECT_EQ(back.planes, 24u);
    EXPECT_EQ(back.rgb, codec.rgb);
}

// Too many colours for the planes asked for: refused with a message, and
// no file.
TEST(GimpPlugin, RefusesTooManyColours) {
    const GimpRun &run = gimpRun();
    const Job *tooFew = findJob(run, "tooFew");
    ASSERT_NE(tooFew, nullptr);
    ASSERT_TRUE(fs::exists(pngOf(run.out, *tooFew)));
    for (int planes : tooFew->planes) EXPECT_FALSE(fs::exists(savedOf(run.out, *tooFew, planes))) << planes;
    EXPECT_NE(run.log.find("the picture has more colours than 4 planes hold (16)"), std::string::npos) << run.log;
    EXPECT_FALSE(fs::exists(run.out / "refused.img"));
}

// GIMP's magic rules, as its file dialog and gimp-file-load apply them:
// "offset,type,value" triples; an offset with "&" joins its test to the
// next one.
bool magicClaims(const std::string &magic, const Bytes &file) {
    std::vector<std::string> fields;
    std::stringstream in(magic);
    for (std::string field; std::getline(in, field, ',');) fields.push_back(field);
    EXPECT_EQ(fields.size() % 3, 0u);
    bool joined = false, found = false;
    for (size_t i = 0; i + 2 < fields.size(); i += 3) {
        const size_t offset = std::stoul(fields[i]);
        const std::string &type = fields[i + 1];
        const std::string &value = fields[i + 2];
        bool match = false;
        if (type == "string") {
            match = offset + value.size() <= file.size() && std::equal(value.begin(), value.end(), file.begin() + long(offset));
        } else {
            const size_t bytes = type == "byte" ? 1 : type == "short" ? 2 : 4;
            if (offset + bytes <= file.size()) {
                unsigned long got = 0;
                for (size_t k = 0; k < bytes; ++k) got = got << 8 | file[offset + k];
                match = got == std::stoul(value, nullptr, 0);
            }
        }
        found = joined ? found && match : match;
        joined = fields[i].find('&') != std::string::npos;
        if (!joined && found) return true;
    }
    return false;
}

// The magic by itself against the codec's probe, on the samples, the
// variants, the near-misses, disk images, noise and DEGAS pictures.
TEST(GimpPlugin, MagicAgreesWithTheProbe) {
    const std::string magic = gemimg_gimp::gemMagic();
    const std::vector<testing_support::MagicInput> inputs = testing_support::magicInputs();
    std::vector<bool> claimed;
    for (const testing_support::MagicInput &in : inputs) claimed.push_back(magicClaims(magic, in.bytes));
    testing_support::checkMagicAgainstProbe(inputs, claimed);
}

} // namespace

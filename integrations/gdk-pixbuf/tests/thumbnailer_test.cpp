// The thumbnailer entry: the command it names, run as a file manager runs
// it, writes a PNG thumbnail of the picture.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>

#include "pixbuf_support.h"
#include "support/files.h"
#include "support/samples.h"

namespace fs = std::filesystem;
using namespace pixbuf_testing;
using testing_support::ScratchDir;

namespace {

// Both tests start from readEntry, which parses the thumbnailer's key file into an Entry. One
// checks the MIME type and that the program can be found. The other expands Exec through command,
// runs the result for three sample pictures, then decodes source and thumbnail with gdk-pixbuf to
// compare them by size and mean colour. The source is decoded in the test process itself, so
// gdk-pixbuf must be able to load the samples there as well as in the child.
struct Entry {
    std::string tryExec;
    std::string exec;
    std::vector<std::string> mimeTypes;
};

// A file that fails to load is recorded as a non-fatal failure and gives an empty Entry, so the
// caller runs on. Lookup errors are ignored, and a missing key leaves its field empty.
Entry readEntry() {
    Entry e;
    GKeyFile *file = g_key_file_new();
    GError *error = nullptr;
    if (!g_key_file_load_from_file(file, GEMIMG_THUMBNAILER_ENTRY, G_KEY_FILE_NONE, &error)) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        g_key_file_free(file);
        return e;
    }
    const char *group = "Thumbnailer Entry";
    if (gchar *v = g_key_file_get_string(file, group, "TryExec", nullptr)) {
        e.tryExec = v;
        g_free(v);
    }
    if (gchar *v = g_key_file_get_string(file, group, "Exec", nullptr)) {
        e.exec = v;
        g_free(v);
    }
    if (gchar **list = g_key_file_get_string_list(file, group, "MimeType", nullptr, nullptr)) {
        for (gchar **t = list; *t != nullptr; ++t) e.mimeTypes.emplace_back(*t);
        g_strfreev(list);
    }
    g_key_file_free(file);
    return e;
}

// The Exec line with its fields filled in as a file manager fills them.
std::string command(const std::string &exec, int size, const fs::path &input, const fs::path &output) {
    gchar *uri = g_filename_to_uri(input.c_str(), nullptr, nullptr);
    std::string out;
    for (size_t i = 0; i < exec.size(); ++i) {
        // A % that ends the string has no field letter and is copied as text, which also keeps the
        // ++i below within bounds.
        if (exec[i] != '%' || i + 1 == exec.size()) {
            out += exec[i];
            continue;
        }
        switch (exec[++i]) {
        case 's': out += std::to_string(size); break;
        case 'u': out += quote(uri); break;
        case 'i': out += quote(input); break;
        case 'o': out += quote(output); break;
        case '%': out += '%'; break;
        default: ADD_FAILURE() << "unknown field %" << exec[i];
        }
    }
    g_free(uri);
    return out;
}

// Index modulo 3 picks the channel, so this relies on three bytes a pixel with no row padding or
// alpha. A black and a white pixel give six bytes, sums of 255 and a mean of 127.5.
std::array<double, 3> meanColour(GdkPixbuf *pixbuf) {
    const Bytes rgb = pixbufRgb(pixbuf);
    std::array<double, 3> sum{};
    for (size_t i = 0; i < rgb.size(); ++i) sum[i % 3] += rgb[i];
    for (double &s : sum) s /= static_cast<double>(rgb.size() / 3);
    return sum;
}

TEST(Thumbnailer, EntryNamesGemAndTheCommand) {
    const Entry e = readEntry();
    EXPECT_EQ(e.mimeTypes, std::vector<std::string>{"image/x-gem"});
    gchar *found = g_find_program_in_path(e.tryExec.c_str());
    EXPECT_NE(found, nullptr) << e.tryExec << " is not on PATH";
    g_free(found);
    // With position 0, rfind can match only at the start. The added space demands the whole
    // program word, not just a prefix of a longer name.
    EXPECT_EQ(e.exec.rfind(e.tryExec + " ", 0), 0u) << e.exec;
}

TEST(Thumbnailer, WritesAPngThumbnail) {
    const Entry e = readEntry();
    ScratchDir dir;
    for (const char *name : {"hypview__doc_de_images_hcp.img", "hypview__doc_de_images_lines.img",
                             "freemint__xaaes_src.km_img_8b_exterior.img"}) {
        SCOPED_TRACE(name);
        const fs::path input = testing_support::samplesDir() / name;
        const fs::path output = dir.path(std::string(name) + ".png");
        // Error output joins the captured text, so a failed run shows its messages.
        const Output run = capture(childEnvironment() + command(e.exec, 128, input, output) + " 2>&1");
        ASSERT_EQ(run.status, 0) << run.text;

        const Bytes png = testing_support::readFile(output);
        // Fatal, because the next line reads eight bytes.
        ASSERT_GE(png.size(), 8u);
        EXPECT_EQ(Bytes(png.begin(), png.begin() + 8), (Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));

        GError *error = nullptr;
        GdkPixbuf *thumb = gdk_pixbuf_new_from_file(output.c_str(), &error);
        ASSERT_NE(thumb, nullptr) << error->message;
        GdkPixbuf *picture = gdk_pixbuf_new_from_file(input.c_str(), &error);
        ASSERT_NE(picture, nullptr) << error->message;
        // Scaled to the size asked for, up or down.
        EXPECT_EQ(std::max(gdk_pixbuf_get_width(thumb), gdk_pixbuf_get_height(thumb)), 128);
        // The same picture, smaller: its mean colour stays.
        const auto want = meanColour(picture);
        const auto got = meanColour(thumb);
        // The margin absorbs resampling and rounding: a source mean of 120 accepts 112 to 128.
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 8.0) << "channel " << c;
        g_object_unref(thumb);
        g_object_unref(picture);
    }
}

} // namespace

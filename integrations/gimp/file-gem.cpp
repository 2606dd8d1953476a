// GIMP 2.10 file plug-in for GEM raster images, over <gemimg/codec.h>.
//
//   file-gem-load        palette kinds as indexed images, true colour as RGB,
//                        with the file's resolution; a file cut short loads
//                        the rows it holds, white below, with a message (one
//                        with no whole row does not load)
//   file-gem-load-thumb  the same, for the file dialog's previews
//   file-gem-save        indexed, grey and RGB images at the planes asked
//                        for (0: the fewest that hold an indexed or grey
//                        picture's colours, 24 for RGB); a picture with more
//                        colours than the planes hold is refused
//
// Everything works without a display in batch mode; only an interactive
// export opens a dialog.

#include <libgimp/gimp.h>
#include <libgimp/gimpui.h>
#include <glib/gstdio.h>

#include <cstdio>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gemimg/codec.h"
#include "magic.h"
#include "palette_picture.h"

namespace {

// query installs the procedures under these names and run chooses its branch by comparing with
// them, so a name changed here changes in both places.
constexpr const char *kLoadProc = "file-gem-load";
constexpr const char *kThumbProc = "file-gem-load-thumb";
constexpr const char *kSaveProc = "file-gem-save";
constexpr const char *kBinary = "file-gem";

// Pictures of more pixels than this are refused, as the gemimg command does.
constexpr uint64_t kMaxPixels = uint64_t{1} << 30;

// Rows go to GIMP in bands of about this many bytes.
constexpr size_t kBandBytes = 1 << 20;

using gemimg_integrations::Colour;

// unique_ptr skips the deleter when it holds null, so a failed gemimg_ctx_new never reaches
// gemimg_ctx_free.
struct CodecFree {
    void operator()(gemimg_ctx *ctx) const { gemimg_ctx_free(ctx); }
};
using Codec = std::unique_ptr<gemimg_ctx, CodecFree>;

struct FileClose {
    void operator()(FILE *file) const { std::fclose(file); }
};

// Stream state shared between readFile and loadImage. total and ended let loadImage tell a header
// that was cut short from one the codec does not support.
struct FileInput {
    FILE *file;
    size_t total = 0;
    bool ended = false;
};

// Reports a failure only when nothing was read and the stream has an error. Bytes read before an
// error are handed over first with a return of 0, and the end of the file is a short or zero
// count, not a failure.
int readFile(void *user, void *dest, size_t length, size_t *got) {
    auto &in = *static_cast<FileInput *>(user);
    *got = std::fread(dest, 1, length, in.file);
    in.total += *got;
    if (*got == 0 && std::ferror(in.file)) return -1;
    if (*got < length) in.ended = true;
    return 0;
}

// A short write counts as a failure, since the encoder is given no count of the bytes that did go
// out.
int writeFile(void *user, const void *data, size_t length) {
    return std::fwrite(data, 1, length, static_cast<FILE *>(user)) == length ? 0 : -1;
}

// The picture as a GEM file.
int encodeImage(const gemimg_image &image, FILE *file) { return gemimg_encode_image(&image, nullptr, writeFile, file); }

// The two fields are read together: an image of -1 means failure with the reason in error, while a
// valid image with a non-empty error is a picture loaded in part. run tests image first for that
// reason.
struct Loaded {
    gint32 image = -1;
    std::string error; // why nothing loaded, or why only part of it did
};

// 4-bit indexes, two a byte, spread to one a byte.
void spreadIndexes(const uint8_t *in, uint8_t *out, uint32_t width, uint32_t bits) {
    // bits has to divide 8, as an index is taken from a single byte. The leftmost pixel sits in
    // the high bits: with bits = 4, x = 2 gives bit 8, so in[1] is shifted right by 4, and x = 3
    // gives bit 12, so in[1] is shifted by 0 and masked with 15.
    for (uint32_t x = width; x-- > 0;) {
        const uint32_t bit = x * bits;
        out[x] = static_cast<uint8_t>((in[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1));
    }
}

// Checks the header, decodes one row, and only then creates the GIMP image, so every early return
// leaves image at -1 and no half-made image behind in GIMP.
Loaded loadImage(const char *filename) {
    Loaded out;
    std::unique_ptr<FILE, FileClose> file(g_fopen(filename, "rb"));
    if (!file) {
        out.error = std::string("cannot open ") + gimp_filename_to_utf8(filename) + ": " + g_strerror(errno);
        return out;
    }
    Codec ctx(gemimg_ctx_new());
    if (!ctx) {
        out.error = gemimg_strerror(GEMIMG_ENOMEM);
        return out;
    }
    gemimg_set_limits(ctx.get(), 0, 0, kMaxPixels);
    FileInput input{file.get()};
    // The codec calls readFile with this address during later calls, so input and file have to
    // stay alive until the last row is decoded.
    gemimg_set_stream(ctx.get(), readFile, &input);
    gemimg_info info;
    int result = gemimg_get_info(ctx.get(), &info);
    // header_words counts two-byte words. If it is 59, the header needs 118 bytes, and a file that
    // ended after 100 is reported as truncated instead of unsupported.
    if (result == GEMIMG_EUNSUPPORTED && input.ended && input.total < size_t{2} * info.header_words)
        result = GEMIMG_ETRUNCATED;
    // Empty pictures stop here. A zero width would also make rowBytes zero, which divides the band
    // size below.
    if (result == GEMIMG_OK && (info.width == 0 || info.height == 0)) result = GEMIMG_EFORMAT;
    if (result == GEMIMG_OK) result = gemimg_decode_start(ctx.get(), GEMIMG_FMT_NATIVE);
    if (result != GEMIMG_OK) {
        out.error = std::string("GEM image: ") + gemimg_strerror(result);
        return out;
    }

    const bool indexed = info.bits_per_pixel <= 8;
    const gint width = gint(info.width), height = gint(info.height);
    const size_t pixelBytes = indexed ? 1 : 3;
    const size_t rowBytes = pixelBytes * info.width;
    // Packed row size, rounded up to whole bytes: 9 pixels at 1 bit take (9 + 7) / 8 = 2 bytes.
    const size_t nativeBytes = (size_t{info.width} * info.bits_per_pixel + 7) / 8;
    // At 8 bits a pixel, or in true colour, the decoder's row already has the layout GIMP takes
    // and is written straight to its destination. Smaller depths go through native and
    // spreadIndexes.
    const bool direct = !indexed || info.bits_per_pixel == 8;
    std::vector<uint8_t> native(nativeBytes);
    // The first row before anything else: a file with none gives no image.
    std::vector<uint8_t> first(rowBytes);
    result = gemimg_decode_row(ctx.get(), direct ? first.data() : native.data(), direct ? rowBytes : nativeBytes);
    if (!direct) spreadIndexes(native.data(), first.data(), info.width, info.bits_per_pixel);
    if (result != GEMIMG_OK) {
        out.error = std::string("GEM image: ") + gemimg_strerror(result);
        return out;
    }

    out.image = gimp_image_new(width, height, indexed ? GIMP_INDEXED : GIMP_RGB);
    gimp_image_set_filename(out.image, filename);
    gimp_image_set_resolution(out.image, info.x_dpi, info.y_dpi);
    if (indexed) {
        uint32_t entries = info.palette_size;
        // A palette size of zero, or one beyond what the depth can index, becomes the full range:
        // at 4 bits, both 0 and 20 give 16 entries.
        if (entries == 0 || entries > (1u << info.bits_per_pixel)) entries = 1u << info.bits_per_pixel;
        gimp_image_set_colormap(out.image, &info.palette[0][0], gint(entries));
    }
    const gint32 layer = gimp_layer_new(out.image, "Background", width, height,
                                        indexed ? GIMP_INDEXED_IMAGE : GIMP_RGB_IMAGE, 100,
                                        gimp_image_get_default_new_layer_mode(out.image));
    gimp_image_insert_layer(out.image, layer, -1, 0);
    GeglBuffer *buffer = gimp_drawable_get_buffer(layer);
    // Using the layer's own format means the bytes are stored as they are, so indexes are not
    // converted as if they were colours.
    const Babl *format = gimp_drawable_get_format(layer);

    // Whole rows per band, at least one and at most the height. An RGB picture 640 wide has rows
    // of 1920 bytes, so 1048576 / 1920 gives 546 rows; a row longer than the band size gives 0,
    // raised to 1.
    const uint32_t band = std::max<uint32_t>(1, static_cast<uint32_t>(std::min<size_t>(kBandBytes / rowBytes, info.height)));
    std::vector<uint8_t> rows(rowBytes * band);
    std::vector<uint8_t> white; // the row the input ended in, filled white
    for (uint32_t top = 0; top < info.height; top += band) {
        const uint32_t count = std::min(band, info.height - top);
        for (uint32_t i = 0; i < count; ++i) {
            uint8_t *row = rows.data() + rowBytes * i;
            // The decoder hands out rows in order and has already given this one, so it is copied
            // from first; decoding here would shift the picture up by a row.
            if (top + i == 0) {
                std::memcpy(row, first.data(), rowBytes);
                continue;
            }
            // After a failure the decoder is not called again, so result still holds the first
            // error when the message is built below.
            if (!white.empty()) {
                std::memcpy(row, white.data(), rowBytes);
                continue;
            }
            result = gemimg_decode_row(ctx.get(), direct ? row : native.data(), direct ? rowBytes : nativeBytes);
            if (!direct) spreadIndexes(native.data(), row, info.width, info.bits_per_pixel);
            // The spread above runs even when decoding fails, because this row is kept as the
            // pattern for the rest of the picture and must already be one byte per index.
            if (result != GEMIMG_OK) white.assign(row, row + rowBytes);
        }
        // The last band may be shorter, so count limits the rectangle and leftover rows from the
        // previous band stay out of the layer.
        gegl_buffer_set(buffer, GEGL_RECTANGLE(0, gint(top), width, gint(count)), 0, format, rows.data(),
                        GEGL_AUTO_ROWSTRIDE);
    }
    g_object_unref(buffer);
    if (!white.empty()) {
        out.error = std::string("GEM image: ") + gemimg_strerror(result) + " (" +
                    std::to_string(gemimg_rows_decoded(ctx.get())) + " of " + std::to_string(info.height) +
                    " rows)";
    }
    return out;
}

// Saving.

struct SaveSettings {
    gint32 planes = 0; // 0, 1, 2, 4, 8 or 24
};

// Used on values from two sources: the argument of a batch call, where a bad one is an error, and
// the remembered settings, where it falls back to 0.
bool validPlanes(gint32 planes) {
    return planes == 0 || planes == 1 || planes == 2 || planes == 4 || planes == 8 || planes == 24;
}

// The drawable's pixels: indexes with the image's colour map, grey levels
// as a palette of greys, or RGB.
struct Pixels {
    // One byte a pixel when indexed is set, otherwise three; palette stays empty for RGB.
    std::vector<uint8_t> data;
    std::vector<Colour> palette;
    bool indexed = false;
    uint32_t width = 0;
    uint32_t height = 0;
};

Pixels drawablePixels(gint32 image, gint32 drawable) {
    Pixels out;
    // The size is the drawable's, not the image's: a layer smaller than the canvas is saved at its
    // own size, without its offset.
    out.width = static_cast<uint32_t>(gimp_drawable_width(drawable));
    out.height = static_cast<uint32_t>(gimp_drawable_height(drawable));
    GeglBuffer *buffer = gimp_drawable_get_buffer(drawable);
    // The default for whatever the branches below do not take. babl converts to 8 bits a channel,
    // so deeper images lose precision here.
    const Babl *format = babl_format("R'G'B' u8");
    const GimpImageBaseType base = gimp_image_base_type(image);
    if (base == GIMP_INDEXED && gimp_drawable_is_indexed(drawable)) {
        // The native format keeps the raw indexes. With an alpha channel it is two bytes a pixel,
        // which is why bytes and keep are separate below.
        format = gimp_drawable_get_format(drawable);
        gint colours = 0;
        guchar *map = gimp_image_get_colormap(image, &colours);
        for (gint i = 0; i < colours; ++i) out.palette.push_back({map[3 * i], map[3 * i + 1], map[3 * i + 2]});
        g_free(map);
        out.indexed = true;
    } else if (base == GIMP_GRAY) {
        format = babl_format("Y' u8");
        // Each level is its own index, so the grey bytes can serve as indexes without a lookup.
        for (int level = 0; level < 256; ++level) {
            const auto v = static_cast<uint8_t>(level);
            out.palette.push_back({v, v, v});
        }
        out.indexed = true;
    }
    const size_t bytes = static_cast<size_t>(babl_format_get_bytes_per_pixel(format));
    std::vector<uint8_t> all(bytes * out.width * out.height);
    gegl_buffer_get(buffer, GEGL_RECTANGLE(0, 0, gint(out.width), gint(out.height)), 1.0, format, all.data(),
                    GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
    g_object_unref(buffer);
    const size_t keep = out.indexed ? 1 : 3; // an alpha channel is left out
    // Copies the leading keep bytes of each pixel. For indexed with alpha, bytes is 2 and keep is
    // 1, so pixel 5 goes from all[10] to data[5].
    out.data.resize(keep * out.width * out.height);
    for (size_t i = 0; i < size_t{out.width} * out.height; ++i)
        std::memcpy(out.data.data() + keep * i, all.data() + bytes * i, keep);
    return out;
}

// Returns an empty string on success and the message for the user otherwise. Everything that can
// refuse the picture runs before the file is opened.
std::string saveImage(const char *filename, gint32 image, gint32 drawable, gint32 planes) {
    const Pixels pixels = drawablePixels(image, drawable);
    if (pixels.width > 65535 || pixels.height > 65535)
        return "GEM image: the picture is larger than 65535 x 65535 pixels";
    gemimg_integrations::EncoderInput input;
    // Declared outside the branch because input.image.rows may point into it until encodeImage has
    // run.
    std::vector<uint8_t> rgb;
    if (planes == 24 || (planes == 0 && !pixels.indexed)) {
        if (pixels.indexed) {
            rgb.resize(size_t{3} * pixels.width * pixels.height);
            for (size_t i = 0; i < pixels.data.size(); ++i) {
                const uint8_t index = pixels.data[i];
                // An index past the end of the colour map becomes black instead of reading beyond
                // the palette.
                const Colour c = index < pixels.palette.size() ? pixels.palette[index] : Colour{0, 0, 0};
                std::memcpy(rgb.data() + 3 * i, c.data(), 3);
            }
        }
        input.image.width = pixels.width;
        input.image.height = pixels.height;
        input.image.bits_per_pixel = 24;
        input.image.rows = pixels.indexed ? rgb.data() : pixels.data.data();
        input.image.stride = size_t{3} * pixels.width;
    } else {
        gemimg_integrations::PixelRows rows;
        rows.data = pixels.data.data();
        rows.width = pixels.width;
        rows.height = pixels.height;
        // RGB pictures come here too when 1 to 8 planes are asked for; they have three bytes a
        // pixel and set no palette.
        rows.stride = (pixels.indexed ? 1 : 3) * size_t{pixels.width};
        if (pixels.indexed) {
            rows.palette = pixels.palette.data();
            rows.paletteSize = pixels.palette.size();
        }
        gemimg_integrations::IndexedPicture picture;
        // The number of colours allowed: 4 planes give 16, and automatic saves may use up to 256
        // before the fewest planes are chosen.
        const size_t room = planes == 0 ? 256 : size_t{1} << planes;
        if (!gemimg_integrations::indexColours(rows, room, picture)) {
            if (planes == 0) return "GEM image: the picture has more than 256 colours; save it with 24 planes";
            return "GEM image: the picture has more colours than " + std::to_string(planes) +
                   (planes == 1 ? " plane holds (" : " planes hold (") + std::to_string(room) +
                   "); reduce them first (Image > Mode > Indexed) or choose more planes";
        }
        const uint32_t bits = planes == 0 ? gemimg_integrations::fewestPlanes(picture.colours.size()) : uint32_t(planes);
        gemimg_integrations::packPicture(picture, bits, false, input);
    }
    gdouble xres = 0, yres = 0;
    gimp_image_get_resolution(image, &xres, &yres);
    // Rounds to the nearest whole number, so 71.9998 is written as 72 and not cut to 71.
    input.image.x_dpi = xres > 0 ? static_cast<uint32_t>(xres + 0.5) : 0;
    input.image.y_dpi = yres > 0 ? static_cast<uint32_t>(yres + 0.5) : 0;

    // Opening with "wb" empties an existing file, so it waits until the size and colour checks
    // have passed; a refused picture leaves the old file as it was.
    std::unique_ptr<FILE, FileClose> file(g_fopen(filename, "wb"));
    if (!file) return std::string("cannot create ") + gimp_filename_to_utf8(filename) + ": " + g_strerror(errno);
    int result = encodeImage(input.image, file.get());
    // Buffered bytes may fail to reach the disk only at the close, so its result counts as well.
    // release() hands over the pointer so that FileClose does not close it a second time, and an
    // earlier encoder error is kept.
    if (std::fclose(file.release()) != 0 && result == GEMIMG_OK) result = GEMIMG_EIO;
    if (result != GEMIMG_OK) return std::string("GEM image: ") + gemimg_strerror(result);
    return {};
}

// The export dialog: the planes, remembered between exports.
bool askPlanes(SaveSettings &settings) {
    gimp_ui_init(kBinary, FALSE);
    GtkWidget *dialog = gimp_export_dialog_new("GEM", kBinary, kSaveProc);
    GtkWidget *box = gtk_hbox_new(FALSE, 6);
    gtk_container_set_border_width(GTK_CONTAINER(box), 12);
    gtk_box_pack_start(GTK_BOX(gimp_export_dialog_get_content_area(dialog)), box, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(box), gtk_label_new("Planes:"), FALSE, FALSE, 0);
    // Each label is followed by the value stored in settings.planes, and nullptr ends the list.
    // The values must be ones validPlanes accepts.
    GtkWidget *combo = gimp_int_combo_box_new("Fewest that hold the colours", 0, "1 (2 colours)", 1,
                                              "2 (4 colours)", 2, "4 (16 colours)", 4, "8 (256 colours)", 8,
                                              "24 (true colour)", 24, nullptr);
    gimp_int_combo_box_set_active(GIMP_INT_COMBO_BOX(combo), settings.planes);
    gtk_box_pack_start(GTK_BOX(box), combo, TRUE, TRUE, 0);
    gtk_widget_show_all(dialog);
    const bool ok = gimp_dialog_run(GIMP_DIALOG(dialog)) == GTK_RESPONSE_OK;
    // settings changes only on OK, and the combo is read before the dialog that owns it is
    // destroyed.
    if (ok) {
        gint value = 0;
        gimp_int_combo_box_get_active(GIMP_INT_COMBO_BOX(combo), &value);
        settings.planes = value;
    }
    gtk_widget_destroy(dialog);
    return ok;
}

// GIMP keeps the returned values until the plug-in ends, which is right
// after this call: they are made once per run and not freed.
GimpParam *returnValues(int count) { return g_new0(GimpParam, count); }

// Replaces the success status set by run. The text is duplicated because GIMP reads the values
// after the caller's string is gone.
void setError(GimpParam *values, gint *count, const std::string &message) {
    values[0].data.d_status = GIMP_PDB_EXECUTION_ERROR;
    values[1].type = GIMP_PDB_STRING;
    values[1].data.d_string = g_strdup(message.c_str());
    *count = 2;
}

// Declares the procedures to GIMP. run reads its arguments by position, so the order in these
// tables is a contract with the param indexes there. Each procedure is installed before a handler
// is registered for it.
void query() {
    static const GimpParamDef loadArgs[] = {
        {GIMP_PDB_INT32, const_cast<gchar *>("run-mode"), const_cast<gchar *>("The run mode")},
        {GIMP_PDB_STRING, const_cast<gchar *>("filename"), const_cast<gchar *>("The name of the file to load")},
        {GIMP_PDB_STRING, const_cast<gchar *>("raw-filename"), const_cast<gchar *>("The name entered")},
    };
    static const GimpParamDef loadReturns[] = {
        {GIMP_PDB_IMAGE, const_cast<gchar *>("image"), const_cast<gchar *>("Output image")},
    };
    static const GimpParamDef thumbArgs[] = {
        {GIMP_PDB_STRING, const_cast<gchar *>("filename"), const_cast<gchar *>("The name of the file to load")},
        {GIMP_PDB_INT32, const_cast<gchar *>("thumb-size"), const_cast<gchar *>("Preferred thumbnail size")},
    };
    static const GimpParamDef thumbReturns[] = {
        {GIMP_PDB_IMAGE, const_cast<gchar *>("image"), const_cast<gchar *>("Thumbnail image")},
        {GIMP_PDB_INT32, const_cast<gchar *>("image-width"), const_cast<gchar *>("Width of the full image")},
        {GIMP_PDB_INT32, const_cast<gchar *>("image-height"), const_cast<gchar *>("Height of the full image")},
    };
    static const GimpParamDef saveArgs[] = {
        {GIMP_PDB_INT32, const_cast<gchar *>("run-mode"), const_cast<gchar *>("The run mode")},
        {GIMP_PDB_IMAGE, const_cast<gchar *>("image"), const_cast<gchar *>("Input image")},
        {GIMP_PDB_DRAWABLE, const_cast<gchar *>("drawable"), const_cast<gchar *>("Drawable to save")},
        {GIMP_PDB_STRING, const_cast<gchar *>("filename"), const_cast<gchar *>("The name of the file to save")},
        {GIMP_PDB_STRING, const_cast<gchar *>("raw-filename"), const_cast<gchar *>("The name entered")},
        {GIMP_PDB_INT32, const_cast<gchar *>("planes"),
         const_cast<gchar *>("Bit planes: 0 for the fewest that hold an indexed or grey picture's colours "
                             "(24 for RGB), or 1, 2, 4, 8, 24")},
    };
    gimp_install_procedure(kLoadProc, "Loads GEM raster images", "Loads GEM raster images (.img) of every kind",
                           "gemimg", "gemimg", "2027", "GEM image", nullptr, GIMP_PLUGIN, G_N_ELEMENTS(loadArgs),
                           G_N_ELEMENTS(loadReturns), loadArgs, loadReturns);
    gimp_register_file_handler_mime(kLoadProc, "image/x-gem");
    const std::string magic = gemimg_gimp::gemMagic();
    gimp_register_magic_load_handler(kLoadProc, "img,ximg", "", magic.c_str());

    gimp_install_procedure(kThumbProc, "Loads a preview of a GEM raster image", "Loads a GEM image for a preview",
                           "gemimg", "gemimg", "2027", nullptr, nullptr, GIMP_PLUGIN, G_N_ELEMENTS(thumbArgs),
                           G_N_ELEMENTS(thumbReturns), thumbArgs, thumbReturns);
    // Ties the preview to the load procedure; the preview itself has no menu label or file type of
    // its own.
    gimp_register_thumbnail_loader(kLoadProc, kThumbProc);

    // The asterisks admit images with alpha as well; drawablePixels drops that channel.
    gimp_install_procedure(kSaveProc, "Saves GEM raster images",
                           "Saves GEM raster images: XIMG of 1, 2, 4 or 8 planes with the palette, or 24 planes",
                           "gemimg", "gemimg", "2027", "GEM image", "INDEXED*, GRAY*, RGB*", GIMP_PLUGIN,
                           G_N_ELEMENTS(saveArgs), 0, saveArgs, nullptr);
    gimp_register_file_handler_mime(kSaveProc, "image/x-gem");
    gimp_register_save_handler(kSaveProc, "img,ximg", "");
}

void run(const gchar *name, gint, const GimpParam *param, gint *count, GimpParam **returned) {
    // Four slots cover the longest answer: status, image, width and height. count says how many of
    // them are filled.
    GimpParam *values = returnValues(4);
    *returned = values;
    *count = 1;
    values[0].type = GIMP_PDB_STATUS;
    values[0].data.d_status = GIMP_PDB_SUCCESS;
    // Has to come before loading or saving, since both use GEGL buffers and babl formats.
    gegl_init(nullptr, nullptr);

    if (std::strcmp(name, kLoadProc) == 0 || std::strcmp(name, kThumbProc) == 0) {
        const bool thumb = std::strcmp(name, kThumbProc) == 0;
        // The preview call has no run mode, so its file name comes first. Its size argument is not
        // used: the picture is loaded whole, which is why the image's own width and height can be
        // returned as the full size.
        const Loaded loaded = loadImage(thumb ? param[0].data.d_string : param[1].data.d_string);
        if (loaded.image == -1) {
            setError(values, count, loaded.error);
            return;
        }
        // A file cut short: its rows, and a message.
        if (!loaded.error.empty()) g_message("%s", loaded.error.c_str());
        values[1].type = GIMP_PDB_IMAGE;
        values[1].data.d_image = loaded.image;
        *count = 2;
        if (thumb) {
            values[2].type = GIMP_PDB_INT32;
            values[2].data.d_int32 = gimp_image_width(loaded.image);
            values[3].type = GIMP_PDB_INT32;
            values[3].data.d_int32 = gimp_image_height(loaded.image);
            *count = 4;
        }
        return;
    }

    if (std::strcmp(name, kSaveProc) == 0) {
        const auto mode = static_cast<GimpRunMode>(param[0].data.d_int32);
        gint32 image = param[1].data.d_int32;
        gint32 drawable = param[2].data.d_int32;
        SaveSettings settings;
        // Only GIMP_EXPORT_EXPORT means that image is a temporary copy to delete. Batch calls keep
        // this starting value, so the caller's image is left alone.
        GimpExportReturn exported = GIMP_EXPORT_CANCEL;
        if (mode == GIMP_RUN_NONINTERACTIVE) {
            settings.planes = param[5].data.d_int32;
            if (!validPlanes(settings.planes)) {
                setError(values, count, "GEM image: planes must be 0, 1, 2, 4, 8 or 24");
                return;
            }
        } else {
            // Without stored data, settings keeps its default of 0. Repeating an export with the
            // last values also takes this path, but skips the dialog.
            gimp_get_data(kSaveProc, &settings);
            if (!validPlanes(settings.planes)) settings.planes = 0;
            gimp_ui_init(kBinary, FALSE);
            // May replace image and drawable with a converted copy. Alpha and layers are not among
            // the listed capabilities, so pictures that have them need such a copy.
            exported = gimp_export_image(&image, &drawable, "GEM",
                                         static_cast<GimpExportCapabilities>(GIMP_EXPORT_CAN_HANDLE_RGB |
                                                                             GIMP_EXPORT_CAN_HANDLE_GRAY |
                                                                             GIMP_EXPORT_CAN_HANDLE_INDEXED));
            if (exported == GIMP_EXPORT_CANCEL) {
                values[0].data.d_status = GIMP_PDB_CANCEL;
                return;
            }
            if (mode == GIMP_RUN_INTERACTIVE && !askPlanes(settings)) {
                // The copy is already made when the dialog is cancelled, so it has to be deleted
                // here too.
                if (exported == GIMP_EXPORT_EXPORT) gimp_image_delete(image);
                values[0].data.d_status = GIMP_PDB_CANCEL;
                return;
            }
        }
        const std::string error = saveImage(param[3].data.d_string, image, drawable, settings.planes);
        // Comes before the error check so that the copy goes whether or not the save worked.
        if (exported == GIMP_EXPORT_EXPORT) gimp_image_delete(image);
        if (!error.empty()) {
            setError(values, count, error);
            return;
        }
        // Remembered only after a successful save. The struct is stored as raw bytes, so
        // SaveSettings must stay free of pointers and owning members.
        if (mode != GIMP_RUN_NONINTERACTIVE) gimp_set_data(kSaveProc, &settings, sizeof settings);
        return;
    }
    values[0].data.d_status = GIMP_PDB_CALLING_ERROR;
}

} // namespace

const GimpPlugInInfo PLUG_IN_INFO = {nullptr, nullptr, query, run};

MAIN()

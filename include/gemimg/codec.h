/*
 * gemimg codec: decode GEM raster images (.img) from memory or a stream, and
 * encode them (gemimg_encode_image and the streaming encoder, at the end).
 *
 * Link with -lgemimg (pkg-config gemimg, or find_package(gemimg) and the
 * target gemimg::codec). Plain C; every call returns a result code and none
 * throws. A context decodes one image; contexts share nothing, so threads
 * may each use their own at the same time.
 *
 *     gemimg_ctx *ctx = gemimg_ctx_new();
 *     gemimg_set_buffer(ctx, bytes, size);
 *     gemimg_info info;
 *     if (gemimg_get_info(ctx, &info) == GEMIMG_OK) {
 *         size_t n;
 *         gemimg_decoded_size(ctx, GEMIMG_FMT_RGB8, &n);
 *         unsigned char *rgb = malloc(n);
 *         int r = gemimg_decode_image(ctx, rgb, n, GEMIMG_FMT_RGB8);
 *         ... r is GEMIMG_OK, or GEMIMG_ETRUNCATED with a partial picture ...
 *     }
 *     gemimg_ctx_free(ctx);
 *
 * The format. A GEM image starts with a header of big-endian 16-bit words:
 * version, header length in words, planes, pattern length in bytes, pixel
 * width and height in microns, width in pixels, height in rows. Words after
 * the eighth depend on the kind of header (gemimg_kind); an XIMG header
 * carries the signature "XIMG" and a palette of red, green and blue words
 * from 0 to 1000. Scan lines start at byte 2 * header length; each row is one
 * scan line. Palette images hold their planes one after another, every plane
 * (width + 7) / 8 bytes, leftmost pixel in the most significant bit, plane p
 * giving bit p of the pixel value. A plane is a sequence of records, and a
 * record that would run past the end of its plane is cut there:
 *
 *   00 00 FF n  line repeat: at the start of a line, the line that follows
 *               stands for n rows (0 and 1 mean one).
 *   00 k p...   pattern run: the pattern-length bytes p..., k times.
 *   80 n b...   literal run: the n bytes b... as they stand.
 *   01..7F      solid run: that many bytes of 00.
 *   81..FF      solid run: (c - 0x80) bytes of FF.
 *
 * Without a palette in the header, one plane shows a set bit black, two
 * planes white, red, green and black, four planes the 16 GEM colours (0
 * white, 15 black). Eight planes under a plain header (8 or 9 words) show
 * the default palette of the Atari 256-colour screen modes, given as
 * info.palette: the 16 ST colours, a grey ramp from white to black, a colour
 * wheel at four levels, then white and black. Every real such file is a
 * screenshot of one of those modes, and shows what it showed only so; the
 * bit-mirrored greys other readers (and the filter, gemimg/gemimg.h) use
 * draw them nearly black. Eight planes under an XIMG header of 11 words,
 * without palette entries, are greys, 255 - v. True colour (XIMG of 16, 24
 * or 32 planes, TIMG, Ventura) decodes to 24 bits a pixel; a 24-plane line
 * holds the width rounded up to 16 or to 8 pixels, as the records of the
 * first lines show, and up to 8 decoded lines are held until they do (from
 * memory and from a stream alike: the input is read once).
 * gemimg/gemimg.h describes every kind's layout.
 */
#ifndef GEMIMG_CODEC_H
#define GEMIMG_CODEC_H

#include <stddef.h>
#include <stdint.h>

#define GEMIMG_VERSION_MAJOR 0
#define GEMIMG_VERSION_MINOR 2
#define GEMIMG_VERSION_PATCH 0

#if defined(_WIN32) && defined(GEMIMG_BUILDING_CODEC)
#define GEMIMG_API __declspec(dllexport)
#elif defined(_WIN32) && !defined(GEMIMG_STATIC)
#define GEMIMG_API __declspec(dllimport)
#elif defined(__GNUC__)
#define GEMIMG_API __attribute__((visibility("default")))
#else
#define GEMIMG_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Results. Every error is negative. */
enum {
    GEMIMG_OK = 0,
    GEMIMG_EOI = 1,            /* gemimg_decode_row: every row was delivered */
    GEMIMG_EFORMAT = -1,       /* not a GEM image */
    GEMIMG_EUNSUPPORTED = -2,  /* a GEM image of a kind this library does not read */
    GEMIMG_ETRUNCATED = -3,    /* the input ends before the image does */
    GEMIMG_ELIMITS = -4,       /* the image is larger than the limits allow */
    GEMIMG_ENOMEM = -5,        /* memory ran out */
    GEMIMG_EIO = -6,           /* the read (or write) function reported an error */
    GEMIMG_EARG = -7,          /* a null pointer or an unknown format */
    GEMIMG_EBUFSIZ = -8,       /* the buffer given is too small */
    GEMIMG_ESTATE = -9,        /* a call out of order, such as a row before gemimg_decode_start */
    GEMIMG_EAGAIN = -10        /* fed input: the bytes so far end inside the header or the row */
};

/* Kinds of header. */
enum {
    GEMIMG_KIND_PLAIN = 1,      /* 8 or 9 words, the fixed palettes */
    GEMIMG_KIND_PLAIN_GREY = 2, /* 9 words, 4 planes of grey levels */
    GEMIMG_KIND_XIMG = 3,       /* "XIMG" at byte 16, with its palette */
    GEMIMG_KIND_HYPERPAINT = 4, /* HyperPaint: an Atari ST palette */
    GEMIMG_KIND_STTT = 5,       /* "STTT" at byte 16, an Atari ST palette */
    GEMIMG_KIND_TIMG = 6,       /* "TIMG" at byte 16, true colour */
    GEMIMG_KIND_VENTURA = 7     /* Ventura's true colour in one plane */
};

/* Pixel formats of decoded rows. Rows are packed, with no padding after the
 * last byte of a row. */
enum {
    GEMIMG_FMT_RGB8 = 1,   /* red, green, blue: 3 bytes a pixel */
    GEMIMG_FMT_RGBA8 = 2,  /* red, green, blue, alpha 255: 4 bytes a pixel */
    GEMIMG_FMT_NATIVE = 3  /* palette kinds: indexes at bits_per_pixel (1, 4 or 8),
                              leftmost pixel in the most significant bits, each row
                              padded to a whole byte; true colour: as GEMIMG_FMT_RGB8 */
};

typedef struct gemimg_ctx gemimg_ctx;

typedef struct gemimg_info {
    uint32_t width;          /* pixels */
    uint32_t height;         /* rows */
    uint32_t planes;         /* bit planes of the file */
    int32_t kind;            /* GEMIMG_KIND_* */
    uint32_t bits_per_pixel; /* of GEMIMG_FMT_NATIVE rows: 1, 4, 8, or 24 for true colour */
    uint32_t palette_size;   /* entries of palette in use; 0 for true colour */
    uint8_t palette[256][3]; /* red, green, blue */
    uint32_t x_dpi;          /* dots per inch, from the pixel size (150 where it is 0) */
    uint32_t y_dpi;
    uint32_t version;        /* the header's words as they stand */
    uint32_t header_words;
    uint32_t pattern_length;
    uint32_t pixel_width;    /* microns */
    uint32_t pixel_height;
    uint32_t reserved[8];
} gemimg_info;

/* Hands over up to length bytes of input at dest and stores their number in
 * *got. Fewer than asked is fine; 0 bytes means the end of the input. A
 * result other than 0 is a read error: the call fails with GEMIMG_EIO. */
typedef int gemimg_read_fn(void *user, void *dest, size_t length, size_t *got);

/* A new context, or NULL when memory is short. */
GEMIMG_API gemimg_ctx *gemimg_ctx_new(void);

/* Frees the context and everything it holds. NULL is allowed. */
GEMIMG_API void gemimg_ctx_free(gemimg_ctx *ctx);

/* Decode from size bytes at data. The bytes are not copied: the caller keeps
 * them alive and unchanged until the context is freed or given other input.
 * Setting input again starts over with the new input; the limits stay. */
GEMIMG_API int gemimg_set_buffer(gemimg_ctx *ctx, const void *data, size_t size);

/* Decode from a stream: read is called with user whenever more input is
 * needed. The input is read once, front to back, and never further than the
 * image needs (plus what one read hands over). */
GEMIMG_API int gemimg_set_stream(gemimg_ctx *ctx, gemimg_read_fn *read, void *user);

/* Decode from bytes handed over as they arrive, for a caller that is given
 * the file piece by piece and cannot wait for the rest: gemimg_feed copies
 * bytes in, gemimg_feed_end says that no more come. The context keeps only
 * the bytes it has not used yet: the header until it is whole, then those of
 * the row being decoded (for the first row of a 24-plane image whose line
 * length is still to be decided, those of the first lines that decide it);
 * bytes fed after the last row are dropped. Until the
 * end is fed, gemimg_get_info, gemimg_decoded_size, gemimg_decode_start and
 * gemimg_decode_row return GEMIMG_EAGAIN where the bytes so far end inside
 * the header or the next row (nothing is used up then): feed more and call
 * again. gemimg_decode_row, once it has run out, waits without looking until
 * twice the bytes it ran out with are held, so that bytes fed one at a time
 * are not read over and over. After gemimg_feed_end every call behaves as with gemimg_set_buffer
 * over what was fed. gemimg_decode_image needs the end first (GEMIMG_ESTATE
 * before it). */
GEMIMG_API int gemimg_set_feed(gemimg_ctx *ctx);

/* Hands over the next size bytes of fed input (GEMIMG_ESTATE for a context
 * without fed input or after its end; GEMIMG_ENOMEM when they cannot be
 * kept). */
GEMIMG_API int gemimg_feed(gemimg_ctx *ctx, const void *data, size_t size);

/* The fed input ends here. */
GEMIMG_API int gemimg_feed_end(gemimg_ctx *ctx);

/* Largest width, height and number of pixels accepted; 0 means no limit,
 * which is the default for each. An image beyond them fails with
 * GEMIMG_ELIMITS at gemimg_get_info, before anything is allocated for it. */
GEMIMG_API int gemimg_set_limits(gemimg_ctx *ctx, uint32_t max_width, uint32_t max_height, uint64_t max_pixels);

/* Reads the header and describes the image. GEMIMG_EFORMAT for input that
 * is not a GEM image, GEMIMG_EUNSUPPORTED for a GEM image of a kind not read
 * and GEMIMG_ELIMITS for one beyond the limits; with the last two, info still
 * holds the header's words (width, height, planes, version, header_words).
 * It may be called again and gives the same answer. */
GEMIMG_API int gemimg_get_info(gemimg_ctx *ctx, gemimg_info *info);

/* Bytes of the whole image in fmt: height times the bytes of one row. */
GEMIMG_API int gemimg_decoded_size(gemimg_ctx *ctx, int fmt, size_t *size);

/* What the first size bytes of a file at data are, without a context:
 *   GEMIMG_OK            a GEM image of a kind this library reads; *kind is
 *                        set to its GEMIMG_KIND_* (kind may be NULL)
 *   GEMIMG_EUNSUPPORTED  the header of a GEM image of a kind not read
 *   GEMIMG_EFORMAT       not a GEM image
 *   GEMIMG_ETRUNCATED    the bytes so far cannot tell (no bytes at all, or
 *                        the start of a header that may still be either)
 *   GEMIMG_EARG          data is NULL with size above 0
 * *kind is left alone but on GEMIMG_OK. The answer is final once the
 * bytes hold the whole header or its first 54 bytes, whichever is less (16
 * bytes for a plain header, 18 with a ninth word): it is then the one
 * gemimg_get_info gives the whole file, short of the limits. Before, the
 * answer is GEMIMG_ETRUNCATED, or GEMIMG_EFORMAT where no GEM header can
 * start so. A sniffer that sees a fixed prefix claims the file on GEMIMG_OK,
 * GEMIMG_ETRUNCATED and GEMIMG_EUNSUPPORTED, so that its open reads the
 * whole header and says what it is. */
GEMIMG_API int gemimg_probe(const void *data, size_t size, int32_t *kind);

/* Decodes the whole image into out, which holds size bytes, at least
 * gemimg_decoded_size. With GEMIMG_ETRUNCATED (or GEMIMG_EIO) every row the
 * input held is complete and the rest is white (for NATIVE palette rows, the
 * palette's lightest entry); gemimg_rows_decoded says how many rows are real. */
GEMIMG_API int gemimg_decode_image(gemimg_ctx *ctx, void *out, size_t size, int fmt);

/* Starts decoding row by row in fmt. */
GEMIMG_API int gemimg_decode_start(gemimg_ctx *ctx, int fmt);

/* The next row, top row first, into row (size bytes, at least one row of the
 * format). GEMIMG_OK for every row including the last; the call after the
 * last row writes nothing and returns GEMIMG_EOI. A row the input ends in is
 * filled white and the error returned, now and for every later call. */
GEMIMG_API int gemimg_decode_row(gemimg_ctx *ctx, void *row, size_t size);

/* Rows decoded completely so far. */
GEMIMG_API uint32_t gemimg_rows_decoded(const gemimg_ctx *ctx);

/* A short description of a result code, such as "not a GEM image". */
GEMIMG_API const char *gemimg_strerror(int result);

/* The name of a kind: "plain", "plain (grey)", "XIMG", "HyperPaint", "STTT",
 * "TIMG" or "Ventura"; "unknown" for anything else. */
GEMIMG_API const char *gemimg_kind_name(int kind);

/* The library's version, "MAJOR.MINOR.PATCH". */
GEMIMG_API const char *gemimg_version(void);

/* ---- Encoding --------------------------------------------------------- */

/* An image to encode. Rows lie top row first, row y at rows + y * stride,
 * stride at least the bytes of one packed row:
 *
 *   bits_per_pixel 1, 2, 4, 8  palette indexes, the leftmost pixel in the most
 *                              significant bits, (width * bits + 7) / 8 bytes
 *   bits_per_pixel 24          red, green, blue: 3 * width bytes
 *
 * With 1 to 8 bits the file is XIMG and carries the palette's
 * 2^bits_per_pixel entries (those past palette_size black); its levels go on
 * the XIMG scale as (c * 1000 + 127) / 255, which readers turn back into c.
 * The one exception: 1 bit with palette_size 0 writes a plain header, which
 * every reader shows with a set bit black and a clear bit white. With 24 bits
 * the file is a 24-plane XIMG, palette_size 0. */
typedef struct gemimg_image {
    uint32_t width;          /* pixels, 0 to 65535 */
    uint32_t height;         /* rows, 0 to 65535 */
    uint32_t bits_per_pixel; /* 1, 2, 4, 8 or 24 */
    uint32_t palette_size;   /* entries of palette in use, at most 2^bits_per_pixel */
    uint8_t palette[256][3]; /* red, green, blue */
    const void *rows;        /* may be NULL when width or height is 0 */
    size_t stride;           /* bytes from one row to the next */
    uint32_t x_dpi;          /* dots per inch; 0 writes the default, 150 */
    uint32_t y_dpi;
} gemimg_image;

/* Flags of gemimg_encode_options. */
#define GEMIMG_ENCODE_NO_LINE_REPEATS 0x1u /* write every row, never 00 00 FF n */

/* How to encode. All zero (or a NULL pointer) gives the defaults: line
 * repeats where they make the file smaller, everything on the calling
 * thread.
 *
 * threads above 1 codes the scan lines on that many threads: the calling
 * one and threads - 1 of the encoder's own, started with its first rows and
 * stopped by gemimg_encoder_free; for an image of 1 MiB of scan lines or
 * more (lines of (width + 7) / 8 bytes a plane, 3 bytes a pixel of true
 * colour): below that, starting them costs more than they save.
 * gemimg_encoder_set_threads shares threads between encoders instead, and
 * starts none. */
typedef struct gemimg_encode_options {
    uint32_t flags;        /* GEMIMG_ENCODE_* */
    uint32_t threads;      /* 0 or 1: the calling thread alone */
    uint32_t reserved[14]; /* must be 0 */
} gemimg_encode_options;

/* Takes length bytes of output at data. A result other than 0 is a write
 * error: the encoding stops with GEMIMG_EIO. */
typedef int gemimg_write_fn(void *user, const void *data, size_t length);

/* Encodes image as a GEM file and hands the bytes to write, in order, in
 * pieces of up to 64 KiB: the streaming encoder below given every row at
 * once, so both write the same bytes. Returns what gemimg_encoder_new,
 * gemimg_encoder_write_rows and gemimg_encoder_finish return; nothing is
 * written when the result is GEMIMG_EARG or GEMIMG_ELIMITS (a NULL pointer,
 * a depth or palette size outside the above, a stride too small, unknown
 * flags or nonzero reserved words; width or height above 65535).
 *
 * The pattern length is chosen on the first 64 rows. Releases up to 0.2.0
 * chose it on 64 rows spread over the image, so a file of more than 64 rows
 * may differ from what they wrote (it reads back the same). */
GEMIMG_API int gemimg_encode_image(const gemimg_image *image, const gemimg_encode_options *options,
                                   gemimg_write_fn *write, void *user);

/* ---- Encoding row by row ------------------------------------------------ */

/* A GEM file written as its rows come, in memory bounded by 64 rows
 * whatever the height:
 *
 *     gemimg_encoder *enc;
 *     if (gemimg_encoder_new(&frame, NULL, write, user, &enc) == GEMIMG_OK) {
 *         for (each band of rows) gemimg_encoder_write_rows(enc, band, stride, rows);
 *         r = gemimg_encoder_finish(enc);
 *     }
 *     gemimg_encoder_free(enc);
 *
 * The bytes. Every scan line is coded plane by plane (true colour: the
 * whole line) with the shortest solid, pattern and literal records found.
 * Equal rows in a row go behind line repeats (up to 255 rows each) where
 * that is shorter; a line is written once the next one shows it is not
 * repeated. The pattern length is 3 (a pixel) for true colour; for planes it
 * is 1 or 2 bytes, whichever codes the first 64 rows (all rows of a shorter
 * image) in fewer bytes, 1 when equal. Those rows are held until they have
 * all come, and the header goes out with the first of them. The file is the
 * same however the rows are cut into calls. */
typedef struct gemimg_encoder gemimg_encoder;

/* A new encoder in *encoder (NULL on failure). frame gives the width,
 * height, depth, palette and dpi as for gemimg_encode_image; its rows and
 * stride are ignored. Nothing is written yet. GEMIMG_EARG (a NULL pointer, a
 * depth or palette size outside the above, unknown flags or nonzero reserved
 * words), GEMIMG_ELIMITS (width or height above 65535) or GEMIMG_ENOMEM. */
GEMIMG_API int gemimg_encoder_new(const gemimg_image *frame, const gemimg_encode_options *options,
                                  gemimg_write_fn *write, void *user, gemimg_encoder **encoder);

/* The next count rows, top first, row i at rows + i * stride, packed as
 * gemimg_image describes. stride must be at least the bytes of one row
 * (rows may be NULL when the width is 0 or count is 0). Bytes may go to
 * write during the call. GEMIMG_EARG (NULL rows or a stride too small, or
 * more rows than the height leaves; none of the rows is taken then),
 * GEMIMG_ESTATE after gemimg_encoder_finish, GEMIMG_EIO when a write fails;
 * after GEMIMG_EIO every call returns it again. */
GEMIMG_API int gemimg_encoder_write_rows(gemimg_encoder *encoder, const void *rows, size_t stride, uint32_t count);

/* Writes what is held and hands the last bytes to write. GEMIMG_ESTATE
 * unless every row came (the encoder then takes more rows) or when called
 * again; GEMIMG_EIO when a write fails. */
GEMIMG_API int gemimg_encoder_finish(gemimg_encoder *encoder);

/* Frees the encoder, finished or not. NULL is allowed. */
GEMIMG_API void gemimg_encoder_free(gemimg_encoder *encoder);

/* ---- Encoding on several threads ---------------------------------------- */

/* Worker threads that encoders code scan lines on, started once and shared
 * by any number of encoders, one after another or at the same time:
 *
 *     gemimg_threads *threads;
 *     gemimg_threads_new(0, &threads);
 *     for (each image) {
 *         gemimg_encoder_new(&frame, NULL, write, user, &enc);
 *         gemimg_encoder_set_threads(enc, threads);
 *         ... rows and finish as above ...
 *         gemimg_encoder_free(enc);
 *     }
 *     gemimg_threads_free(threads);
 *
 * An encoder on threads turns rows into scan lines and codes them in bands
 * of about 32 KiB of lines on the workers, and puts the bands in order on
 * the calling thread, in gemimg_encoder_write_rows and
 * gemimg_encoder_finish: the file is the same as on one thread, however
 * many there are. A whole band of rows in one call goes to a worker as it
 * is, and is done with before the call returns; rows that come a few at a
 * time are turned into lines on the calling thread. An encoder holds up to
 * 2 bands a thread; the write function is still called on the calling
 * thread alone. */
typedef struct gemimg_threads gemimg_threads;

/* Threads for encoders to code on count threads in all, each encoder's
 * calling thread being one of them (0: as many as there are processors), in
 * *threads: count - 1 workers, as many as could be started, up to 255.
 * GEMIMG_EARG (threads NULL) or GEMIMG_ENOMEM when none could be, *threads
 * then NULL. With a count of 1 encoders code on their calling thread alone.
 * Workers that find no band for a while (under a millisecond) sleep. */
GEMIMG_API int gemimg_threads_new(uint32_t count, gemimg_threads **threads);

/* Stops and frees the threads. Every encoder using them must be freed
 * first. NULL is allowed. */
GEMIMG_API void gemimg_threads_free(gemimg_threads *threads);

/* Codes the encoder's scan lines on threads (NULL: on the calling thread
 * alone), in place of what its options asked for. Before its first rows:
 * GEMIMG_ESTATE after them; GEMIMG_EARG for a NULL encoder. */
GEMIMG_API int gemimg_encoder_set_threads(gemimg_encoder *encoder, gemimg_threads *threads);

#ifdef __cplusplus
}
#endif

#endif

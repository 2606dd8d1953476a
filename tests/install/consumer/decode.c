/* An outside program over the installed library: decodes a GEM file to RGB
 * bytes, from memory or through a stream that hands out one byte a call. */
#include <gemimg/codec.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct one_byte {
    FILE *file;
};

/* Returns 0 both for a byte and at the end of the file; *got, 1 or 0, tells the two apart. Only a
   read error gives 1. */
static int read_one_byte(void *user, void *dest, size_t length, size_t *got) {
    struct one_byte *s = user;
    *got = 0;
    if (length == 0) return 0;
    int c = fgetc(s->file);
    if (c == EOF) return ferror(s->file) ? 1 : 0;
    *(unsigned char *)dest = (unsigned char)c;
    *got = 1;
    return 0;
}

/* The caller frees the result, which is NULL when the file cannot be opened or memory runs out. */
static unsigned char *read_all(const char *path, size_t *size) {
    FILE *f = fopen(path, "rb");
    if (!f) return NULL;
    size_t cap = 1 << 16, n = 0;
    unsigned char *data = malloc(cap);
    size_t got;
    while (data && (got = fread(data + n, 1, cap - n, f)) > 0) {
        n += got;
        /* Growing as soon as the buffer is full keeps cap - n above zero: after the first 65536
           bytes fread has room for 65536 more, so a return of 0 does not come from asking for
           nothing. */
        if (n == cap) {
            unsigned char *bigger = realloc(data, cap *= 2);
            /* A failed realloc leaves the old block allocated, so it is freed here; the NULL then
               stored in data ends the loop. */
            if (!bigger) free(data);
            data = bigger;
        }
    }
    fclose(f);
    *size = n;
    return data;
}

int main(int argc, char **argv) {
    if (argc != 4 || (strcmp(argv[1], "buffer") != 0 && strcmp(argv[1], "stream") != 0)) {
        fprintf(stderr, "usage: %s buffer|stream IN.img OUT.rgb\n", argv[0]);
        return 2;
    }
    gemimg_ctx *ctx = gemimg_ctx_new();
    unsigned char *data = NULL;
    struct one_byte stream = {NULL};
    int r;
    if (strcmp(argv[1], "buffer") == 0) {
        size_t size = 0;
        data = read_all(argv[2], &size);
        r = data ? gemimg_set_buffer(ctx, data, size) : GEMIMG_EIO;
    } else {
        stream.file = fopen(argv[2], "rb");
        r = stream.file ? gemimg_set_stream(ctx, read_one_byte, &stream) : GEMIMG_EIO;
    }
    gemimg_info info;
    size_t size = 0;
    /* r keeps the first failure, and each later step runs only while it is GEMIMG_OK, so info is
       printed only after it was filled. */
    if (r == GEMIMG_OK) r = gemimg_get_info(ctx, &info);
    if (r == GEMIMG_OK) r = gemimg_decoded_size(ctx, GEMIMG_FMT_RGB8, &size);
    /* malloc(0) may return NULL, which the next line would take for lack of memory. */
    unsigned char *rgb = r == GEMIMG_OK ? malloc(size ? size : 1) : NULL;
    if (r == GEMIMG_OK) r = rgb ? gemimg_decode_image(ctx, rgb, size, GEMIMG_FMT_RGB8) : GEMIMG_ENOMEM;
    if (r == GEMIMG_OK) {
        FILE *out = fopen(argv[3], "wb");
        /* Buffered bytes may reach the file only at fclose, so its result counts as part of the
           write. */
        if (!out || fwrite(rgb, 1, size, out) != size || fclose(out) != 0) r = GEMIMG_EIO;
    }
    if (r != GEMIMG_OK) fprintf(stderr, "%s: %s\n", argv[2], gemimg_strerror(r));
    else printf("%s: %ux%u, %s, libgemimg %s\n", argv[2], info.width, info.height, gemimg_kind_name(info.kind),
                gemimg_version());
    free(rgb);
    free(data);
    if (stream.file) fclose(stream.file);
    gemimg_ctx_free(ctx);
    return r == GEMIMG_OK ? 0 : 1;
}

"""ctypes binding of libgemimg, the codec library of <gemimg/codec.h>."""

import ctypes
import builtins
import dataclasses
import os

# Result codes.
OK = 0
EOI = 1
EFORMAT = -1
EUNSUPPORTED = -2
ETRUNCATED = -3
ELIMITS = -4
ENOMEM = -5
EIO = -6
EARG = -7
EBUFSIZ = -8
ESTATE = -9

# Pixel formats by name.
FORMATS = {"rgb": 1, "rgba": 2, "native": 3}
_PIXEL_BYTES = {"rgb": 3, "rgba": 4}

KIND_PLAIN = 1
KIND_XIMG = 3

_LIBRARY_VARIABLE = "GEMIMG_LIBRARY"
_LIBRARY_NAME = "libgemimg.so.0"


class _Info(ctypes.Structure):
    _fields_ = [
        ("width", ctypes.c_uint32),
        ("height", ctypes.c_uint32),
        ("planes", ctypes.c_uint32),
        ("kind", ctypes.c_int32),
        ("bits_per_pixel", ctypes.c_uint32),
        ("palette_size", ctypes.c_uint32),
        ("palette", (ctypes.c_uint8 * 3) * 256),
        ("x_dpi", ctypes.c_uint32),
        ("y_dpi", ctypes.c_uint32),
        ("version", ctypes.c_uint32),
        ("header_words", ctypes.c_uint32),
        ("pattern_length", ctypes.c_uint32),
        ("pixel_width", ctypes.c_uint32),
        ("pixel_height", ctypes.c_uint32),
        ("reserved", ctypes.c_uint32 * 8),
    ]


class _Image(ctypes.Structure):
    _fields_ = [
        ("width", ctypes.c_uint32),
        ("height", ctypes.c_uint32),
        ("bits_per_pixel", ctypes.c_uint32),
        ("palette_size", ctypes.c_uint32),
        ("palette", (ctypes.c_uint8 * 3) * 256),
        ("rows", ctypes.c_void_p),
        ("stride", ctypes.c_size_t),
        ("x_dpi", ctypes.c_uint32),
        ("y_dpi", ctypes.c_uint32),
    ]


class _EncodeOptions(ctypes.Structure):
    _fields_ = [("flags", ctypes.c_uint32), ("reserved", ctypes.c_uint32 * 15)]


_ENCODE_NO_LINE_REPEATS = 0x1

_WriteFn = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)

_ReadFn = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                           ctypes.POINTER(ctypes.c_size_t))


def _library_candidates():
    path = os.environ.get(_LIBRARY_VARIABLE)
    if path:
        return [path]
    candidates = []
    try:
        from ._installed import LIBRARY  # written by cmake --install
        candidates.append(LIBRARY)
    except ImportError:
        pass
    candidates.append(_LIBRARY_NAME)
    return candidates


def _load_library():
    failures = []
    for candidate in _library_candidates():
        try:
            lib = ctypes.CDLL(candidate)
            break
        except OSError as e:
            failures.append(str(e))
    else:
        raise ImportError(
            "gemimg: cannot load the codec library (%s); set %s to the path of %s"
            % ("; ".join(failures), _LIBRARY_VARIABLE, _LIBRARY_NAME))

    ctx = ctypes.c_void_p
    lib.gemimg_ctx_new.argtypes = []
    lib.gemimg_ctx_new.restype = ctx
    lib.gemimg_ctx_free.argtypes = [ctx]
    lib.gemimg_ctx_free.restype = None
    lib.gemimg_set_buffer.argtypes = [ctx, ctypes.c_void_p, ctypes.c_size_t]
    lib.gemimg_set_stream.argtypes = [ctx, _ReadFn, ctypes.c_void_p]
    lib.gemimg_set_limits.argtypes = [ctx, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint64]
    lib.gemimg_get_info.argtypes = [ctx, ctypes.POINTER(_Info)]
    lib.gemimg_decoded_size.argtypes = [ctx, ctypes.c_int, ctypes.POINTER(ctypes.c_size_t)]
    lib.gemimg_decode_image.argtypes = [ctx, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    lib.gemimg_decode_start.argtypes = [ctx, ctypes.c_int]
    lib.gemimg_decode_row.argtypes = [ctx, ctypes.c_void_p, ctypes.c_size_t]
    lib.gemimg_rows_decoded.argtypes = [ctx]
    lib.gemimg_rows_decoded.restype = ctypes.c_uint32
    lib.gemimg_strerror.argtypes = [ctypes.c_int]
    lib.gemimg_strerror.restype = ctypes.c_char_p
    lib.gemimg_kind_name.argtypes = [ctypes.c_int]
    lib.gemimg_kind_name.restype = ctypes.c_char_p
    lib.gemimg_version.argtypes = []
    lib.gemimg_version.restype = ctypes.c_char_p
    for name in ("gemimg_set_buffer", "gemimg_set_stream", "gemimg_set_limits", "gemimg_get_info",
                 "gemimg_decoded_size", "gemimg_decode_image", "gemimg_decode_start", "gemimg_decode_row"):
        getattr(lib, name).restype = ctypes.c_int

    # The encoder came with version 0.2 of the library; without it, decoding only.
    if hasattr(lib, "gemimg_encode_image"):
        lib.gemimg_encode_image.argtypes = [ctypes.POINTER(_Image), ctypes.POINTER(_EncodeOptions), _WriteFn,
                                            ctypes.c_void_p]
        lib.gemimg_encode_image.restype = ctypes.c_int

    version = lib.gemimg_version().decode()
    if version.split(".")[0] != "0":
        raise ImportError("gemimg: %s is version %s; this binding needs version 0.x" % (candidate, version))
    return lib


_lib = _load_library()


def library_version():
    """The codec library's version, "MAJOR.MINOR.PATCH"."""
    return _lib.gemimg_version().decode()


class GemError(OSError):
    """A result of the codec: str() is the codec's message, code its result code."""

    def __init__(self, code, rows=0, partial=None):
        super().__init__(_lib.gemimg_strerror(code).decode())
        self.code = code
        self.rows = rows          # rows decoded completely before the error
        self.partial = partial    # with decode(): the picture, white below those rows


class NotGemError(GemError):
    """The input is not a GEM image."""


class UnsupportedError(GemError):
    """A GEM image of a kind the codec does not read."""


class TruncatedError(GemError):
    """The input ends before the image does."""


class LimitsError(GemError):
    """The image is larger than the limits allow."""


_ERRORS = {EFORMAT: NotGemError, EUNSUPPORTED: UnsupportedError, ETRUNCATED: TruncatedError,
           ELIMITS: LimitsError}


def _error(code, rows=0, partial=None):
    return _ERRORS.get(code, GemError)(code, rows, partial)


@dataclasses.dataclass(frozen=True)
class Info:
    """What the header says."""

    width: int
    height: int
    planes: int
    kind: str                  # "plain", "XIMG", ...
    bits_per_pixel: int        # of "native" rows: 1, 2, 4, 8 with a palette, 24 for true colour
    palette: tuple             # ((r, g, b), ...); empty for true colour
    dpi: tuple                 # (x, y)
    version: int
    header_words: int
    pattern_length: int
    pixel_size: tuple          # (width, height) in microns
    kind_code: int = 0

    @property
    def true_colour(self):
        return not self.palette

    @property
    def black_and_white(self):
        """One plane drawn with the fixed palette: a set bit black."""
        return (self.bits_per_pixel == 1 and self.kind_code == KIND_PLAIN
                and self.palette == ((255, 255, 255), (0, 0, 0)))


def _info_of(raw):
    palette = tuple(tuple(raw.palette[i]) for i in range(raw.palette_size))
    return Info(width=raw.width, height=raw.height, planes=raw.planes,
                kind=_lib.gemimg_kind_name(raw.kind).decode(), bits_per_pixel=raw.bits_per_pixel,
                palette=palette, dpi=(raw.x_dpi, raw.y_dpi), version=raw.version,
                header_words=raw.header_words, pattern_length=raw.pattern_length,
                pixel_size=(raw.pixel_width, raw.pixel_height), kind_code=raw.kind)


def _reader(fileobj, failures):
    """A read function over a file object; what it raises goes to failures."""
    readinto = getattr(fileobj, "readinto", None)

    def read(_user, dest, length, got):
        try:
            if readinto is not None:
                n = readinto(memoryview((ctypes.c_char * length).from_address(dest)).cast("B"))
            else:
                chunk = fileobj.read(length)
                n = len(chunk)
                if n > length:
                    raise ValueError("read() returned more bytes than asked for")
                ctypes.memmove(dest, chunk, n)
            got[0] = n or 0
            return 0
        except BaseException as e:  # noqa: B036 - handed back to the caller after the call
            failures.append(e)
            return 1

    return _ReadFn(read)


class Decoder:
    """One GEM image from a path, bytes or a binary file object.

    The header is read on first use; limits (0 for none) refuse larger
    images before anything is allocated for them. Use it as a context
    manager, or call close().
    """

    def __init__(self, source, *, max_width=0, max_height=0, max_pixels=0):
        self._ctx = None
        self._keep = None      # what the codec reads from
        self._file = None      # a file we opened
        self._failures = []
        self._fmt = None
        ctx = _lib.gemimg_ctx_new()
        if not ctx:
            raise MemoryError("gemimg: out of memory")
        self._ctx = ctypes.c_void_p(ctx)
        try:
            self._check(_lib.gemimg_set_limits(self._ctx, max_width, max_height, max_pixels))
            self._set_input(source)
        except BaseException:
            self.close()
            raise

    def _set_input(self, source):
        if isinstance(source, (str, os.PathLike)):
            self._file = builtins.open(source, "rb")
            source = self._file
        if isinstance(source, (bytes, bytearray, memoryview)):
            data = bytes(source)
            self._keep = data
            self._check(_lib.gemimg_set_buffer(self._ctx, data, len(data)))
        elif hasattr(source, "read"):
            self._keep = _reader(source, self._failures)
            self._check(_lib.gemimg_set_stream(self._ctx, self._keep, None))
        else:
            raise TypeError("gemimg: a path, bytes or a binary file object, not %s" % type(source).__name__)

    def close(self):
        if self._ctx is not None:
            _lib.gemimg_ctx_free(self._ctx)
            self._ctx = None
        if self._file is not None:
            self._file.close()
            self._file = None
        self._keep = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        self.close()

    def _live(self):
        if self._ctx is None:
            raise ValueError("gemimg: the decoder is closed")
        return self._ctx

    def _check(self, result, rows=0, partial=None):
        if result >= 0:
            return result
        if result == EIO and self._failures:
            raise _error(result, rows, partial) from self._failures[0]
        raise _error(result, rows, partial)

    @property
    def info(self):
        raw = _Info()
        self._check(_lib.gemimg_get_info(self._live(), ctypes.byref(raw)))
        return _info_of(raw)

    def row_bytes(self, fmt="rgb"):
        info = self.info
        if fmt == "native" and info.palette:
            return (info.width * info.bits_per_pixel + 7) // 8
        return info.width * _PIXEL_BYTES.get(fmt, 3)

    @property
    def rows_decoded(self):
        return _lib.gemimg_rows_decoded(self._live())

    def decode(self, fmt="rgb"):
        """The whole image in fmt ("rgb", "rgba" or "native") as bytes.

        Where the input ends or breaks inside the image, the error raised
        carries the picture in .partial: the rows the input held (.rows),
        white below them.
        """
        code = _format(fmt)
        ctx = self._live()
        size = ctypes.c_size_t()
        self._check(_lib.gemimg_decoded_size(ctx, code, ctypes.byref(size)))
        out = ctypes.create_string_buffer(size.value) if size.value else None
        result = _lib.gemimg_decode_image(ctx, out, size.value, code)
        data = out.raw if out is not None else b""
        if result < 0:
            self._check(result, _lib.gemimg_rows_decoded(ctx), data)
        return data

    def rows(self, fmt="rgb"):
        """The rows one by one, top first, as bytes. An error is raised after
        the last complete row."""
        code = _format(fmt)
        ctx = self._live()
        size = self.row_bytes(fmt)
        self._check(_lib.gemimg_decode_start(ctx, code))
        row = ctypes.create_string_buffer(max(size, 1))
        while True:
            result = _lib.gemimg_decode_row(ctx, row, size)
            if result == EOI:
                return
            self._check(result, _lib.gemimg_rows_decoded(ctx))
            yield row.raw[:size]


def can_encode():
    """Whether the library has the encoder."""
    return hasattr(_lib, "gemimg_encode_image")


def encode(rows, width, height, bits_per_pixel, palette=(), *, stride=None, dpi=(0, 0), line_repeats=True,
           out=None):
    """Encodes a picture as a GEM file.

    rows holds the rows top first, each stride bytes apart (by default the
    packed row): for bits_per_pixel 1, 2, 4 or 8 palette indexes, the
    leftmost pixel in the most significant bits, each row padded to a byte,
    with palette the (r, g, b) entries; for 24, red, green and blue bytes.
    dpi 0 writes the default. Returns the file's bytes, or writes them to
    out, a binary file object.
    """
    if not can_encode():
        raise GemError(EARG)
    data = bytes(rows)
    row_bytes = (width * bits_per_pixel + 7) // 8
    stride = row_bytes if stride is None else stride
    if width and height and len(data) < stride * (height - 1) + row_bytes:
        raise ValueError("gemimg: %d bytes hold fewer than %d rows of %d bytes" % (len(data), height, row_bytes))
    if len(palette) > 256:
        raise ValueError("gemimg: at most 256 palette entries")
    image = _Image(width=width, height=height, bits_per_pixel=bits_per_pixel, palette_size=len(palette),
                   rows=ctypes.cast(ctypes.c_char_p(data), ctypes.c_void_p), stride=stride,
                   x_dpi=dpi[0], y_dpi=dpi[1])
    for i, (r, g, b) in enumerate(palette):
        image.palette[i][0], image.palette[i][1], image.palette[i][2] = r, g, b
    options = _EncodeOptions(flags=0 if line_repeats else _ENCODE_NO_LINE_REPEATS)

    chunks = []
    failures = []

    def write(_user, pointer, length):
        try:
            chunk = ctypes.string_at(pointer, length)
            if out is None:
                chunks.append(chunk)
            else:
                out.write(chunk)
            return 0
        except BaseException as e:  # noqa: B036 - handed back to the caller after the call
            failures.append(e)
            return 1

    result = _lib.gemimg_encode_image(ctypes.byref(image), ctypes.byref(options), _WriteFn(write), None)
    if result < 0:
        if failures:
            raise _error(result) from failures[0]
        raise _error(result)
    return b"".join(chunks) if out is None else None


def _format(fmt):
    try:
        return FORMATS[fmt]
    except KeyError:
        raise ValueError("gemimg: the format is one of %s, not %r" % (", ".join(FORMATS), fmt)) from None


def open(source, **limits):  # noqa: A001 - the module's entry point, as PIL.Image.open
    """A Decoder over a path, bytes or a binary file object."""
    return Decoder(source, **limits)


def info(source):
    """The header of a GEM image as an Info."""
    with Decoder(source) as d:
        return d.info


def decode(source, fmt="rgb", **limits):
    """(Info, bytes): the header and the whole image in fmt."""
    with Decoder(source, **limits) as d:
        return d.info, d.decode(fmt)


__all__ = ["Decoder", "Info", "GemError", "NotGemError", "UnsupportedError", "TruncatedError", "LimitsError",
           "open", "info", "decode", "encode", "can_encode", "library_version"]

"""ctypes binding of libgemimg, the codec library of <gemimg/codec.h>."""

import builtins
import ctypes
import dataclasses
import errno
import io
import operator
import os
import threading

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

# The most pixels a decoder takes unless told otherwise: the gemimg command's
# default (--max-pixels).
DEFAULT_MAX_PIXELS = 1 << 30

_UINT32_MAX = (1 << 32) - 1
_UINT64_MAX = (1 << 64) - 1
_SIZE_MAX = (1 << 8 * ctypes.sizeof(ctypes.c_size_t)) - 1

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
    _fields_ = [("flags", ctypes.c_uint32), ("threads", ctypes.c_uint32), ("reserved", ctypes.c_uint32 * 14)]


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
    # The copy that pip's wheel compiles into the package.
    bundled = os.path.join(os.path.dirname(os.path.abspath(__file__)), _LIBRARY_NAME)
    if os.path.exists(bundled):
        candidates.append(bundled)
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

    # The probe came after version 0.2.0; without it, probe() asks gemimg_get_info.
    if hasattr(lib, "gemimg_probe"):
        lib.gemimg_probe.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_int32)]
        lib.gemimg_probe.restype = ctypes.c_int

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
    """A result of the codec: code is its result code, str() the codec's
    message (where a file object broke the read protocol, followed by what
    it did)."""

    def __init__(self, code, rows=0, partial=None, detail=None):
        message = _lib.gemimg_strerror(code).decode()
        super().__init__(message if detail is None else "%s: %s" % (message, detail))
        self.code = code
        self.rows = rows          # rows decoded completely before the error
        self._partial = partial

    @property
    def partial(self):
        """With decode(): the picture, white below .rows; None where no row
        was decoded. Built when first asked for, so that an error holds no
        more than the rows decoded."""
        if callable(self._partial):
            self._partial = self._partial()
        return self._partial

    @partial.setter
    def partial(self, value):
        self._partial = value


class NotGemError(GemError):
    """The input is not a GEM image."""


class UnsupportedError(GemError):
    """A GEM image of a kind the codec does not read."""


class TruncatedError(GemError):
    """The input ends before the image does."""


class LimitsError(GemError):
    """The image is larger than the limits allow."""


class _ReadBlockedError(GemError, BlockingIOError):
    """A non-blocking file object had nothing to read yet."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.errno = errno.EAGAIN


_ERRORS = {EFORMAT: NotGemError, EUNSUPPORTED: UnsupportedError, ETRUNCATED: TruncatedError,
           ELIMITS: LimitsError}


def _error(code, rows=0, partial=None):
    return _ERRORS.get(code, GemError)(code, rows, partial)


class _ReadFault(Exception):
    """Recorded by a read function whose file object broke the protocol:
    what it did, and the kind of GemError the call raises for it."""

    def __init__(self, detail, kind=GemError):
        super().__init__(detail)
        self.detail = detail
        self.kind = kind


def _number(name, value, top):
    """value as an int from 0 to top: TypeError for a non-integer,
    ValueError outside the range, so that nothing wraps in a C field."""
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError("gemimg: %s must be an integer, not %s" % (name, type(value).__name__)) from None
    if not 0 <= number <= top:
        raise ValueError("gemimg: %s is %d, not a number from 0 to %d" % (name, number, top))
    return number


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

    def row_bytes(self, fmt="rgb"):
        """Bytes of one decoded row in fmt."""
        if _format(fmt) == FORMATS["native"] and self.palette:
            return (self.width * self.bits_per_pixel + 7) // 8
        return self.width * _PIXEL_BYTES.get(fmt, 3)


def _info_of(raw):
    palette = tuple(tuple(raw.palette[i]) for i in range(raw.palette_size))
    return Info(width=raw.width, height=raw.height, planes=raw.planes,
                kind=_lib.gemimg_kind_name(raw.kind).decode(), bits_per_pixel=raw.bits_per_pixel,
                palette=palette, dpi=(raw.x_dpi, raw.y_dpi), version=raw.version,
                header_words=raw.header_words, pattern_length=raw.pattern_length,
                pixel_size=(raw.pixel_width, raw.pixel_height), kind_code=raw.kind)


class _Shared:
    """What a decoder shares with its read function: whether the decoder
    was closed, and what the read function caught."""

    __slots__ = ("closed", "failures")

    def __init__(self):
        self.closed = False
        self.failures = []


def _reader(fileobj, shared):
    """A read function over a file object. Its readinto() or read() hands
    over any bytes-like object; what goes wrong goes to shared.failures and
    fails the read, and so does a read after the decoder was closed."""
    readinto = getattr(fileobj, "readinto", None)

    def read(_user, dest, length, got):
        try:
            if shared.closed:
                raise ValueError("gemimg: the decoder was closed during the call")
            view = memoryview((ctypes.c_char * length).from_address(dest)).cast("B")
            if readinto is not None:
                n = readinto(view)
                if n is None:
                    raise _ReadFault("readinto() returned None: the file is non-blocking and has no data yet",
                                     _ReadBlockedError)
                n = operator.index(n)
                if not 0 <= n <= length:
                    raise _ReadFault("readinto() returned %d for a buffer of %d bytes" % (n, length))
            else:
                chunk = fileobj.read(length)
                if chunk is None:
                    raise _ReadFault("read() returned None: the file is non-blocking and has no data yet",
                                     _ReadBlockedError)
                chunk = memoryview(chunk).cast("B")
                n = chunk.nbytes
                if n > length:
                    raise ValueError("read() returned %d bytes for %d asked for" % (n, length))
                view[:n] = chunk
            got[0] = n
            return 0
        except BaseException as e:  # noqa: B036 - handed back to the caller after the call
            shared.failures.append(e)
            return 1

    return _ReadFn(read)


class Decoder:
    """One GEM image from a path, bytes or a binary file object.

    The header is read on first use. Limits (0 for none) refuse larger
    images before anything is allocated for them; max_pixels is the
    gemimg command's 1,073,741,824 unless given. Use it as a context
    manager, or call close().

    Every call on a closed decoder raises ValueError, a call that the
    decoder is closed during too (from its file's readinto, from another
    thread, or while a rows() generator is live): the codec's context is
    freed when the call in progress returns. Calls from several threads
    take turns; a call from inside the decoder's own read raises
    RuntimeError.
    """

    def __init__(self, source, *, max_width=0, max_height=0, max_pixels=DEFAULT_MAX_PIXELS):
        self._ctx = None
        self._keep = None      # what the codec reads from
        self._file = None      # a file we opened
        self._shared = _Shared()
        self._lock = threading.Lock()   # guards _ctx, _keep, _file, _owner and closing
        self._turn = threading.Lock()   # held through each call into the codec
        self._owner = None              # the thread of the call in progress
        limits = (_number("max_width", max_width, _UINT32_MAX), _number("max_height", max_height, _UINT32_MAX),
                  _number("max_pixels", max_pixels, _UINT64_MAX))
        ctx = _lib.gemimg_ctx_new()
        if not ctx:
            raise MemoryError("gemimg: out of memory")
        self._ctx = ctypes.c_void_p(ctx)
        try:
            self._check(_lib.gemimg_set_limits(self._ctx, *limits))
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
            self._keep = _reader(source, self._shared)
            self._check(_lib.gemimg_set_stream(self._ctx, self._keep, None))
        else:
            raise TypeError("gemimg: a path, bytes or a binary file object, not %s" % type(source).__name__)

    def close(self):
        """Closes the decoder; a call in progress frees the context when it
        returns. Closing again does nothing."""
        lock = getattr(self, "_lock", None)
        if lock is None:
            return  # __init__ failed before there was anything to free
        with lock:
            self._shared.closed = True
            if self._owner is not None:
                return
            held = self._take()
        self._free(held)

    def _take(self):
        """What the decoder holds, taken from it; with _lock held."""
        held = (self._ctx, self._file, self._keep)
        self._ctx = self._file = self._keep = None
        return held

    @staticmethod
    def _free(held):
        ctx, file, _keep = held
        if ctx is not None:
            _lib.gemimg_ctx_free(ctx)
        if file is not None:
            file.close()

    def _begin(self):
        """Starts a call into the codec: the context, after the other
        threads' calls; ValueError once closed."""
        me = threading.get_ident()
        if self._owner == me:
            raise RuntimeError("gemimg: a call on the decoder from inside its own read")
        self._turn.acquire()
        with self._lock:
            if self._shared.closed:
                self._turn.release()
                raise ValueError("gemimg: the decoder is closed")
            self._owner = me
            return self._ctx

    def _end(self):
        """Ends the call _begin started; frees the context and raises
        ValueError where the decoder was closed meanwhile."""
        with self._lock:
            self._owner = None
            closed = self._shared.closed
            held = self._take() if closed else (None, None, None)
        self._turn.release()
        if closed:
            self._free(held)
            raise ValueError("gemimg: the decoder was closed during the call")

    def _call(self, function, *args):
        ctx = self._begin()
        try:
            return function(ctx, *args)
        finally:
            self._end()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        self.close()

    def _check(self, result, rows=0, partial=None):
        if result >= 0:
            return result
        failures = self._shared.failures
        if result == EIO and failures:
            failure = failures[0]
            if not isinstance(failure, Exception):
                raise failure  # KeyboardInterrupt, SystemExit: as they came
            if isinstance(failure, _ReadFault):
                raise failure.kind(result, rows, partial, failure.detail) from None
            raise _error(result, rows, partial) from failure
        raise _error(result, rows, partial)

    @property
    def info(self):
        raw = _Info()
        self._check(self._call(_lib.gemimg_get_info, ctypes.byref(raw)))
        return _info_of(raw)

    def row_bytes(self, fmt="rgb"):
        return self.info.row_bytes(fmt)

    @property
    def rows_decoded(self):
        return self._call(_lib.gemimg_rows_decoded)

    def _decode_rows(self, fmt, put):
        """Decodes the rows in fmt, handing each to put in a buffer that holds
        it only during the call. Returns (result, rows decoded, a
        white row, height); the white row is None unless the result is an
        error after decoding started."""
        code = _format(fmt)
        info = self.info
        size = info.row_bytes(fmt)
        ctx = self._begin()
        try:
            result = _lib.gemimg_decode_start(ctx, code)
            if result < 0:
                return result, 0, None, info.height
            row = (ctypes.c_char * size)()
            shared = self._shared
            while not shared.closed:
                result = _lib.gemimg_decode_row(ctx, row, size)
                if result == EOI:
                    return OK, info.height, None, info.height
                if result < 0:
                    # The codec filled the row the input ended in white.
                    return result, _lib.gemimg_rows_decoded(ctx), bytes(row), info.height
                put(row)
            return result, 0, None, info.height  # _end raises: closed
        finally:
            self._end()

    def decode(self, fmt="rgb"):
        """The whole image in fmt ("rgb", "rgba" or "native") as bytes.

        Memory grows with the rows decoded, never with what the header
        claims. Where the input ends or breaks inside the image, the error
        raised carries .rows, the rows the input held, and .partial, the
        picture white below them (None where there was not one row).
        """
        out = io.BytesIO()
        result, rows, white, height = self._decode_rows(fmt, out.write)
        if result >= 0:
            return out.getvalue()  # the buffer itself, not a copy
        partial = _WhiteBelow(out, white, height - rows) if rows else None
        return self._check(result, rows, partial)

    def rows(self, fmt="rgb"):
        """The rows one by one, top first, as bytes. An error is raised after
        the last complete row."""
        code = _format(fmt)
        size = self.row_bytes(fmt)
        self._check(self._call(_lib.gemimg_decode_start, code))
        row = (ctypes.c_char * size)()
        while True:
            ctx = self._begin()
            try:
                result = _lib.gemimg_decode_row(ctx, row, size)
                rows = _lib.gemimg_rows_decoded(ctx)
            finally:
                self._end()
            if result == EOI:
                return
            self._check(result, rows)
            yield ctypes.string_at(row, size)


class _WhiteBelow:
    """Builds a partial picture once, whichever thread asks first: the rows
    decoded in out, then count white rows."""

    def __init__(self, out, white, count):
        self._lock = threading.Lock()
        self._out, self._white, self._count = out, white, count
        self._picture = None

    def __call__(self):
        with self._lock:
            if self._picture is None:
                for _ in range(self._count):
                    self._out.write(self._white)
                self._picture = self._out.getvalue()
                self._out = None
            return self._picture


def can_encode():
    """Whether the library has the encoder."""
    return hasattr(_lib, "gemimg_encode_image")


def encode(rows, width, height, bits_per_pixel, palette=(), *, stride=None, dpi=(0, 0), line_repeats=True,
           threads=1, out=None):
    """Encodes a picture as a GEM file.

    rows, a bytes-like object, holds the rows top first, each stride bytes
    apart (by default the packed row): for bits_per_pixel 1, 2, 4 or 8
    palette indexes, the leftmost pixel in the most significant bit, each
    row padded to a byte, with palette the (r, g, b) entries, 0 to 255; for
    24, red, green and blue bytes. dpi 0 writes the default. threads codes
    the scan lines of a large picture (1 MiB of them or more) on that many
    threads, 0 on one a processor; the bytes are the same. Returns the
    file's bytes, or writes them to out, a binary file object. A number out
    of its range raises ValueError.
    """
    if not can_encode():
        raise GemError(EARG)
    width = _number("width", width, _UINT32_MAX)
    height = _number("height", height, _UINT32_MAX)
    bits_per_pixel = _number("bits_per_pixel", bits_per_pixel, _UINT32_MAX)
    row_bytes = (width * bits_per_pixel + 7) // 8
    stride = row_bytes if stride is None else _number("stride", stride, _SIZE_MAX)
    x_dpi, y_dpi = dpi
    x_dpi, y_dpi = _number("dpi", x_dpi, _UINT32_MAX), _number("dpi", y_dpi, _UINT32_MAX)
    if len(palette) > 256:
        raise ValueError("gemimg: at most 256 palette entries")
    entries = []
    for i, entry in enumerate(palette):
        r, g, b = entry
        entries.append(tuple(_number("palette[%d]" % i, c, 255) for c in (r, g, b)))
    data = rows if isinstance(rows, bytes) else bytes(memoryview(rows))
    if width and height and len(data) < stride * (height - 1) + row_bytes:
        raise ValueError("gemimg: %d bytes hold fewer than %d rows of %d bytes" % (len(data), height, row_bytes))
    image = _Image(width=width, height=height, bits_per_pixel=bits_per_pixel, palette_size=len(entries),
                   rows=ctypes.cast(ctypes.c_char_p(data), ctypes.c_void_p), stride=stride,
                   x_dpi=x_dpi, y_dpi=y_dpi)
    for i, (r, g, b) in enumerate(entries):
        image.palette[i][0], image.palette[i][1], image.palette[i][2] = r, g, b
    threads = _number("threads", threads, _UINT32_MAX)
    if threads == 0:
        threads = os.cpu_count() or 1
    options = _EncodeOptions(flags=0 if line_repeats else _ENCODE_NO_LINE_REPEATS, threads=min(threads, _UINT32_MAX))

    file = io.BytesIO() if out is None else None
    failures = []

    def write(_user, pointer, length):
        try:
            if file is not None:
                file.write((ctypes.c_char * length).from_address(pointer))
            else:
                out.write(ctypes.string_at(pointer, length))  # a copy out may keep
            return 0
        except BaseException as e:  # noqa: B036 - handed back to the caller after the call
            failures.append(e)
            return 1

    result = _lib.gemimg_encode_image(ctypes.byref(image), ctypes.byref(options), _WriteFn(write), None)
    if result < 0:
        if failures:
            if not isinstance(failures[0], Exception):
                raise failures[0]
            raise _error(result) from failures[0]
        raise _error(result)
    return file.getvalue() if file is not None else None


def probe(prefix):
    """(result, kind) for the first bytes of a file: OK with the kind's name,
    or EUNSUPPORTED, EFORMAT or ETRUNCATED (the bytes so far cannot tell)
    with None."""
    data = bytes(prefix)
    if hasattr(_lib, "gemimg_probe"):
        kind = ctypes.c_int32(0)
        result = _lib.gemimg_probe(data, len(data), ctypes.byref(kind))
        return result, _lib.gemimg_kind_name(kind.value).decode() if result == OK else None
    ctx = ctypes.c_void_p(_lib.gemimg_ctx_new())
    if not ctx:
        raise MemoryError("gemimg: out of memory")
    try:
        raw = _Info()
        _lib.gemimg_set_buffer(ctx, data, len(data))
        result = _lib.gemimg_get_info(ctx, ctypes.byref(raw))
    finally:
        _lib.gemimg_ctx_free(ctx)
    if result == EFORMAT and not data:
        result = ETRUNCATED
    if result not in (OK, EUNSUPPORTED, EFORMAT):
        result = ETRUNCATED
    return result, _lib.gemimg_kind_name(raw.kind).decode() if result == OK else None


def _format(fmt):
    try:
        return FORMATS[fmt]
    except (KeyError, TypeError):
        raise ValueError("gemimg: the format is one of %s, not %r" % (", ".join(FORMATS), fmt)) from None


def open(source, **limits):  # noqa: A001 - the module's entry point, as PIL.Image.open
    """A Decoder over a path, bytes or a binary file object."""
    return Decoder(source, **limits)


def info(source):
    """The header of a GEM image as an Info, whatever its size: nothing is
    allocated for the picture."""
    with Decoder(source, max_pixels=0) as d:
        return d.info


def decode(source, fmt="rgb", **limits):
    """(Info, bytes): the header and the whole image in fmt."""
    with Decoder(source, **limits) as d:
        return d.info, d.decode(fmt)


__all__ = ["Decoder", "Info", "GemError", "NotGemError", "UnsupportedError", "TruncatedError", "LimitsError",
           "DEFAULT_MAX_PIXELS", "open", "info", "decode", "encode", "can_encode", "library_version"]

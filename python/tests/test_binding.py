"""The ctypes binding: every sample from each kind of source, rows and
formats, a table of errors; closing during calls and from other threads,
memory that grows with the rows decoded, numbers out of range, and file
objects that bend the read protocol."""

import array
import contextlib
import io
import json
import os
import random
import subprocess
import sys
import threading
import time
import tracemalloc
import unittest

import gemimg
from samples import four_planes_of_noise, header, main_samples, noise, sha256, variant_samples, ximg

HCP = "hypview__doc_de_images_hcp.img"      # XIMG, 4 planes, 266 x 159
LINES = "hypview__doc_de_images_lines.img"  # plain, 1 plane, 512 x 256


def sample(name):
    return next(s for s in main_samples() if s.name == name)


class ReadOnly:
    """A file object with read() only."""

    def __init__(self, data):
        self._f = io.BytesIO(data)

    def read(self, n):
        return self._f.read(n)


class Samples(unittest.TestCase):
    def test_every_sample_from_every_kind_of_source(self):
        for s in main_samples():
            data = s.path.read_bytes()
            with s.path.open("rb") as f:
                sources = [s.path, str(s.path), data, bytearray(data), memoryview(data), io.BytesIO(data), f,
                           ReadOnly(data)]
                for source in sources:
                    with self.subTest(sample=s.name, source=type(source).__name__):
                        info, rgb = gemimg.decode(source)
                        self.assertEqual(sha256(rgb), s.sha)
                        self.assertEqual((info.width, info.height, info.planes), (s.width, s.height, s.planes))
                        self.assertEqual(info.kind, s.header)

    def test_variants_read_alike_from_every_source(self):
        for s in variant_samples():
            data = s.path.read_bytes()
            with self.subTest(s.name):
                outcomes = []
                for source in (s.path, data, io.BytesIO(data)):
                    try:
                        outcomes.append(sha256(gemimg.decode(source)[1]))
                    except gemimg.GemError as e:
                        self.assertLess(e.code, 0)
                        outcomes.append((type(e), e.code, e.rows, e.partial and sha256(e.partial)))
                self.assertEqual(len(set(outcomes)), 1, outcomes)

    def test_info_describes_the_header(self):
        s = sample(HCP)
        info = gemimg.info(s.path)
        self.assertEqual(info.kind, "XIMG")
        self.assertEqual(info.bits_per_pixel, 4)
        self.assertEqual(len(info.palette), 16)
        self.assertEqual((info.version, info.header_words), (1, 59))
        self.assertFalse(info.true_colour)
        self.assertFalse(info.black_and_white)
        self.assertTrue(gemimg.info(sample(LINES).path).black_and_white)

    def test_rows_join_to_the_whole_image_in_every_format(self):
        for name in (HCP, LINES):
            for fmt in ("rgb", "rgba", "native"):
                with self.subTest(sample=name, fmt=fmt):
                    path = sample(name).path
                    with gemimg.open(path) as d:
                        rows = list(d.rows(fmt))
                        self.assertEqual(d.rows_decoded, d.info.height)
                    self.assertEqual(len(rows), gemimg.info(path).height)
                    self.assertEqual(len({len(r) for r in rows}), 1)
                    self.assertEqual(b"".join(rows), gemimg.decode(path, fmt)[1])

    def test_formats_show_the_same_picture(self):
        info, rgb = gemimg.decode(sample(HCP).path, "rgb")
        rgba = gemimg.decode(sample(HCP).path, "rgba")[1]
        native = gemimg.decode(sample(HCP).path, "native")[1]
        self.assertEqual(rgba[3::4], b"\xff" * (info.width * info.height))
        self.assertEqual(bytes(b for i, b in enumerate(rgba) if i % 4 != 3), rgb)
        # Four bits an index, the leftmost pixel in the high bits, rows padded to a byte.
        stride = (info.width * 4 + 7) // 8
        for y in (0, info.height // 2, info.height - 1):
            for x in range(info.width):
                index = native[y * stride + x // 2] >> (4 if x % 2 == 0 else 0) & 0x0F
                at = 3 * (y * info.width + x)
                self.assertEqual(info.palette[index], tuple(rgb[at:at + 3]), (x, y))

    def test_limits(self):
        path = sample(HCP).path  # 266 x 159
        for limits, refused in (({"max_width": 265}, True), ({"max_width": 266}, False),
                                ({"max_height": 158}, True), ({"max_pixels": 266 * 159 - 1}, True),
                                ({"max_pixels": 266 * 159}, False)):
            with self.subTest(limits):
                if refused:
                    with self.assertRaises(gemimg.LimitsError):
                        gemimg.decode(path, **limits)
                else:
                    self.assertEqual(len(gemimg.decode(path, **limits)[1]), 3 * 266 * 159)

    def test_library_version(self):
        self.assertRegex(gemimg.library_version(), r"^0\.\d+\.\d+$")


class Errors(unittest.TestCase):
    def test_table(self):
        hcp = sample(HCP).path.read_bytes()
        cases = [
            # name, source, exception, the codec's message
            ("text", b"This is not a picture at all, just words.", gemimg.NotGemError, "not a GEM image"),
            ("empty", b"", gemimg.NotGemError, "not a GEM image"),
            ("png", b"\x89PNG\r\n\x1a\n" + bytes(32), gemimg.NotGemError, "not a GEM image"),
            ("three planes", header(planes=3) + bytes(8), gemimg.UnsupportedError,
             "a kind of GEM image that is not supported"),
            ("version 0x0101", header(version=0x0101) + bytes(8), gemimg.NotGemError, "not a GEM image"),
            ("cut in the header", hcp[:10], gemimg.TruncatedError, "the image data ends early"),
            ("cut in the palette", hcp[:60], gemimg.TruncatedError, "the image data ends early"),
        ]
        for name, source, exception, text in cases:
            for wrap in (bytes, io.BytesIO):
                with self.subTest(name, source=wrap.__name__):
                    with self.assertRaises(exception) as caught:
                        gemimg.decode(wrap(source))
                    self.assertEqual(str(caught.exception), text)
                    self.assertIsInstance(caught.exception, OSError)
                    self.assertIsNone(caught.exception.partial)

    def test_truncated_data_carries_the_partial_picture(self):
        for name in (HCP, LINES):
            data = sample(name).path.read_bytes()
            info, full = gemimg.decode(data)
            row = 3 * info.width
            for keep in (len(data) // 4, len(data) // 2, len(data) - 1):
                with self.subTest(sample=name, keep=keep):
                    with self.assertRaises(gemimg.TruncatedError) as caught:
                        gemimg.decode(data[:keep])
                    e = caught.exception
                    self.assertGreater(e.rows, 0)
                    self.assertLess(e.rows, info.height)
                    self.assertEqual(len(e.partial), len(full))
                    self.assertEqual(e.partial[:e.rows * row], full[:e.rows * row])
                    self.assertEqual(e.partial[e.rows * row:], b"\xff" * (len(full) - e.rows * row))

    def test_rows_stop_with_the_error_after_the_last_whole_row(self):
        data = sample(LINES).path.read_bytes()
        with gemimg.open(data[:len(data) // 2]) as d:
            got = []
            with self.assertRaises(gemimg.TruncatedError) as caught:
                for r in d.rows():
                    got.append(r)
            self.assertEqual(len(got), caught.exception.rows)
            self.assertEqual(len(got), d.rows_decoded)

    def test_read_errors_are_raised_with_their_cause(self):
        class Broken(io.RawIOBase):
            def readable(self):
                return True

            def readinto(self, b):
                raise ValueError("the disk is on fire")

        class TooMuch:
            def read(self, n):
                return bytes(n + 1)

        for source, cause in ((Broken(), ValueError), (TooMuch(), ValueError)):
            with self.subTest(type(source).__name__):
                with self.assertRaises(gemimg.GemError) as caught:
                    gemimg.decode(source)
                self.assertEqual(caught.exception.code, gemimg._codec.EIO)
                self.assertEqual(str(caught.exception), gemimg._codec._lib.gemimg_strerror(gemimg._codec.EIO).decode())
                self.assertIsInstance(caught.exception.__cause__, cause)

    def test_arguments(self):
        path = sample(LINES).path
        with self.assertRaises(TypeError):
            gemimg.open(42)
        with self.assertRaises(FileNotFoundError):
            gemimg.open(path.with_name("no such file.img"))
        with self.assertRaises(ValueError):
            gemimg.decode(path, "cmyk")
        d = gemimg.open(path)
        d.close()
        with self.assertRaises(ValueError):
            d.info

    def test_library_from_the_environment(self):
        env = dict(os.environ, GEMIMG_LIBRARY="/nonexistent/libgemimg.so.0")
        run = subprocess.run([sys.executable, "-c", "import gemimg"], env=env, capture_output=True, text=True)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("ImportError", run.stderr)
        self.assertIn("GEMIMG_LIBRARY", run.stderr)

    def test_palette_words_from_the_file(self):
        # 0-1000 words to bytes as (v * 255 + 500) / 1000.
        data = ximg(1, 8, 1, [(1000, 0, 500), (2, 998, 1)], b"\x80\x01\xf0")
        info, rgb = gemimg.decode(data)
        self.assertEqual(info.palette, ((255, 0, 128), (1, 254, 0)))
        self.assertEqual(rgb, bytes([1, 254, 0] * 4 + [255, 0, 128] * 4))


# An 8-plane picture of noise, 64 x 64: a header of 1558 bytes, then some
# 4 KB of rows, so that a file object handing over 64 bytes a read is read
# some 90 times.
GREYS = [(i, i, i) for i in range(256)]
PICTURE = gemimg.encode(noise(22, 64 * 64), 64, 64, 8, GREYS)
PICTURE_RGB = gemimg.decode(PICTURE)[1]


class Feed(io.RawIOBase):
    """A file object handing over at most step bytes a read; hook(n) runs
    before the nth read (from 1)."""

    def __init__(self, data, step=64, hook=None):
        super().__init__()
        self.data, self.step, self.hook = data, step, hook
        self.at = 0
        self.reads = 0

    def readable(self):
        return True

    def readinto(self, b):
        self.reads += 1
        if self.hook is not None:
            self.hook(self.reads)
        chunk = self.data[self.at:self.at + min(self.step, len(b))]
        b[:len(chunk)] = chunk
        self.at += len(chunk)
        return len(chunk)


@contextlib.contextmanager
def frees(log):
    """Appends ("free", address) to log for every context the binding frees."""
    lib = gemimg._codec._lib
    real = lib.gemimg_ctx_free

    def free(ctx):
        log.append(("free", ctx.value))
        real(ctx)

    lib.gemimg_ctx_free = free
    try:
        yield
    finally:
        lib.gemimg_ctx_free = real


CALLS = {
    "info": lambda d: d.info,
    "row_bytes": lambda d: d.row_bytes("native"),
    "rows_decoded": lambda d: d.rows_decoded,
    "decode": lambda d: d.decode(),
    "rows": lambda d: list(d.rows()),
}


class Closing(unittest.TestCase):
    def test_every_call_on_a_closed_decoder(self):
        sources = {"bytes": lambda: PICTURE, "BytesIO": lambda: io.BytesIO(PICTURE), "Feed": lambda: Feed(PICTURE)}
        for source, make in sources.items():
            for name, call in CALLS.items():
                with self.subTest(source=source, call=name):
                    d = gemimg.open(make())
                    d.close()
                    with self.assertRaisesRegex(ValueError, "closed"):
                        call(d)
                    d.close()  # again: nothing more to free

    def test_rows_after_the_with_block(self):
        for source in (lambda: PICTURE, lambda: Feed(PICTURE)):
            log = []
            with frees(log):
                with gemimg.open(source()) as d:
                    rows = d.rows()
                    self.assertEqual(next(rows), PICTURE_RGB[:3 * 64])
                self.assertEqual(len(log), 1)
                with self.assertRaisesRegex(ValueError, "closed"):
                    next(rows)
            self.assertEqual(len(log), 1)

    def test_close_from_inside_the_read(self):
        # Close at each read of each call: the context goes when the call
        # returns (which raises ValueError), never while it reads, and the
        # file is not read again.
        for name in ("info", "decode", "rows"):
            reads = Feed(PICTURE)
            with gemimg.open(reads) as d:
                d.decode()
            for at in range(1, reads.reads + 1):
                with self.subTest(call=name, read=at):
                    log = []

                    def hook(n):
                        log.append("read")
                        if n == at:
                            d.close()
                            log.append("closed")

                    with frees(log):
                        d = gemimg.open(Feed(PICTURE, hook=hook))
                        try:
                            CALLS[name](d)
                        except ValueError:
                            log.append("ValueError")
                        log.append("returned")
                        d.close()
                    if "closed" not in log:
                        self.assertEqual(name, "info")  # the header was read before this read
                        continue
                    after = log[log.index("closed") + 1:]
                    self.assertEqual([e if isinstance(e, str) else e[0] for e in after],
                                     ["free", "ValueError", "returned"])

    def test_a_call_from_inside_the_read(self):
        def hook(n):
            if n == 40:
                d.info
        d = gemimg.open(Feed(PICTURE, hook=hook))
        with self.assertRaises(gemimg.GemError) as caught:
            d.decode()
        self.assertIsInstance(caught.exception.__cause__, RuntimeError)
        self.assertEqual(d.info.width, 64)
        d.close()

    def test_close_from_another_thread_during_a_read(self):
        # The decoding thread waits in its read until the close returned.
        for call in ("decode", "rows"):
            with self.subTest(call):
                log = []
                reading, closed = threading.Event(), threading.Event()
                outcomes = {}

                def hook(n):
                    if n == 40:
                        reading.set()
                        self.assertTrue(closed.wait(30))
                        log.append("read returns")

                def run(name, function):
                    try:
                        function(d)
                        outcomes[name] = "done"
                    except BaseException as e:  # noqa: B036 - reported below
                        outcomes[name] = e

                with frees(log):
                    d = gemimg.open(Feed(PICTURE, hook=hook))
                    first = threading.Thread(target=run, args=(call, CALLS[call]))
                    first.start()
                    self.assertTrue(reading.wait(30))
                    # Another call waits for its turn and finds the decoder closed.
                    second = threading.Thread(target=run, args=("info", CALLS["info"]))
                    second.start()
                    d.close()
                    log.append("close returned")
                    closed.set()
                    first.join(30)
                    second.join(30)
                self.assertEqual([e if isinstance(e, str) else e[0] for e in log],
                                 ["close returned", "read returns", "free"])
                self.assertIsInstance(outcomes[call], ValueError)
                self.assertIsInstance(outcomes["info"], ValueError)

    def test_threads_closing_at_random(self):
        # Two threads decode while a third closes at some moment; each
        # context is freed once. 100 rounds take about a second.
        rng = random.Random(6)
        log = []
        with frees(log):
            for round in range(100):
                with self.subTest(round=round):
                    d = gemimg.open(PICTURE if round % 2 else Feed(PICTURE, rng.choice((1, 64, 4096))))
                    start = threading.Barrier(3)
                    outcomes = []
                    delay = rng.random() * 0.004

                    def decode(function):
                        start.wait()
                        try:
                            outcomes.append(function(d))
                        except ValueError:
                            outcomes.append("closed")
                        except gemimg.GemError as e:
                            outcomes.append(e.code)

                    def close():
                        start.wait()
                        time.sleep(delay)
                        d.close()

                    threads = [threading.Thread(target=decode, args=(CALLS["decode"],)),
                               threading.Thread(target=decode, args=(lambda d: b"".join(d.rows()),)),
                               threading.Thread(target=close)]
                    for t in threads:
                        t.start()
                    for t in threads:
                        t.join(60)
                    # One decoding at a time: the other finds it started (or done), or closed.
                    for outcome in outcomes:
                        self.assertIn(outcome, (PICTURE_RGB, "closed", gemimg._codec.ESTATE))
        self.assertEqual(len(log), 100)


# 16 x 16 in four planes: a plain header, then 256 bytes of rows.
SMALL = four_planes_of_noise()


class Truncation(unittest.TestCase):
    def test_every_length_from_every_kind_of_source(self):
        # Each prefix: the rows it holds and nothing else, white below them,
        # alike from bytes, a stream of short reads and rows(); no picture
        # where it holds no whole row.
        info, full = gemimg.decode(SMALL)
        row = 3 * info.width
        before = 0
        for keep in range(len(SMALL) + 1):
            cut = SMALL[:keep]
            with self.subTest(keep=keep):
                outcomes = []
                for source in (cut, Feed(cut, step=keep % 7 + 1)):
                    try:
                        outcomes.append((0, gemimg.decode(source)[1]))
                    except gemimg.GemError as e:
                        outcomes.append((e.code, e.rows, e.partial))
                with gemimg.open(cut) as d:
                    rows = []
                    try:
                        rows.extend(d.rows())
                    except gemimg.GemError as e:
                        rows.append(e.code)
                self.assertEqual(outcomes[0], outcomes[1])
                if keep == len(SMALL):
                    self.assertEqual(outcomes[0], (0, full))
                    self.assertEqual(b"".join(rows), full)
                    continue
                code, got, partial = outcomes[0]
                self.assertIn(code, (gemimg._codec.ETRUNCATED, gemimg._codec.EFORMAT))
                self.assertGreaterEqual(got, before)
                before = got
                self.assertEqual(rows, [full[i * row:(i + 1) * row] for i in range(got)] + [code])
                if got == 0:
                    self.assertIsNone(partial)
                else:
                    self.assertEqual(partial, full[:got * row] + b"\xff" * (len(full) - got * row))

    def test_bytes_after_the_picture(self):
        for tail in (b"\x00", noise(5, 100), bytes(1 << 17)):
            for source in (SMALL + tail, io.BytesIO(SMALL + tail), Feed(SMALL + tail, 3)):
                with self.subTest(tail=len(tail), source=type(source).__name__):
                    self.assertEqual(gemimg.decode(source)[1], gemimg.decode(SMALL)[1])


# Runs in a fresh interpreter: decodes the file (hex in argv[1]) from bytes
# or a stream (argv[2]) and prints how much the peak resident size grew.
MEASURE = """
import io, json, resource, sys, gemimg
data = bytes.fromhex(sys.argv[1])
source = data if sys.argv[2] == "bytes" else io.BytesIO(data)
peak = lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
before = peak()
try:
    gemimg.decode(source)
    outcome = ["decoded", 0]
except gemimg.GemError as e:
    outcome = [type(e).__name__, e.rows]
    if e.rows == 0:
        outcome.append(e.partial is None)
print(json.dumps({"grown_kib": peak() - before, "outcome": outcome}))
"""

MiB = 1 << 20


class Memory(unittest.TestCase):
    def measure(self, data, source):
        run = subprocess.run([sys.executable, "-c", MEASURE, data.hex(), source], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        return json.loads(run.stdout)

    def test_a_header_claims_more_than_the_rows_hold(self):
        # 16384 x 16384 is 768 MiB of RGB, within the default limit; none
        # of these files holds more than a row, so decoding them takes a
        # few MB.
        cases = [
            # name, file, rows decoded
            ("17 bytes, one plane", header(width=16384, height=16384) + b"\x01", 0),
            ("24 planes, header only", ximg(24, 16384, 16384, [], b""), 0),
            ("one whole row", header(width=16384, height=16384) + b"\x7f" * 16 + b"\x10", 1),
        ]
        for name, data, rows in cases:
            for source in ("bytes", "stream"):
                with self.subTest(name, source=source):
                    got = self.measure(data, source)
                    want = ["TruncatedError", rows] + ([True] if rows == 0 else [])
                    self.assertEqual(got["outcome"], want)
                    self.assertLess(got["grown_kib"] * 1024, 64 * MiB)

    def test_default_pixel_limit_is_the_commands(self):
        self.assertEqual(gemimg.DEFAULT_MAX_PIXELS, 1073741824)
        cases = [
            # width, height, refused by default
            (32768, 32768, False),
            (32768, 32769, True),
            (65535, 65535, True),
        ]
        for width, height, refused in cases:
            data = header(width=width, height=height)
            with self.subTest(width=width, height=height):
                with gemimg.open(data) as d:
                    if refused:
                        with self.assertRaises(gemimg.LimitsError):
                            d.info
                    else:
                        self.assertEqual(d.info.width, width)
                with gemimg.open(data, max_pixels=0) as d:
                    self.assertEqual(d.info.height, height)
                # Describing the header allocates nothing for the picture.
                self.assertEqual(gemimg.info(data).width, width)
                with self.assertRaises(gemimg.LimitsError):
                    gemimg.open(data, max_pixels=width * height - 1).info

    def test_the_picture_is_not_copied(self):
        # tracemalloc sees the binding's buffers whatever the allocator:
        # the peak is the picture once, not twice.
        data = gemimg.encode(bytes(128 * 1024), 1024, 1024, 1)
        for fmt, size in (("rgb", 3 * MiB), ("rgba", 4 * MiB)):
            with self.subTest(fmt):
                tracemalloc.start()
                try:
                    picture = gemimg.decode(data, fmt)[1]
                    peak = tracemalloc.get_traced_memory()[1]
                finally:
                    tracemalloc.stop()
                self.assertEqual(picture, b"\xff" * size)
                self.assertLess(peak, 1.3 * size)

    def test_partial_picture_from_the_rows_decoded(self):
        data = sample(LINES).path.read_bytes()
        info, full = gemimg.decode(data)
        row = 3 * info.width
        for fmt in ("rgb", "native"):
            with self.subTest(fmt):
                with self.assertRaises(gemimg.TruncatedError) as caught:
                    gemimg.decode(data[:len(data) // 2], fmt)
                e = caught.exception
                whole = gemimg.decode(data, fmt)[1]
                row = len(whole) // info.height
                self.assertEqual(e.partial[:e.rows * row], whole[:e.rows * row])
                white = b"\xff" if fmt == "rgb" else b"\x00"  # one plane: index 0 is white
                self.assertEqual(e.partial[e.rows * row:], white * (len(whole) - e.rows * row))
                self.assertIs(e.partial, e.partial)
        # No whole row: no picture.
        with self.assertRaises(gemimg.TruncatedError) as caught:
            gemimg.decode(header(width=512, height=4) + b"\x01")
        self.assertEqual(caught.exception.rows, 0)
        self.assertIsNone(caught.exception.partial)


class Numbers(unittest.TestCase):
    def test_out_of_range_raises_value_error(self):
        two = [(255, 255, 255), (0, 0, 0)]
        rows = bytes(64)
        cases = [
            # name, call
            ("negative stride", lambda: gemimg.encode(rows, 8, 4, 1, two, stride=-1)),
            ("stride past size_t", lambda: gemimg.encode(rows, 8, 4, 1, two, stride=1 << 64)),
            ("width -1", lambda: gemimg.encode(rows, -1, 1, 1, two)),
            ("height -1", lambda: gemimg.encode(rows, 8, -1, 1, two)),
            ("width 2**32 + 8", lambda: gemimg.encode(rows, (1 << 32) + 8, 1, 1, two)),
            ("bits -1", lambda: gemimg.encode(rows, 8, 1, -1, two)),
            ("bits 2**32 + 1", lambda: gemimg.encode(rows, 8, 1, (1 << 32) + 1, two)),
            ("palette value 256", lambda: gemimg.encode(rows, 8, 1, 1, [(256, 0, 0), (0, 0, 0)])),
            ("palette value -1", lambda: gemimg.encode(rows, 8, 1, 1, [(0, 0, 0), (0, -1, 0)])),
            ("dpi -1", lambda: gemimg.encode(rows, 8, 1, 1, two, dpi=(-1, 72))),
            ("dpi 2**32", lambda: gemimg.encode(rows, 8, 1, 1, two, dpi=(72, 1 << 32))),
            ("max_width -1", lambda: gemimg.open(PICTURE, max_width=-1)),
            ("max_height 2**32", lambda: gemimg.open(PICTURE, max_height=1 << 32)),
            ("max_pixels -1", lambda: gemimg.open(PICTURE, max_pixels=-1)),
            ("max_pixels 2**64", lambda: gemimg.decode(PICTURE, max_pixels=1 << 64)),
        ]
        for name, call in cases:
            with self.subTest(name):
                with self.assertRaisesRegex(ValueError, "not a number from 0 to"):
                    call()

    def test_not_integers(self):
        for call in (lambda: gemimg.encode(bytes(8), 8.0, 1, 1), lambda: gemimg.open(PICTURE, max_width=1.5),
                     lambda: gemimg.encode(bytes(8), 8, 1, 1, dpi=("72", 72)), lambda: gemimg.encode(8, 8, 1, 1)):
            with self.assertRaises(TypeError):
                call()

    def test_the_ends_of_each_range(self):
        two = [(255, 255, 255), (0, 0, 0)]
        black = b"\x00" * 3 * 8
        data = gemimg.encode(bytes(2) + b"\xff", 8, 2, 1, [(255, 255, 255), (0, 0, 0)], stride=2, dpi=(0, 0))
        self.assertEqual(gemimg.decode(data)[1], b"\xff" * 3 * 8 + black)
        data = gemimg.encode(bytes(1), 8, 1, 1, [(0, 0, 0), (255, 255, 255)], dpi=(1, 1))
        self.assertEqual(gemimg.decode(data)[1], black)
        limits = {"max_width": (1 << 32) - 1, "max_height": (1 << 32) - 1, "max_pixels": (1 << 64) - 1}
        self.assertEqual(gemimg.decode(PICTURE, **limits)[1], PICTURE_RGB)
        self.assertEqual(gemimg.encode(memoryview(bytearray(1)), 8, 1, 1, two), gemimg.encode(bytes(1), 8, 1, 1, two))

    def test_threads_write_the_same_bytes(self):
        # 1.5 MB of scan lines: large enough for the threads to start.
        rows = noise(7, 1500 * 1000)
        one = gemimg.encode(rows, 1500, 1000, 8, GREYS)
        for threads in (0, 2, 5):
            with self.subTest(threads=threads):
                self.assertEqual(gemimg.encode(rows, 1500, 1000, 8, GREYS, threads=threads), one)
        with self.assertRaises(ValueError):
            gemimg.encode(rows, 1500, 1000, 8, GREYS, threads=-1)


class ReadProtocol(unittest.TestCase):
    def test_read_may_return_any_bytes_like_object(self):
        class Reader:
            def __init__(self, wrap, step):
                self._f, self._wrap, self._step = io.BytesIO(PICTURE), wrap, step

            def read(self, n):
                return self._wrap(self._f.read(min(n, self._step)))

        wraps = {
            "bytearray": bytearray,
            "memoryview": memoryview,
            "array of bytes": lambda b: array.array("B", b),
            "read-only memoryview of a bytearray": lambda b: memoryview(bytearray(b)).toreadonly(),
        }
        for name, wrap in wraps.items():
            for step in (1, 7, 1 << 16):
                with self.subTest(name, step=step):
                    self.assertEqual(gemimg.decode(Reader(wrap, step))[1], PICTURE_RGB)
        # Two-byte items: their bytes count, not the items.
        words = array.array("H", PICTURE[:len(PICTURE) // 2 * 2])
        tail = PICTURE[len(words) * 2:]
        parts = iter([words, tail, b""])
        reader = type("Reader", (), {"read": lambda self, n: next(parts)})()
        self.assertEqual(gemimg.decode(reader)[1], PICTURE_RGB)

    def test_readinto_breaking_the_protocol(self):
        class Returns(io.RawIOBase):
            def __init__(self, value):
                super().__init__()
                self.value = value

            def readable(self):
                return True

            def readinto(self, b):
                return self.value(len(b)) if callable(self.value) else self.value

        cases = [
            # name, readinto's result, exception, text in its message
            ("None", None, BlockingIOError, "readinto\\(\\) returned None"),
            ("2**70", 1 << 70, OSError, "returned %d for a buffer of 65536 bytes" % (1 << 70)),
            ("-1", -1, OSError, "returned -1 for a buffer of 65536 bytes"),
            ("one past the buffer", lambda n: n + 1, OSError, "returned 65537 for a buffer of 65536 bytes"),
        ]
        for name, value, exception, text in cases:
            with self.subTest(name):
                with self.assertRaisesRegex(exception, text) as caught:
                    gemimg.decode(Returns(value))
                self.assertIsInstance(caught.exception, gemimg.GemError)
                self.assertEqual(caught.exception.code, gemimg._codec.EIO)
        with self.assertRaises(gemimg.GemError) as caught:
            gemimg.decode(Returns(1.5))
        self.assertIsInstance(caught.exception.__cause__, TypeError)

    def test_read_returning_none(self):
        class NonBlocking:
            def read(self, n):
                return None

        with self.assertRaisesRegex(BlockingIOError, r"read\(\) returned None") as caught:
            gemimg.decode(NonBlocking())
        self.assertEqual(caught.exception.errno, __import__("errno").EAGAIN)

    def test_rows_before_the_read_fails_stay(self):
        # A stream that goes non-blocking in the middle of the rows: the
        # error carries the rows read before it.
        class Stops(Feed):
            def readinto(self, b):
                return None if self.at >= len(PICTURE) - 200 else super().readinto(b)

        with self.assertRaises(BlockingIOError) as caught:
            gemimg.decode(Stops(PICTURE, 64))
        e = caught.exception
        self.assertGreater(e.rows, 0)
        self.assertEqual(e.partial[:3 * 64 * e.rows], PICTURE_RGB[:3 * 64 * e.rows])


if __name__ == "__main__":
    unittest.main()

"""The ctypes binding: every sample from each kind of source, rows and
formats, and a table of errors."""

import io
import os
import subprocess
import sys
import unittest

import gemimg
from samples import header, main_samples, sha256, variant_samples, ximg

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


if __name__ == "__main__":
    unittest.main()

"""The Pillow plugin: every sample through Image.open from a path and from
BytesIO, modes and palettes, the accept test, truncated files, errors."""

import io
import json
import os
import subprocess
import sys
import tracemalloc
import unittest

from PIL import Image, ImageFile

import gemimg
from gemimg import pillow
from samples import (dpi, ffmpeg_rgb, four_planes_of_noise, header, main_samples, noise, sha256,
                     variant_samples, ximg)

HCP = "hypview__doc_de_images_hcp.img"      # XIMG, 4 planes, 266 x 159
LINES = "hypview__doc_de_images_lines.img"  # plain, 1 plane, 512 x 256


def sample(name):
    return next(s for s in main_samples() if s.name == name)


def expected_mode(info):
    """The mode a header asks for."""
    if info.true_colour:
        return "RGB"
    if info.bits_per_pixel == 1 and info.kind == "plain":
        return "1"
    return "P"


def header_dpi(data):
    return (dpi(data[8] << 8 | data[9]), dpi(data[10] << 8 | data[11]))


class TruncatedImages:
    """ImageFile.LOAD_TRUNCATED_IMAGES set within the block."""

    def __enter__(self):
        ImageFile.LOAD_TRUNCATED_IMAGES = True

    def __exit__(self, *exc):
        ImageFile.LOAD_TRUNCATED_IMAGES = False


class Open(unittest.TestCase):
    def test_every_sample_from_a_path_and_from_bytesio(self):
        for s in main_samples():
            data = s.path.read_bytes()
            for source in (s.path, io.BytesIO(data)):
                with self.subTest(sample=s.name, source=type(source).__name__):
                    with Image.open(source) as im:
                        self.assertEqual(im.format, "GEM")
                        self.assertEqual(im.size, (s.width, s.height))
                        self.assertEqual(im.mode, "1" if s.header == "plain" and s.planes == 1 else "P")
                        self.assertEqual(im.info["dpi"], header_dpi(data))
                        self.assertEqual(sha256(im.convert("RGB").tobytes()), s.sha)

    def test_variants_as_the_codec_reads_them(self):
        # The codec's own tests hold it to the manifest; here Pillow must show
        # what the codec decodes, in the mode its header asks for.
        for s in variant_samples():
            with self.subTest(s.name):
                try:
                    info, rgb = gemimg.decode(s.path)
                except gemimg.GemError as e:
                    if e.partial is None:
                        with self.assertRaises((OSError, SyntaxError)):
                            Image.open(s.path).load()
                    else:
                        with Image.open(s.path) as im, self.assertRaises(OSError):
                            im.load()
                    continue
                with Image.open(s.path) as im:
                    self.assertEqual(im.mode, expected_mode(info))
                    self.assertEqual(im.convert("RGB").tobytes(), rgb)

    def test_palette_kinds_carry_their_palette(self):
        for name in (HCP, "freemint__xaaes_src.km_img_8b_exterior.img"):
            with self.subTest(name):
                info = gemimg.info(sample(name).path)
                with Image.open(sample(name).path) as im:
                    self.assertEqual(im.mode, "P")
                    entries = len(info.palette)
                    self.assertEqual(im.getpalette()[:3 * entries], [c for e in info.palette for c in e])
                    index = im.getpixel((0, 0))
                    self.assertEqual(im.convert("RGB").getpixel((0, 0)), info.palette[index])

    def test_modes_by_kind(self):
        cases = [
            # name, file, mode, palette
            ("plain one plane", header(width=8, height=1) + b"\x80\x01\xf0", "1", None),
            ("XIMG one plane, red and blue",
             ximg(1, 8, 1, [(1000, 0, 0), (0, 0, 1000)], b"\x80\x01\xf0"), "P", [255, 0, 0, 0, 0, 255]),
            ("XIMG one plane, white and black",
             ximg(1, 8, 1, [(1000, 1000, 1000), (0, 0, 0)], b"\x80\x01\xf0"), "P", [255] * 3 + [0] * 3),
            ("plain four planes", header(planes=4, width=8, height=1) + b"\x80\x01\xf0" + b"\x01" * 3, "P", None),
            ("plain eight planes", header(planes=8, width=8, height=1) + b"\x01" * 8, "P", None),
        ]
        for name, data, mode, palette in cases:
            with self.subTest(name):
                with Image.open(io.BytesIO(data)) as im:
                    self.assertEqual(im.mode, mode)
                    if palette:
                        self.assertEqual(im.getpalette()[:len(palette)], palette)
                    self.assertEqual(im.convert("RGB").tobytes(), gemimg.decode(data)[1])

    def test_registered_by_importing_gemimg(self):
        self.assertEqual(Image.registered_extensions()[".img"], "GEM")
        self.assertEqual(Image.MIME["GEM"], "image/x-gem")
        self.assertIn("GEM", Image.SAVE)
        path = str(sample(HCP).path)
        script = "import sys, PIL.Image\n%s\nprint(PIL.Image.open(sys.argv[1]).size)"
        with_import = subprocess.run([sys.executable, "-c", script % "import gemimg", path],
                                     capture_output=True, text=True)
        self.assertEqual(with_import.stdout.strip(), "(266, 159)", with_import.stderr)
        without = subprocess.run([sys.executable, "-c", script % "", path], capture_output=True, text=True)
        self.assertIn("UnidentifiedImageError", without.stderr)


class Accept(unittest.TestCase):
    def test_every_sample_from_its_first_16_bytes(self):
        for s in main_samples() + variant_samples():
            with self.subTest(s.name):
                self.assertTrue(pillow._accept(s.path.read_bytes()[:16]))

    def test_claims_what_the_probe_does_not_call_other_files(self):
        # (first 16 bytes, claimed, what opening the whole file says)
        cases = {
            "zeros": (bytes(16), False, None),
            "version 0x0101": (header(version=0x0101), False, None),
            "planes 0x0101": (header(planes=0x0101), False, None),
            "seven words": (header(words=7), False, None),
            "png": (b"\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR", False, None),
            # GEM header words of kinds the codec does not read: claimed, and
            # opening them says they are not supported.
            "version 0": (header(version=0), True, gemimg.UnsupportedError),
            "three planes": (header(planes=3), True, gemimg.UnsupportedError),
            "sixteen planes, plain": (header(planes=16), True, gemimg.UnsupportedError),
            "10 words": (header(words=10), True, gemimg.UnsupportedError),
            "XIMG words that do not fit the planes": (header(words=59, planes=8), True, gemimg.UnsupportedError),
            # Kinds the codec reads, which a table of header words missed.
            "version 2, plain": (header(version=2), True, None),
            "pattern length 0x0102": (header(pattern=0x0102), True, None),
            # Too short to tell: opening it says it is cut short.
            "short": (header()[:7], True, gemimg.TruncatedError),
        }
        cases.update(("noise %d" % seed, (noise(seed, 16), False, None)) for seed in range(32))
        for name, (data, claimed, opening) in cases.items():
            with self.subTest(name):
                self.assertEqual(pillow._accept(data[:16]), claimed)
                result = gemimg._codec.probe(data[:16])[0]
                self.assertEqual(result != gemimg._codec.EFORMAT, claimed)
                if not claimed:
                    with self.assertRaises(Image.UnidentifiedImageError):
                        Image.open(io.BytesIO(data + bytes(64)))
                elif opening is not None:
                    with self.assertRaises(opening):
                        Image.open(io.BytesIO(data if opening is gemimg.TruncatedError else data + bytes(64)))

    def test_the_probe_tells_every_sample_once_its_header_is_in(self):
        for s in main_samples() + variant_samples():
            with self.subTest(s.name):
                data = s.path.read_bytes()
                result, kind = gemimg._codec.probe(data[:54])
                want = gemimg.info(data) if s.sha != "-" else None
                if want is not None:
                    self.assertEqual((result, kind), (gemimg._codec.OK, want.kind))
                self.assertNotEqual(gemimg._codec.probe(data[:16])[0], gemimg._codec.EFORMAT)

    def test_a_library_without_the_probe_claims_the_same(self):
        class WithoutProbe:
            def __init__(self, lib):
                self._lib = lib

            def __getattr__(self, name):
                if name == "gemimg_probe":
                    raise AttributeError(name)
                return getattr(self._lib, name)

        inputs = [s.path.read_bytes()[:16] for s in main_samples() + variant_samples()]
        inputs += [header(version=v, words=w, planes=p)[:16] for v in (0, 1, 3, 0x0101) for w in (7, 8, 9, 59, 779)
                   for p in (1, 3, 8, 0x0101)]
        inputs += [noise(seed, 16) for seed in range(16)] + [b"", b"\x00\x01"]
        claims = [pillow._accept(data) for data in inputs]
        real = gemimg._codec._lib
        gemimg._codec._lib = WithoutProbe(real)
        try:
            self.assertEqual([pillow._accept(data) for data in inputs], claims)
        finally:
            gemimg._codec._lib = real

    def test_files_that_are_not_gem(self):
        for data in (noise(1), bytes(4096), header(planes=0x0103)[:6] + bytes(32)):
            with self.assertRaises(Image.UnidentifiedImageError):
                Image.open(io.BytesIO(data))


class Truncated(unittest.TestCase):
    def test_raises_or_gives_the_rows_the_file_held(self):
        for name in (HCP, LINES):
            data = sample(name).path.read_bytes()
            with Image.open(io.BytesIO(data)) as im:
                full = im.convert("RGB")
            for keep in (len(data) // 3, len(data) - 1):
                with self.subTest(sample=name, keep=keep):
                    cut = data[:keep]
                    with self.assertRaises(gemimg.TruncatedError) as caught:
                        gemimg.decode(cut)
                    rows = caught.exception.rows
                    self.assertGreater(rows, 0)

                    with Image.open(io.BytesIO(cut)) as im:
                        with self.assertRaisesRegex(OSError, r"image file is truncated \(%d of %d rows\)"
                                                    % (rows, full.height)):
                            im.load()

                    with TruncatedImages(), Image.open(io.BytesIO(cut)) as im:
                        im.load()
                        got = im.convert("RGB")
                    held = (0, 0, full.width, rows)
                    self.assertEqual(got.crop(held).tobytes(), full.crop(held).tobytes())
                    rest = got.crop((0, rows, full.width, full.height)).tobytes()
                    self.assertEqual(rest, b"\xff" * len(rest), "white below them")

    def test_every_length(self):
        # Pillow shows what the binding decodes: with LOAD_TRUNCATED_IMAGES
        # the partial picture where a whole row was read, else an error.
        data = four_planes_of_noise()
        for keep in range(len(data)):
            cut = data[:keep]
            with self.subTest(keep=keep):
                with self.assertRaises(gemimg.GemError) as caught:
                    gemimg.decode(cut)
                e = caught.exception
                with TruncatedImages():
                    try:
                        with Image.open(io.BytesIO(cut)) as im:
                            im.load()
                            got = im.convert("RGB").tobytes()
                    except (OSError, SyntaxError):
                        got = None
                self.assertEqual(got, e.partial)
                self.assertEqual(got is None, e.rows == 0, "a picture only where a row was whole")
                if e.partial is not None:
                    with Image.open(io.BytesIO(cut)) as im, self.assertRaises(OSError):
                        im.load()

    def test_file_ending_in_its_header(self):
        data = sample(HCP).path.read_bytes()
        for keep in (10, 60):
            with self.subTest(keep=keep), TruncatedImages():
                with self.assertRaises(OSError):
                    Image.open(io.BytesIO(data[:keep])).load()


def saved(im, **options):
    out = io.BytesIO()
    im.save(out, "GEM", **options)
    return out.getvalue()


def picture(mode, width, height, seed, colours):
    """A picture of noise holding every one of so many colours (palette
    indexes 0 to colours - 1 for P and L)."""
    rng = __import__("random").Random(seed)
    values = [i % colours for i in range(width * height)]
    rng.shuffle(values)
    if mode == "RGB":
        table = [bytes([k & 0xFF, k >> 8 & 0xFF, rng.randrange(256)]) for k in rng.sample(range(65536), colours)]
        return Image.frombytes("RGB", (width, height), b"".join(table[v] for v in values))
    im = Image.frombytes(mode, (width, height), bytes(values))
    if mode == "P":
        im.putpalette([rng.randrange(256) for _ in range(768)])
    return im


def planes_of(data):
    return data[4] << 8 | data[5]


class Save(unittest.TestCase):
    def test_every_sample_comes_back_the_same(self):
        for s in main_samples():
            with self.subTest(s.name):
                with Image.open(s.path) as im:
                    data = saved(im)
                info = gemimg.info(data)
                self.assertEqual(info.kind, "XIMG")
                self.assertLessEqual(info.planes, s.planes)
                with Image.open(io.BytesIO(data)) as back:
                    self.assertEqual(sha256(back.convert("RGB").tobytes()), s.sha)

    def test_depths_by_picture(self):
        cases = [
            # mode, colours, planes written
            ("1", 2, 1),
            ("P", 2, 1),
            ("P", 3, 2),
            ("P", 16, 4),
            ("P", 17, 8),
            ("L", 256, 8),
            ("RGB", 5, 4),
            ("RGB", 256, 8),
            ("RGB", 4096, 24),
        ]
        for mode, colours, planes in cases:
            for width in (1, 7, 8, 9, 17, 100):
                with self.subTest(mode=mode, colours=colours, width=width):
                    height = max(9, -(-colours // width))
                    im = picture(mode if mode != "1" else "L", width, height, width, colours)
                    if mode == "1":
                        im = im.point(lambda v: 255 * v).convert("1")
                    data = saved(im)
                    self.assertEqual(data[16:20], b"XIMG")
                    self.assertEqual(planes_of(data), planes)
                    want = im.convert("RGB").tobytes()
                    self.assertEqual(ffmpeg_rgb(data, width, height), want, "as ffmpeg reads it")
                    # Two and 24 planes read back here once the core reads them;
                    # the encoder's own tests hold them to ffmpeg too.
                    if planes in (1, 4, 8):
                        self.assertEqual(gemimg.decode(data)[1], want)

    def test_options(self):
        im = picture("P", 64, 32, 1, 16)
        im = im.crop((0, 0, 64, 1)).resize((64, 32))  # every row the same
        repeats, every_row = saved(im), saved(im, line_repeats=False)
        self.assertLess(len(repeats), len(every_row))
        self.assertEqual(gemimg.decode(repeats)[1], gemimg.decode(every_row)[1])
        x, y = Image.open(io.BytesIO(saved(im, dpi=(300, 72)))).info["dpi"]
        self.assertLessEqual(abs(x - 300), 2)
        self.assertLessEqual(abs(y - 72), 2)

    def test_dpi_out_of_range(self):
        im = Image.new("1", (8, 8))
        for dpi in ((-1, 72), (72, 1 << 32), (float("inf"), 72), (72, float("nan"))):
            with self.subTest(dpi=dpi), self.assertRaises(ValueError):
                saved(im, dpi=dpi)

    def test_modes_it_cannot_write(self):
        for mode in ("RGBA", "LA", "CMYK", "I;16"):
            with self.subTest(mode):
                with self.assertRaisesRegex(OSError, "cannot write mode %s as GEM" % mode):
                    saved(Image.new(mode, (4, 4)))


class Encode(unittest.TestCase):
    def test_errors(self):
        class Full:
            def write(self, b):
                raise OSError("no space left")

        cases = [
            ("three bits a pixel", lambda: gemimg.encode(bytes(8), 8, 1, 3), gemimg.GemError, "invalid argument"),
            ("wider than 65535", lambda: gemimg.encode(bytes(65536 * 3), 65536, 1, 24), gemimg.LimitsError,
             None),
            ("too few rows", lambda: gemimg.encode(bytes(5), 8, 6, 1, [(0, 0, 0), (255, 255, 255)]), ValueError,
             None),
            ("palette too large", lambda: gemimg.encode(bytes(2), 8, 2, 1, [(0, 0, 0)] * 3), gemimg.GemError,
             "invalid argument"),
            ("write fails", lambda: gemimg.encode(bytes(8), 8, 8, 1, [(0, 0, 0)] * 2, out=Full()),
             gemimg.GemError, None),
        ]
        for name, call, exception, text in cases:
            with self.subTest(name):
                with self.assertRaises(exception) as caught:
                    call()
                if text:
                    self.assertEqual(str(caught.exception), text)
        with self.assertRaises(gemimg.GemError) as caught:
            cases[-1][1]()
        self.assertIsInstance(caught.exception.__cause__, OSError)

    def test_stride(self):
        rows = bytes([0xF0, 0xEE, 0x0F, 0xEE])  # two rows of one byte, each followed by padding
        data = gemimg.encode(rows, 8, 2, 1, [(255, 255, 255), (0, 0, 0)], stride=2)
        white, black = b"\xff" * 3, b"\x00" * 3
        self.assertEqual(gemimg.decode(data)[1], (black * 4 + white * 4) + (white * 4 + black * 4))


class Limits(unittest.TestCase):
    def test_pillows_pixel_cap_holds(self):
        data = header(width=65535, height=65535) + b"\x80\x01\xff"
        with self.assertRaises(Image.DecompressionBombError):
            Image.open(io.BytesIO(data))

    def test_pillows_cap_is_the_only_one(self):
        # Beyond the binding's default limit; Pillow's cap lifted, it opens.
        data = header(width=40000, height=40000) + b"\x80\x01\xff"
        cap = Image.MAX_IMAGE_PIXELS
        Image.MAX_IMAGE_PIXELS = None
        try:
            with Image.open(io.BytesIO(data)) as im:
                self.assertEqual(im.size, (40000, 40000))
        finally:
            Image.MAX_IMAGE_PIXELS = cap


# Runs in a fresh interpreter: loads the file (hex in argv[1]) through
# Pillow, with LOAD_TRUNCATED_IMAGES as argv[2] says, and prints how much the
# peak resident size grew.
MEASURE = """
import io, json, resource, sys, warnings
import gemimg
from PIL import Image, ImageFile
warnings.simplefilter("ignore", Image.DecompressionBombWarning)
ImageFile.LOAD_TRUNCATED_IMAGES = sys.argv[2] == "1"
peak = lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
before = peak()
try:
    Image.open(io.BytesIO(bytes.fromhex(sys.argv[1]))).load()
    outcome = "loaded"
except OSError as e:
    outcome = str(e)
print(json.dumps({"grown_kib": peak() - before, "outcome": outcome}))
"""


class Memory(unittest.TestCase):
    def test_a_header_claims_more_than_the_rows_hold(self):
        # Pictures Pillow's cap lets through (with a warning), whose files
        # hold not one row: Pillow's own image is allocated but never
        # written, and nothing else grows with the header's claim.
        cases = [
            # name, file, rows
            ("24 planes, header only", ximg(24, 10000, 10000, [], b""), 10000),
            ("one plane, 17 bytes", header(width=12000, height=12000) + b"\x01", 12000),
        ]
        for name, data, rows in cases:
            for truncated in ("0", "1"):
                with self.subTest(name, load_truncated_images=truncated):
                    run = subprocess.run([sys.executable, "-c", MEASURE, data.hex(), truncated],
                                         capture_output=True, text=True)
                    self.assertEqual(run.returncode, 0, run.stderr)
                    got = json.loads(run.stdout)
                    self.assertRegex(got["outcome"], r"^image file is truncated \(0 of %d rows\)" % rows)
                    self.assertLess(got["grown_kib"], 64 * 1024)

    def test_rows_go_straight_into_the_image(self):
        # tracemalloc sees the binding's buffers but not Pillow's image: a
        # megabyte of picture passes through a row at a time.
        rows = bytes(range(256)) * 4096
        data = gemimg.encode(rows, 1024, 1024, 8, [(i, i, i) for i in range(256)])
        with Image.open(io.BytesIO(data)) as im:
            tracemalloc.start()
            try:
                im.load()
                peak = tracemalloc.get_traced_memory()[1]
            finally:
                tracemalloc.stop()
            self.assertEqual(im.tobytes(), rows)
        self.assertLess(peak, 128 * 1024)


if __name__ == "__main__":
    unittest.main()

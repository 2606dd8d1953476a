"""Pillow plugin for GEM raster images, over the codec binding.

Importing gemimg registers it, so that PIL.Image.open("x.img") reads GEM
files: mode "1" for black-and-white one-plane files, "P" with the palette for
the other palette kinds (one-plane files with a palette among them), "RGB"
for true colour; info["dpi"] from the pixel size. A file that ends inside the
picture raises OSError, or gives the rows it held (white below them) when
ImageFile.LOAD_TRUNCATED_IMAGES is set.
"""

from PIL import Image, ImageFile, ImagePalette

from . import _codec

FORMAT = "GEM"
DECODER = "gemimg"


def _accept(prefix):
    """Whether the first bytes (Pillow hands over 16) may start a GEM file:
    all but what the codec's probe calls no GEM image. A header of a kind the
    codec does not read is claimed too, so that opening it says so."""
    return _codec.probe(prefix)[0] != _codec.EFORMAT


def _mode_of(info):
    """(mode, codec format, Pillow raw mode) for a header."""
    if info.true_colour:
        return "RGB", "rgb", "RGB"
    if info.black_and_white:
        return "1", "native", "1;I"
    bits = info.bits_per_pixel
    if bits in (1, 2, 4):
        return "P", "native", "P;%d" % bits
    if bits == 8:
        return "P", "native", "P"
    # Deeper palettes than Pillow's 256 entries: as RGB.
    return "RGB", "rgb", "RGB"


class GemImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = "GEM raster image"

    def _open(self):
        # The header only, with no limit of the codec's, so that Pillow's own
        # MAX_IMAGE_PIXELS check decides; nothing is allocated for the picture.
        try:
            with _codec.Decoder(self.fp, max_pixels=0) as decoder:
                info = decoder.info
        except _codec.NotGemError as e:
            raise SyntaxError("not a GEM raster image") from e
        mode, fmt, rawmode = _mode_of(info)
        if isinstance(getattr(type(self), "mode", None), property):
            self._mode = mode  # Pillow 10.1 and later
        else:
            self.mode = mode
        self._size = (info.width, info.height)
        if mode == "P":
            self.palette = ImagePalette.raw("RGB", bytes(c for entry in info.palette for c in entry))
        self.info["dpi"] = info.dpi
        self.info["gem_kind"] = info.kind
        self.info["gem_planes"] = info.planes
        self.tile = [(DECODER, (0, 0) + self._size, 0, (fmt, rawmode))]


class GemDecoder(ImageFile.PyDecoder):
    """Decodes row by row straight into the image Pillow allocated."""

    _pulls_fd = True

    def decode(self, buffer):
        fmt, rawmode = self.args
        # Pillow's raw decoder unpacks each row into the image where it goes.
        unpack = Image._getdecoder(self.mode, "raw", rawmode)
        unpack.setimage(self.im, self.state.extents())

        def put(row):
            if unpack.decode(row)[1] != 0:
                raise ValueError("cannot decode image data")

        with _codec.Decoder(self.fd, max_pixels=0) as decoder:
            result, rows, white, height = decoder._decode_rows(fmt, put)
            if result < 0 and rows and ImageFile.LOAD_TRUNCATED_IMAGES:
                for _ in range(height - rows):
                    put(white)
            elif result < 0:
                try:
                    decoder._check(result, rows)
                except _codec.TruncatedError as e:
                    raise OSError("image file is truncated (%d of %d rows): %s" % (rows, height, e)) from e
        return -1, 0


def _depth(colours):
    """The fewest planes that hold so many palette entries."""
    return next(bits for bits in (1, 2, 4, 8) if colours <= 1 << bits)


def _palette_image(im):
    """(image in mode P, its palette as (r, g, b) entries) where im keeps
    its exact colours in 256 entries; None otherwise."""
    if im.mode == "P":
        flat = im.getpalette() or []
        return im, [tuple(flat[i:i + 3]) for i in range(0, len(flat) - 2, 3)]
    if im.mode == "L":
        p = Image.frombytes("P", im.size, im.tobytes())
        return p, [(i, i, i) for i in range(256)]
    colours = im.getcolors(256)
    if colours is None:
        return None
    adaptive = getattr(Image, "Palette", Image).ADAPTIVE
    p = im.convert("P", palette=adaptive, colors=len(colours))
    if p.convert("RGB").tobytes() != im.tobytes():
        return None
    flat = p.getpalette()
    return p, [tuple(flat[i:i + 3]) for i in range(0, len(flat) - 2, 3)]


def _save(im, fp, filename):
    """Writes through the codec's encoder: palette pictures as XIMG with the
    fewest planes their indexes need, black and white as one plane, other
    RGB as 24 planes; info or the dpi option gives the resolution."""
    dpi = im.encoderinfo.get("dpi", im.info.get("dpi", (0, 0)))
    try:
        dpi = (int(round(dpi[0])), int(round(dpi[1])))
    except OverflowError:
        raise ValueError("gemimg: dpi %r is out of range" % (dpi,)) from None
    line_repeats = im.encoderinfo.get("line_repeats", True)
    width, height = im.size
    if im.mode == "1":
        rows, bits, palette = im.tobytes("raw", "1;I"), 1, [(255, 255, 255), (0, 0, 0)]
    elif im.mode in ("P", "L", "RGB"):
        found = _palette_image(im)
        if found is None:
            rows, bits, palette = im.tobytes(), 24, []
        else:
            p, palette = found
            used = p.getextrema()[1] + 1 if width and height else 1
            bits = _depth(used)
            rows = p.tobytes("raw", "P" if bits == 8 else "P;%d" % bits)
            palette = (palette + [(0, 0, 0)] * 256)[:1 << bits]
    else:
        raise OSError("cannot write mode %s as GEM" % im.mode)
    _codec.encode(rows, width, height, bits, palette, dpi=dpi, line_repeats=line_repeats, out=fp)


def register():
    Image.register_open(FORMAT, GemImageFile, _accept)
    Image.register_decoder(DECODER, GemDecoder)
    if _codec.can_encode():
        Image.register_save(FORMAT, _save)
    Image.register_extension(FORMAT, ".img")
    Image.register_mime(FORMAT, "image/x-gem")

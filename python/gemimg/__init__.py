"""GEM raster images (.img) in Python, over the gemimg codec library.

    import gemimg
    with gemimg.open("picture.img") as d:
        print(d.info.width, d.info.height, d.info.kind)
        rgb = d.decode("rgb")
    gemimg.encode(rgb, width, height, 24)   # a GEM file's bytes

The library is libgemimg.so.0: the file GEMIMG_LIBRARY names, else the one
installed beside this package, else the dynamic loader's. Importing the
package also registers the Pillow plugin where Pillow is present, so that
PIL.Image.open reads GEM files.
"""

from ._codec import (DEFAULT_MAX_PIXELS, Decoder, GemError, Info, LimitsError, NotGemError, TruncatedError,
                     UnsupportedError, can_encode, decode, encode, info, library_version, open)

__version__ = "0.2.0"

try:
    import PIL.Image  # noqa: F401
except ImportError:
    pass
else:
    from . import pillow as _pillow
    _pillow.register()

__all__ = ["DEFAULT_MAX_PIXELS", "Decoder", "Info", "GemError", "NotGemError", "UnsupportedError", "TruncatedError",
           "LimitsError", "open", "info", "decode", "encode", "can_encode", "library_version"]

"""A PEP 517 build backend for the gemimg package, in the standard library
alone, so that pip installs it without fetching a build tool. A wheel
carries the codec library, libgemimg.so.0, compiled from the project's
sources with the system's C++ compiler ($CXX, else c++); the package loads
it when GEMIMG_LIBRARY names no other."""

import base64
import concurrent.futures
import hashlib
import io
import os
import re
import shutil
import subprocess
import sysconfig
import tarfile
import tempfile
import zipfile

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_PACKAGE = "gemimg"


def _project():
    """name, version, description, requires-python and license of pyproject.toml."""
    with open(os.path.join(_ROOT, "pyproject.toml"), "rb") as f:
        text = f.read().decode("utf-8")
    try:
        import tomllib
        project = tomllib.loads(text)["project"]
    except ImportError:  # before Python 3.11: the simple keys of [project]
        section = re.search(r"^\[project\]\n(.*?)(?=^\[|\Z)", text, re.M | re.S).group(1)
        project = dict(re.findall(r'^([\w-]+) = "([^"]*)"', section, re.M))
        licence = re.search(r'^license = \{text = "([^"]*)"\}', section, re.M)
        project["license"] = {"text": licence.group(1)} if licence else {}
    return project


def _metadata(project):
    lines = ["Metadata-Version: 2.1", "Name: " + project["name"], "Version: " + project["version"],
             "Summary: " + project.get("description", "")]
    if "requires-python" in project:
        lines.append("Requires-Python: " + project["requires-python"])
    if project.get("license", {}).get("text"):
        lines.append("License: " + project["license"]["text"])
    lines.append("Provides-Extra: pillow")
    lines.append('Requires-Dist: Pillow; extra == "pillow"')
    readme = os.path.join(_ROOT, "README.md")
    body = ""
    if os.path.exists(readme):
        lines.append("Description-Content-Type: text/markdown")
        with open(readme, encoding="utf-8") as f:
            body = f.read()
    return "\n".join(lines) + "\n\n" + body


def _sources():
    """The package's files, as (path in the archive, path on disk)."""
    out = []
    for folder, dirs, files in os.walk(os.path.join(_ROOT, _PACKAGE)):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in sorted(files):
            if name.endswith(".py") and name != "_installed.py":
                path = os.path.join(folder, name)
                out.append((os.path.relpath(path, _ROOT).replace(os.sep, "/"), path))
    return out


# Where an sdist carries the codec's sources.
_SDIST_CODEC = "_codec"
_LIBRARY = "libgemimg.so.0"


def _codec_root():
    """The folder holding the codec's sources: the project around this
    package, or the copy an sdist carries."""
    for root in (os.path.dirname(_ROOT), os.path.join(_ROOT, _SDIST_CODEC)):
        if os.path.isfile(os.path.join(root, "codec", "exports.map")):
            return root
    raise RuntimeError("gemimg: the codec's sources (codec/, img/, include/) are not beside the package")


def _codec_sources(root):
    """The sources of libgemimg as the project's CMakeLists.txt lists them:
    the core's (gemimg_core) and the library's own (gemimg_codec)."""
    with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as f:
        text = f.read()
    sources = []
    for target in ("gemimg_core STATIC", "gemimg_codec SHARED"):
        found = re.search(r"add_library\(%s\s+([^)]*)\)" % re.escape(target), text)
        if not found:
            raise RuntimeError("gemimg: CMakeLists.txt has no add_library(%s ...)" % target)
        sources += found.group(1).split()
    return sources


def _compiler():
    named = os.environ.get("CXX")
    found = shutil.which(named) if named else (shutil.which("c++") or shutil.which("g++") or shutil.which("clang++"))
    if not found:
        raise RuntimeError("gemimg: building the package compiles the codec library, which needs a C++20 "
                           "compiler (apt-get install g++, or set CXX)")
    return found


def _build_library(out_dir):
    """Compiles libgemimg.so.0 into out_dir; returns its path."""
    root = _codec_root()
    cxx = _compiler()
    flags = ["-std=c++20", "-O2", "-fPIC", "-pthread", "-fvisibility=hidden", "-fvisibility-inlines-hidden",
             "-I" + root, "-I" + os.path.join(root, "include")] + os.environ.get("CXXFLAGS", "").split()
    sources = _codec_sources(root)
    objects = [os.path.join(out_dir, "%d.o" % i) for i in range(len(sources))]

    def compile_one(pair):
        source, obj = pair
        return subprocess.run([cxx] + flags + ["-c", os.path.join(root, source), "-o", obj],
                              capture_output=True, text=True)

    with concurrent.futures.ThreadPoolExecutor(max_workers=min(6, os.cpu_count() or 1)) as pool:
        for source, done in zip(sources, pool.map(compile_one, zip(sources, objects))):
            if done.returncode != 0:
                raise RuntimeError("gemimg: compiling %s failed:\n%s" % (source, done.stderr))
    library = os.path.join(out_dir, _LIBRARY)
    link = subprocess.run([cxx, "-shared", "-pthread", "-o", library] + objects +
                          ["-Wl,-soname," + _LIBRARY, "-Wl,--no-undefined", "-Wl,--as-needed",
                           "-Wl,--version-script=" + os.path.join(root, "codec", "exports.map")] +
                          os.environ.get("LDFLAGS", "").split(), capture_output=True, text=True)
    if link.returncode != 0:
        raise RuntimeError("gemimg: linking %s failed:\n%s" % (_LIBRARY, link.stderr))
    return library


def _platform_tag():
    return re.sub(r"[^A-Za-z0-9]", "_", sysconfig.get_platform())


def _dist_info(project):
    return "%s-%s.dist-info" % (project["name"], project["version"])


def _write_wheel(wheel_directory, project, entries, platform=None):
    """A wheel of entries [(archive path, bytes)] with its dist-info: py3-none-any,
    or py3-none-<platform> for one that carries a compiled library."""
    dist_info = _dist_info(project)
    tag = "py3-none-" + (platform or "any")
    wheel = "Wheel-Version: 1.0\nGenerator: gemimg_build\nRoot-Is-Purelib: %s\nTag: %s\n" % (
        "false" if platform else "true", tag)
    files = list(entries) + [
        (dist_info + "/METADATA", _metadata(project).encode("utf-8")),
        (dist_info + "/WHEEL", wheel.encode()),
        (dist_info + "/top_level.txt", (_PACKAGE + "\n").encode()),
    ]
    record = []
    for name, data in files:
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append("%s,sha256=%s,%d" % (name, digest, len(data)))
    record.append(dist_info + "/RECORD,,")
    files.append((dist_info + "/RECORD", ("\n".join(record) + "\n").encode()))

    filename = "%s-%s-%s.whl" % (project["name"], project["version"], tag)
    with zipfile.ZipFile(os.path.join(wheel_directory, filename), "w", zipfile.ZIP_DEFLATED) as whl:
        for name, data in files:
            info = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0))
            info.external_attr = (0o755 if name.endswith(".so.0") else 0o644) << 16
            whl.writestr(info, data, zipfile.ZIP_DEFLATED)
    return filename


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    entries = [(name, _read(path)) for name, path in _sources()]
    with tempfile.TemporaryDirectory() as tmp:
        entries.append((_PACKAGE + "/" + _LIBRARY, _read(_build_library(tmp))))
    return _write_wheel(wheel_directory, _project(), entries, _platform_tag())


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # A .pth file that puts the source folder on sys.path.
    return _write_wheel(wheel_directory, _project(), [("_gemimg_editable.pth", (_ROOT + "\n").encode())])


def build_sdist(sdist_directory, config_settings=None):
    project = _project()
    base = "%s-%s" % (project["name"], project["version"])
    filename = base + ".tar.gz"
    members = [("pyproject.toml", os.path.join(_ROOT, "pyproject.toml")),
               ("README.md", os.path.join(_ROOT, "README.md")),
               ("_build/gemimg_build.py", os.path.abspath(__file__))] + _sources()
    # The codec's sources, which a wheel built from the sdist compiles.
    root = _codec_root()
    codec = ["CMakeLists.txt", "codec/exports.map", "include/gemimg/codec.h"] + _codec_sources(root)
    for top in ("img", "codec"):
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            codec += [os.path.relpath(os.path.join(folder, f), root) for f in sorted(files) if f.endswith(".h")]
    members += [(_SDIST_CODEC + "/" + name.replace(os.sep, "/"), os.path.join(root, name)) for name in codec]
    with tarfile.open(os.path.join(sdist_directory, filename), "w:gz") as tar:
        pkg_info = _metadata(project).encode("utf-8")
        info = tarfile.TarInfo(base + "/PKG-INFO")
        info.size = len(pkg_info)
        tar.addfile(info, io.BytesIO(pkg_info))
        for name, path in members:
            tar.add(path, arcname=base + "/" + name, recursive=False)
    return filename

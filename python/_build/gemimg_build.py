"""A PEP 517 build backend for the gemimg package, in the standard library
alone: the package is pure Python, and pip installs it without fetching a
build tool."""

import base64
import hashlib
import io
import os
import re
import tarfile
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


def _dist_info(project):
    return "%s-%s.dist-info" % (project["name"], project["version"])


def _write_wheel(wheel_directory, project, entries):
    """A py3-none-any wheel of entries [(archive path, bytes)] with its dist-info."""
    dist_info = _dist_info(project)
    files = list(entries) + [
        (dist_info + "/METADATA", _metadata(project).encode("utf-8")),
        (dist_info + "/WHEEL", b"Wheel-Version: 1.0\nGenerator: gemimg_build\nRoot-Is-Purelib: true\n"
                               b"Tag: py3-none-any\n"),
        (dist_info + "/top_level.txt", (_PACKAGE + "\n").encode()),
    ]
    record = []
    for name, data in files:
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append("%s,sha256=%s,%d" % (name, digest, len(data)))
    record.append(dist_info + "/RECORD,,")
    files.append((dist_info + "/RECORD", ("\n".join(record) + "\n").encode()))

    filename = "%s-%s-py3-none-any.whl" % (project["name"], project["version"])
    with zipfile.ZipFile(os.path.join(wheel_directory, filename), "w", zipfile.ZIP_DEFLATED) as whl:
        for name, data in files:
            info = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0))
            info.external_attr = 0o644 << 16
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
    return _write_wheel(wheel_directory, _project(), [(name, _read(path)) for name, path in _sources()])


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
    with tarfile.open(os.path.join(sdist_directory, filename), "w:gz") as tar:
        pkg_info = _metadata(project).encode("utf-8")
        info = tarfile.TarInfo(base + "/PKG-INFO")
        info.size = len(pkg_info)
        tar.addfile(info, io.BytesIO(pkg_info))
        for name, path in members:
            tar.add(path, arcname=base + "/" + name, recursive=False)
    return filename

"""Installing: pip install ./python offline into a virtual environment, and
cmake --install into a prefix, where the package finds the library it was
installed with and the loader, MIME entry and thumbnailer sit where the
desktop looks."""

import glob
import os
import pathlib
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile

from samples import main_samples, sha256

SOURCE = pathlib.Path(os.environ["GEMIMG_PYTHON_SOURCE"])
BUILD = pathlib.Path(os.environ["GEMIMG_BUILD_DIR"])
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
SAMPLE = next(s for s in main_samples() if s.name == "hypview__doc_de_images_hcp.img")

# Opens the sample through the package and Pillow; prints where both came from.
CHECK = """
import hashlib, sys, gemimg, PIL.Image
im = PIL.Image.open(sys.argv[1])
print(gemimg.__file__)
print(gemimg._codec._lib._name)
print(hashlib.sha256(im.convert("RGB").tobytes()).hexdigest())
"""


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, **kw)


def tree(path):
    return sorted(str(p.relative_to(path)) for p in path.rglob("*"))


class Pip(unittest.TestCase):
    def test_installs_offline_and_leaves_the_source_alone(self):
        before = tree(SOURCE)
        with tempfile.TemporaryDirectory() as tmp:
            venv = pathlib.Path(tmp) / "venv"
            made = run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)])
            self.assertEqual(made.returncode, 0, made.stderr)
            python = str(venv / "bin" / "python")
            pip = run([python, "-m", "pip", "install", "--no-index", "--no-cache-dir", str(SOURCE)],
                      env=dict(os.environ, PIP_NO_INPUT="1"))
            self.assertEqual(pip.returncode, 0, pip.stdout + pip.stderr)

            # From another folder, so that the source folder is not what is imported.
            env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
            check = run([python, "-c", CHECK, str(SAMPLE.path)], env=env, cwd=tmp)
            self.assertEqual(check.returncode, 0, check.stderr)
            where, library, picture = check.stdout.split()
            self.assertTrue(where.startswith(str(venv)), where)
            self.assertEqual(library, os.environ["GEMIMG_LIBRARY"])
            self.assertEqual(picture, SAMPLE.sha)
        self.assertEqual(tree(SOURCE), before)


# The same through the package alone, for interpreters without Pillow.
CHECK_PLAIN = """
import hashlib, sys, gemimg
with gemimg.open(sys.argv[1]) as d:
    rgb = d.decode("rgb")
print(gemimg.__file__)
print(gemimg._codec._lib._name)
print(hashlib.sha256(rgb).hexdigest())
"""


def interpreters():
    """Debian's python3 and the first python3 on PATH (pyenv's, say), once each."""
    found = {}
    for python in ("/usr/bin/python3", shutil.which("python3")):
        if python and os.path.exists(python):
            real = run([python, "-c", "import sys; print(sys.executable)"]).stdout.strip()
            found.setdefault(os.path.realpath(real), python)
    return list(found.values())


class PipBuiltLibrary(unittest.TestCase):
    """pip install ./python compiles the codec into the package: with no
    GEMIMG_LIBRARY, the package loads its own copy."""

    def test_every_python_installs_a_package_that_works_alone(self):
        pythons = interpreters()
        self.assertIn("/usr/bin/python3", pythons)
        env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "GEMIMG_LIBRARY")}
        for python in pythons:
            with self.subTest(python=python), tempfile.TemporaryDirectory() as tmp:
                venv = pathlib.Path(tmp) / "venv"
                # Debian's python3 sees Debian's Pillow; another python3 need not have any.
                debian = python == "/usr/bin/python3"
                made = run([python, "-m", "venv"] + (["--system-site-packages"] if debian else []) + [str(venv)])
                self.assertEqual(made.returncode, 0, made.stderr)
                pip = run([str(venv / "bin" / "python"), "-m", "pip", "install", "--no-index", "--no-cache-dir",
                           str(SOURCE)], env=dict(env, PIP_NO_INPUT="1"), cwd=tmp)
                self.assertEqual(pip.returncode, 0, pip.stdout + pip.stderr)
                bundled = glob.glob(str(venv / "lib" / "python3*" / "site-packages" / "gemimg" / "libgemimg.so.0"))
                self.assertEqual(len(bundled), 1, "the wheel carries no libgemimg.so.0")
                check = run([str(venv / "bin" / "python"), "-c", CHECK if debian else CHECK_PLAIN,
                             str(SAMPLE.path)], env=env, cwd=tmp)
                self.assertEqual(check.returncode, 0, check.stderr)
                where, library, picture = check.stdout.split()
                self.assertTrue(where.startswith(str(venv)), where)
                self.assertEqual(os.path.realpath(library), os.path.realpath(bundled[0]))
                self.assertEqual(picture, SAMPLE.sha)
                # GEMIMG_LIBRARY still wins over the copy.
                override = run([str(venv / "bin" / "python"), "-c", CHECK_PLAIN, str(SAMPLE.path)],
                               env=dict(env, GEMIMG_LIBRARY=os.environ["GEMIMG_LIBRARY"]), cwd=tmp)
                self.assertEqual(override.returncode, 0, override.stderr)
                self.assertEqual(override.stdout.split()[1], os.environ["GEMIMG_LIBRARY"])

    def test_sdist_carries_the_codec_sources(self):
        sys.path.insert(0, str(SOURCE / "_build"))
        try:
            import gemimg_build
        finally:
            sys.path.pop(0)
        with tempfile.TemporaryDirectory() as tmp:
            name = gemimg_build.build_sdist(tmp)
            with tarfile.open(os.path.join(tmp, name)) as tar:
                names = set(tar.getnames())
                tar.extractall(tmp, **({"filter": "data"} if hasattr(tarfile, "data_filter") else {}))
            base = name[:-len(".tar.gz")]
            for source in gemimg_build._codec_sources(str(SOURCE.parent)):
                self.assertIn(base + "/_codec/" + source, names)
            # A wheel builds from the unpacked sdist alone.
            wheel_dir = os.path.join(tmp, "wheel")
            os.mkdir(wheel_dir)
            built = run([sys.executable, "-c", "import sys; sys.path.insert(0, '_build'); import gemimg_build; "
                         "print(gemimg_build.build_wheel(sys.argv[1]))", wheel_dir], cwd=os.path.join(tmp, base))
            self.assertEqual(built.returncode, 0, built.stderr)
            with zipfile.ZipFile(os.path.join(wheel_dir, built.stdout.strip())) as whl:
                self.assertIn("gemimg/libgemimg.so.0", whl.namelist())


class CMakeInstall(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.prefix = pathlib.Path(cls.tmp.name) / "prefix"
        cls.install = run([CMAKE, "--install", str(BUILD), "--prefix", str(cls.prefix)])

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        self.assertEqual(self.install.returncode, 0, self.install.stdout + self.install.stderr)

    def find(self, pattern):
        found = glob.glob(str(self.prefix / pattern))
        self.assertEqual(len(found), 1, pattern)
        return pathlib.Path(found[0])

    def test_package_uses_the_library_installed_with_it(self):
        packages = self.prefix / "lib" / "python3" / "dist-packages"
        installed = (packages / "gemimg" / "_installed.py").read_text()
        library = self.find("lib*/libgemimg.so.0")
        self.assertIn('LIBRARY = "%s"' % library, installed)
        env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "GEMIMG_LIBRARY")}
        env["PYTHONPATH"] = str(packages)
        check = run([sys.executable, "-c", CHECK, str(SAMPLE.path)], env=env, cwd=self.tmp.name)
        self.assertEqual(check.returncode, 0, check.stderr)
        where, loaded, picture = check.stdout.split()
        self.assertTrue(where.startswith(str(packages)), where)
        self.assertEqual(loaded, str(library))
        self.assertEqual(picture, SAMPLE.sha)

    def test_desktop_files_where_the_desktop_looks(self):
        loader = self.find("lib*/gdk-pixbuf-2.0/2.10.0/loaders/libpixbufloader-gemimg.so")
        self.find("share/mime/packages/gemimg.xml")
        self.find("share/thumbnailers/gemimg.thumbnailer")
        # The loader finds the library of its own prefix.
        ldd = run(["ldd", str(loader)])
        line = next(l for l in ldd.stdout.splitlines() if "libgemimg.so.0" in l)
        self.assertIn(str(self.find("lib*/libgemimg.so.0").resolve().parent), line)
        query = run(["pkg-config", "--variable=gdk_pixbuf_query_loaders", "gdk-pixbuf-2.0"]).stdout.strip()
        listed = run([query, str(loader)])
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertIn('"image/x-gem"', listed.stdout)


if __name__ == "__main__":
    unittest.main()

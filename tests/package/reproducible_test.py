"""Two builds of the same commit, in different folders and at different
times, give byte-identical programs and packages, as the distribution checks
for every package it ships.

Each build is a fresh clone of the commit (uncommitted changes are not in
it), configured with the presets named in NIVOR_PRESETS (release and
windows, or one of the other architectures') without tests, built, and
packed by cpack.

Environment: NIVOR_SOURCE_DIR, the checkout whose commit is built;
NIVOR_PRESETS, the presets, separated by blanks (default: release windows).
"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from nivor_testing import run_unittests, skip_program  # noqa: E402

SOURCE_DIR = os.environ.get("NIVOR_SOURCE_DIR", "")
VERSION = os.environ.get("NIVOR_VERSION", "")
PRESETS = os.environ.get("NIVOR_PRESETS", "release windows").split()


def products(preset):
    """What a build with the preset leaves, relative to its clone: the
    program and its package (named by its architecture)."""
    if preset == "windows":
        return ["build/windows/NIVOR.EXE", "build/windows/packages/nivor-%s-win32.zip" % VERSION]
    if preset == "release":
        architecture = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                                      check=True).stdout.strip()
    else:
        architecture = preset
    return ["build/%s/nivor" % preset, "build/%s/packages/nivor_%s_%s.deb" % (preset, VERSION, architecture)]


# Far apart on purpose: paths of other lengths, and a pause that outlasts
# the zip format's two-second clock.
FOLDERS = ("a", os.path.join("second-build", "somewhere", "else"))
PAUSE_S = 3


def run(command, cwd):
    environment = {key: value for key, value in os.environ.items() if key != "SOURCE_DATE_EPOCH"}
    done = subprocess.run(command, cwd=cwd, env=environment, capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError("%s failed in %s:\n%s%s" % (" ".join(command), cwd, done.stdout, done.stderr))


def build(clone):
    # The checkout may belong to another user than the one testing.
    run(["git", "-c", "safe.directory=*", "clone", "--quiet", "--no-hardlinks", SOURCE_DIR, clone],
        os.path.dirname(clone))
    for preset in PRESETS:
        run(["cmake", "--preset", preset, "-DNIVOR_BUILD_TESTS=OFF"], clone)
        run(["cmake", "--build", "--preset", preset], clone)
        run(["cpack", "-B", "packages"], os.path.join(clone, "build", preset))


def digest(path):
    with open(path, "rb") as product:
        return hashlib.sha256(product.read()).hexdigest()


def first_difference(one, other):
    with open(one, "rb") as first, open(other, "rb") as second:
        a, b = first.read(), second.read()
    at = next((index for index, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
    return "%d and %d bytes, first difference at offset %d" % (len(a), len(b), at)


class ReproducibleBuild(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="reproducible-")
        cls.clones = []
        for number, folder in enumerate(FOLDERS):
            if number > 0:
                time.sleep(PAUSE_S)
            clone = os.path.join(cls.scratch, folder, "nivor")
            os.makedirs(os.path.dirname(clone))
            build(clone)
            cls.clones.append(clone)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def test_programs_and_packages_are_byte_identical(self):
        for preset in PRESETS:
            for product in products(preset):
                with self.subTest(product=product):
                    first, second = (os.path.join(clone, product) for clone in self.clones)
                    if digest(first) != digest(second):
                        self.fail("%s differs between the builds: %s" % (product, first_difference(first, second)))


def main():
    if not os.path.isdir(os.path.join(SOURCE_DIR, ".git")):
        skip_program("%s is no git checkout, so there is no commit to build twice" % SOURCE_DIR)
    compilers = ["i686-w64-mingw32-g++-posix"] if "windows" in PRESETS else []
    missing = [tool for tool in ["git", "dpkg-deb"] + compilers if shutil.which(tool) is None]
    if missing:
        skip_program("missing " + ", ".join(missing))
    run_unittests()


if __name__ == "__main__":
    main()

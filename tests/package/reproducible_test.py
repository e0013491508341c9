"""Two builds of the same commit, in different folders and at different
times, give byte-identical programs and packages, as the distribution checks
for every package it ships.

One build is the checkout's own, of the presets named in NIVOR_PRESETS (the
one whose tests run this), packed by cpack now. The other is a fresh clone
of the commit in a folder far from it, configured with the same presets
without tests, built, and packed a few seconds later. Where the checkout has
changes the commit lacks, its builds are not the commit's: two fresh clones
are built instead.

Environment: NIVOR_SOURCE_DIR, the checkout whose commit is built (its
builds in build/PRESET, as the presets place them); NIVOR_PRESETS, the
presets, separated by blanks (default: release).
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
PRESETS = os.environ.get("NIVOR_PRESETS", "release").split()


def products(preset):
    """What a build with the preset leaves: its program, in its build
    folder, and the name of its package (named by its architecture)."""
    if preset == "windows":
        return "NIVOR.EXE", "nivor-%s-win32.zip" % VERSION
    if preset == "release":
        architecture = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                                      check=True).stdout.strip()
    else:
        architecture = preset
    return "nivor", "nivor_%s_%s.deb" % (VERSION, architecture)


# Far apart on purpose: paths of other lengths, and a pause that outlasts
# the zip format's two-second clock.
FOLDERS = ("a", os.path.join("second-build", "somewhere", "else"))
PAUSE_S = 3


def run(command, cwd):
    environment = {key: value for key, value in os.environ.items() if key != "SOURCE_DATE_EPOCH"}
    done = subprocess.run(command, cwd=cwd, env=environment, capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError("%s failed in %s:\n%s%s" % (" ".join(command), cwd, done.stdout, done.stderr))
    return done.stdout


def packed(checkout, packages):
    """Packs each preset's build in `checkout` into packages/PRESET; returns
    {product: path} of the programs and packages."""
    found = {}
    for preset in PRESETS:
        build_dir = os.path.join(checkout, "build", preset)
        run(["cpack", "-B", os.path.join(packages, preset)], build_dir)
        program, package = products(preset)
        found["%s/%s" % (preset, program)] = os.path.join(build_dir, program)
        found[package] = os.path.join(packages, preset, package)
    return found


def built_clone(clone):
    """A fresh clone of the commit, each preset configured without tests,
    built and packed (see packed)."""
    # The checkout may belong to another user than the one testing.
    run(["git", "-c", "safe.directory=*", "clone", "--quiet", "--no-hardlinks", SOURCE_DIR, clone],
        os.path.dirname(clone))
    for preset in PRESETS:
        run(["cmake", "--preset", preset, "-DNIVOR_BUILD_TESTS=OFF"], clone)
        run(["cmake", "--build", "--preset", preset], clone)
    return packed(clone, os.path.join(clone, "packages"))


def checkout_is_the_commit():
    """Whether the checkout's builds are the commit's: no tracked file
    changed, and a build of every preset there."""
    changed = run(["git", "-c", "safe.directory=*", "status", "--porcelain", "--untracked-files=no"], SOURCE_DIR)
    return changed == "" and all(os.path.isfile(os.path.join(SOURCE_DIR, "build", preset, "CPackConfig.cmake"))
                                 for preset in PRESETS)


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
        cls.builds = []
        if checkout_is_the_commit():
            print("the checkout's build, against a clone's")
            cls.builds.append(packed(SOURCE_DIR, os.path.join(cls.scratch, "packages-of-the-checkout")))
            folders = FOLDERS[1:]
        else:
            print("the checkout has changes its commit lacks: two clones of the commit, against each other")
            folders = FOLDERS
        for folder in folders:
            if cls.builds:
                time.sleep(PAUSE_S)
            clone = os.path.join(cls.scratch, folder, "nivor")
            os.makedirs(os.path.dirname(clone))
            cls.builds.append(built_clone(clone))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def test_programs_and_packages_are_byte_identical(self):
        first, second = self.builds
        self.assertEqual(sorted(first), sorted(second))
        for product in first:
            with self.subTest(product=product):
                if digest(first[product]) != digest(second[product]):
                    self.fail("%s differs between the builds: %s"
                              % (product, first_difference(first[product], second[product])))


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

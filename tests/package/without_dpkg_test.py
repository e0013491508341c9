"""A build from source needs no Debian: the README's build commands,
`cmake --preset program && cmake --build --preset program` (what `make
build` runs), configure and build a clone of the commit where dpkg's programs (dpkg, dpkg-query,
dpkg-buildflags, dpkg-deb, ...) do not exist. What only the Debian package
needs is asked of them when the package is made.

They are made absent, not merely left off PATH (CMake also looks in
/usr/bin by itself): inside a mount namespace of the test's own, an overlay
over /usr/bin hides them.

Environment: NIVOR_SOURCE_DIR, the checkout whose commit is built.
"""
import glob
import os
import shutil
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from nivor_testing import enter_test_namespaces, run_unittests, skip_program  # noqa: E402

SOURCE_DIR = os.environ.get("NIVOR_SOURCE_DIR", "")
INSIDE_MARK = "NIVOR_WITHOUT_DPKG_INSIDE"
PROGRAMS = "/usr/bin"
# The namespaces' scratch folder, set by main().
SCRATCH = ""


def hide_dpkg(scratch: str) -> list:
    """Overlays PROGRAMS with a layer that deletes every dpkg program;
    returns their names."""
    hidden = sorted(os.path.basename(path) for path in glob.glob(os.path.join(PROGRAMS, "dpkg*")))
    upper, work = os.path.join(scratch, "upper"), os.path.join(scratch, "work")
    os.mkdir(upper)
    os.mkdir(work)
    for name in hidden:
        # A character device 0/0 is overlayfs's mark of a deleted file.
        os.mknod(os.path.join(upper, name), 0o600 | 0o020000, os.makedev(0, 0))
    subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                    "lowerdir=%s,upperdir=%s,workdir=%s" % (PROGRAMS, upper, work), PROGRAMS], check=True)
    return hidden


def run(command, cwd):
    done = subprocess.run(command, cwd=cwd, capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError("%s failed:\n%s%s" % (" ".join(command), done.stdout[-3000:], done.stderr[-3000:]))
    return done


class BuildWithoutDpkg(unittest.TestCase):
    def test_program_preset_configures_and_builds(self):
        hidden = hide_dpkg(SCRATCH)
        for name in ("dpkg", "dpkg-query", "dpkg-buildflags", "dpkg-deb"):
            self.assertIn(name, hidden)
            self.assertIsNone(shutil.which(name))
            self.assertFalse(os.path.exists(os.path.join(PROGRAMS, name)))
        clone = os.path.join(SCRATCH, "nivor")
        run(["git", "-c", "safe.directory=*", "clone", "--quiet", "--no-hardlinks", SOURCE_DIR, clone], SCRATCH)
        run(["cmake", "--preset", "program"], clone)
        run(["cmake", "--build", "--preset", "program"], clone)
        program = os.path.join(clone, "build", "program", "nivor")
        self.assertTrue(os.access(program, os.X_OK))
        # Built without dpkg-buildflags, it carries the same hardening.
        symbols = run(["readelf", "--dyn-syms", "--wide", program], clone).stdout
        self.assertIn("__stack_chk_fail", symbols)
        self.assertRegex(symbols, r"__\w+_chk\b(?<!__stack_chk)")


def main():
    global SCRATCH
    if not os.path.isdir(os.path.join(SOURCE_DIR, ".git")):
        skip_program("%s is no git checkout, so there is no commit to build" % SOURCE_DIR)
    SCRATCH = enter_test_namespaces(INSIDE_MARK, "a mount namespace whose /usr/bin lacks dpkg")
    run_unittests()


if __name__ == "__main__":
    main()

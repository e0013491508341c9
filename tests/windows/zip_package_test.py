"""The zip of the Windows program: what it holds, and that the NIVOR.EXE in it
still carries its version record and icon once stripped for shipping."""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from nivor_testing import run_unittests  # noqa: E402

BUILD_DIR = os.environ.get("NIVOR_BUILD_DIR", "")
VERSION = os.environ.get("NIVOR_VERSION", "")
LINK_MAP = os.environ.get("NIVOR_LINK_MAP", "")
VERSION_TEST = os.environ.get("NIVOR_VERSION_TEST", "")
WINE = shlex.split(os.environ.get("NIVOR_WINE", "wine"))


class ZipPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="zip-test-", dir=BUILD_DIR)
        subprocess.run(["cpack", "-G", "ZIP", "-B", cls.scratch, "--config",
                        os.path.join(BUILD_DIR, "CPackConfig.cmake")], check=True, capture_output=True)
        archives = [name for name in os.listdir(cls.scratch) if name.endswith(".zip")]
        assert archives == ["nivor-%s-win32.zip" % VERSION], archives
        cls.archive = os.path.join(cls.scratch, archives[0])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def test_holds_the_program_its_readme_and_notices_at_the_top(self):
        with zipfile.ZipFile(self.archive) as archive:
            self.assertEqual(sorted(archive.namelist()), ["NIVOR.EXE", "NOTICES.txt", "README.md"])
            self.assertEqual(archive.read("NIVOR.EXE")[:2], b"MZ")

    def test_shipped_program_keeps_its_version_record_and_icon(self):
        unpacked = os.path.join(self.scratch, "unpacked")
        with zipfile.ZipFile(self.archive) as archive:
            archive.extractall(unpacked)
        checked = subprocess.run(WINE + [VERSION_TEST], cwd=unpacked, capture_output=True, timeout=120)
        self.assertEqual(checked.returncode, 0, checked.stdout.decode(errors="replace"))

    def test_notices_cover_everything_linked_in(self):
        """Every archive member and object the linker put into NIVOR.EXE (its
        map says which) is NIVOR's own or has its notice in NOTICES.txt: a
        library the link starts to pull in fails this until its notice is
        added."""
        with zipfile.ZipFile(self.archive) as archive:
            notices = archive.read("NOTICES.txt").decode("ascii")
        self.assertNotIn("\n", notices.replace("\r\n", ""), "Windows' line ends throughout")
        self.assertTrue(notices.startswith("NIVOR.EXE %s: " % VERSION))
        flat = " ".join(notices.split())
        linked = linked_in(LINK_MAP)
        self.assertIn("libstdc++.a(", " ".join(linked))
        for item in linked:
            with self.subTest(linked=item):
                if OWN_CODE.search(item):
                    continue
                needed = [text for pattern, text in NOTICE_OF if pattern.search(item)]
                self.assertTrue(needed, "linked in without a notice")
                for text in needed:
                    self.assertIn(" ".join(text.split()), flat)


def linked_in(map_path):
    """What the linker's map says it took: "libX.a(member.o)" for each
    archive member, and the objects it loaded by name."""
    with open(map_path) as handle:
        text = handle.read()
    members = re.findall(r"^\S*?([^/\s]+\.a\([^)]+\))", text, re.MULTILINE)
    objects = re.findall(r"^LOAD \S*?([^/\s]+\.o)$", text, re.MULTILINE)
    return sorted(set(members) | set(objects))


# NIVOR's own code, which the first section covers.
OWN_CODE = re.compile(r"^(libnivor_\w+\.a\(|[\w.]+\.(cpp\.obj|rc\.res)$)")
# Each piece of a runtime, and the words its notice must hold.
NOTICE_OF = [
    (re.compile(r"^libstdc\+\+\.a\("), "libstdc++, libgcc and libssp"),
    (re.compile(r"^(libgcc(_eh)?\.a\(|crtbegin\.o$|crtend\.o$)"), "libstdc++, libgcc and libssp"),
    (re.compile(r"^libssp(_nonshared)?\.a\("), "libstdc++, libgcc and libssp"),
    (re.compile(r"^(libstdc\+\+|libgcc|libgcc_eh|libssp)\.a\("), "GCC RUNTIME LIBRARY EXCEPTION"),
    (re.compile(r"^(libmingw32\.a\(|libmingwex\.a\(|libmsvcrt\.a\(|crt2\.o$)"),
     "its start-up code, libmingw32, libmingwex, libmsvcrt"),
    (re.compile(r"^lib(mingw32|mingwex|msvcrt)\.a\(|^crt2\.o$"),
     "Redistributions in binary form must reproduce the accompanying copyright notice"),
    (re.compile(r"^libmingwex\.a\(.*-(dmisc|gdtoa|gmisc|misc|mingw_pformat|\w*dtoa\w*|strtod\w*)\.o\)"),
     "Copyright (c) 1997-2001 Lucent Technologies"),
    (re.compile(r"^lib(kernel32|ws2_32|advapi32|user32)\.a\("), "the import libraries of Windows' own DLLs"),
    (re.compile(r"^lib(win)?pthread\.a\("), "Copyright (c) 2011-2016 mingw-w64 project"),
    (re.compile(r"^lib(win)?pthread\.a\("), "Copyright (c) 2010 Lockless Inc."),
]


if __name__ == "__main__":
    run_unittests()

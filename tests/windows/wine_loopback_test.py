"""NIVOR.EXE under Wine, pinging loopback inside namespaces of its own,
byte for byte: the kernel's own replies, and what keeps a planted DLL or a
missing echo library from changing what it does. Names, arguments and
timeouts are the end-to-end table's (tests/e2e).

The namespaces get the tests' own names and the kernel's echo replies
(nivor_testing.prepare_namespace), a Wine server of their own, and a private
copy-on-write view of the tests' Wine prefix, filled once.

Environment: NIVOR_EXE, the program to run; NIVOR_PLANTED_DLL, the DLL a
stranger would plant; NIVOR_WINE_PREFIX, the prefix to fill once and use.
"""

import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from nivor_testing import (Run, enter_test_namespaces, mount_wine_prefix, prepare_wine_prefix,  # noqa: E402
                           private_copy, private_wine_server, require_tools, run_program, run_unittests,
                           wine_environment)

INSIDE_MARK = "NIVOR_WINE_NAMESPACE"
# A folder as a download may leave it: the program, and beside it DLLs a
# stranger planted under the names of the one it loads, the one that one
# forwards to, and the one it once imported, each leaving a mark when loaded.
PLANTED_NAMES = ("ICMP.DLL", "IPHLPAPI.DLL", "WSOCK32.DLL")
PREFER_PLANTED = "mscoree,mshtml=;icmp,iphlpapi,wsock32=n,b"
# Asked for by name at run time; Windows before 8 (7 without its update) has
# no such function.
RESTRICTING_FUNCTION = b"SetDefaultDllDirectories\0"

# Lines that Wine itself may write to standard error despite WINEDEBUG=-all.
WINE_NOISE = re.compile(rb"^(wine: |[0-9a-f]{4}:(err|fixme|warn|trace):)")

BANNER = b"Ping an localhost[127.0.0.1]\r\n"

# Set up inside the namespaces, by main().
PROGRAM = ""
PLANTED_PROGRAMS = {}
PREFIX = ""


def run_exe(arguments, program=None, **settings) -> Run:
    """NIVOR.EXE (or a copy) run under Wine with `settings` in its
    environment; what Wine itself writes left out of standard error."""
    program = program or PROGRAM
    run = run_program(["wine", program] + arguments, timeout=120, env=wine_environment(PREFIX, **settings),
                      cwd=os.path.dirname(program), stdin=subprocess.DEVNULL)
    run.stderr = b"".join(line for line in run.stderr.splitlines(keepends=True) if not WINE_NOISE.match(line))
    return run


def replies(address):
    """A pattern for one answered echo from `address`, its time captured."""
    return rb"Antwort von " + re.escape(address) + rb": Zeit=(0|[1-9][0-9]*) ms, Time to Live=64 ms\r\n"


class WineLoopbackTest(unittest.TestCase):
    @classmethod
    def tearDownClass(cls):
        subprocess.run(["wineserver", "-k"], env=wine_environment(PREFIX), capture_output=True, timeout=60)

    def test_three_echoes_answered_give_their_mean(self):
        cases = [
            # A dotted address is resolved back to its official name.
            ("127.0.0.1", BANNER, b"127.0.0.1"),
            ("localhost", BANNER, b"127.0.0.1"),
            ("zentrale", b"Ping an zentrale.nivor.test[127.0.0.2]\r\n", b"127.0.0.2"),
        ]
        for target, banner, address in cases:
            with self.subTest(target=target):
                run = run_exe([target])
                match = re.fullmatch(re.escape(banner) + replies(address) * 3, run.stdout)
                self.assertIsNotNone(match, run.stdout)
                times = [int(time_text) for time_text in match.groups()]
                # Wine hands the caller the low 8 bits of the exit status.
                self.assertEqual(run.status, (sum(times) // 3) & 0xFF)
                self.assertEqual(run.stderr, b"")

    def test_dlls_planted_beside_the_program_are_never_loaded(self):
        # Wine told to prefer a native DLL finds one where Windows would look.
        # It loads the DLL of a forwarded entry point (ICMP.DLL's, in
        # IPHLPAPI.DLL) from beside the program even where the search is
        # restricted to the system directory.
        for windows, program in PLANTED_PROGRAMS.items():
            with self.subTest(windows=windows):
                run = run_exe(["localhost"], program=program, WINEDLLOVERRIDES=PREFER_PLANTED)
                folder = os.path.dirname(program)
                self.assertEqual(sorted(name for name in os.listdir(folder) if name.endswith(".loaded")), [])
                self.assertIsNotNone(re.fullmatch(re.escape(BANNER) + replies(b"127.0.0.1") * 3, run.stdout),
                                     run.stdout)
                self.assertEqual(run.stderr, b"")

    def test_echo_library_missing_gives_the_programs_message_only(self):
        # Wine told to load no ICMP.DLL at all: the load by its full path in
        # the system directory fails first, silently; the ping's own reports.
        run = run_exe(["127.0.0.1"], WINEDLLOVERRIDES="mscoree,mshtml,icmp=")
        self.assertEqual(run.stdout, b"Could not load ICMP.DLL\r\n")
        self.assertEqual(run.status, 255)
        self.assertEqual(run.stderr, b"")


def without_restricting_function(program):
    """Makes `program` run as on a Windows that cannot restrict the DLL
    search: the function's name, changed, is one no Windows exports."""
    with open(program, "rb") as handle:
        image = handle.read()
    if image.count(RESTRICTING_FUNCTION) != 1:
        sys.exit("%s does not name %s once" % (program, RESTRICTING_FUNCTION[:-1].decode()))
    with open(program, "wb") as handle:
        handle.write(image.replace(RESTRICTING_FUNCTION, RESTRICTING_FUNCTION[:-2] + b"X\0"))


def plant_beside(folder):
    """A copy of the program in `folder`, the planted DLLs beside it."""
    program = private_copy(os.environ["NIVOR_EXE"], folder)
    for name in PLANTED_NAMES:
        private_copy(os.environ["NIVOR_PLANTED_DLL"], folder, name)
    return program


def main():
    global PROGRAM, PLANTED_PROGRAMS, PREFIX

    def fill_the_prefix():
        require_tools(["unshare", "ip", "mount", "wine", "wineserver"])
        prepare_wine_prefix(os.environ["NIVOR_WINE_PREFIX"])

    scratch = enter_test_namespaces(INSIDE_MARK, "network namespaces for Wine", fill_the_prefix, kernel_answers=True)
    private_wine_server()
    PREFIX = mount_wine_prefix(os.environ["NIVOR_WINE_PREFIX"], scratch)
    PROGRAM = private_copy(os.environ["NIVOR_EXE"], os.path.join(scratch, "nivor"))
    PLANTED_PROGRAMS = {"8 and later": plant_beside(os.path.join(scratch, "downloads")),
                        "before 8": plant_beside(os.path.join(scratch, "downloads-old-windows"))}
    without_restricting_function(PLANTED_PROGRAMS["before 8"])
    run_unittests()


if __name__ == "__main__":
    main()

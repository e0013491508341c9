"""The Debian package: its control data and contents, what Debian's own
checks (lintian, hardening-check) say of it, its manual pages in English and
German, and the unpacked program pinging loopback as an ordinary user once
the package's postinst has granted the capability.

A cross build's package is checked the same way, for its architecture;
only its program cannot ping here as an ordinary user with the capability
(see DebianPackage.test_unpacked_program_pings_loopback_as_an_ordinary_user).

Environment: NIVOR_BUILD_DIR, the build of the release preset or of one of
the other architectures' presets; NIVOR_EMULATOR, what runs a cross build's
program."""
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from nivor_testing import ALLOWED_SKIPS, NOBODY, as_user, enter_test_namespaces, run_unittests  # noqa: E402

# What the program in each architecture's package must be (readelf -h:
# class, data, machine).
ARCHITECTURES = {
    "amd64": ("ELF64", "little endian", "Advanced Micro Devices X86-64"),
    "i386": ("ELF32", "little endian", "Intel 80386"),
    "arm64": ("ELF64", "little endian", "AArch64"),
    "armel": ("ELF32", "little endian", "ARM"),
    "armhf": ("ELF32", "little endian", "ARM"),
    "mips64el": ("ELF64", "little endian", "MIPS R3000"),
    "mipsel": ("ELF32", "little endian", "MIPS R3000"),
    "ppc64el": ("ELF64", "little endian", "PowerPC64"),
    "s390x": ("ELF64", "big endian", "IBM S/390"),
}
# Control-flow protection (CET) exists on x86 only: elsewhere hardening-check
# is told not to look for it.
CONTROL_FLOW_PROTECTED = ("amd64", "i386")

BUILD_DIR = os.environ.get("NIVOR_BUILD_DIR", "")
VERSION = os.environ.get("NIVOR_VERSION", "")
INSIDE_MARK = "NIVOR_PACKAGE_INSIDE"
# The namespaces' scratch folder (a tmpfs, which keeps file capabilities), set by main().
SCRATCH = ""



def run(*command, **options):
    return subprocess.run(command, capture_output=True, check=True, **options)


def cache_entry(name, default=None):
    """A value the build's configuration found, from its CMake cache."""
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as cache:
        for line in cache:
            key, _, value = line.rstrip("\n").partition("=")
            if key.split(":")[0] == name:
                return value
    if default is not None:
        return default
    raise KeyError(name)


def cpack_entry(name):
    """A value the build handed to cpack, from its CPackConfig.cmake."""
    with open(os.path.join(BUILD_DIR, "CPackConfig.cmake")) as config:
        return re.search(r'^set\(%s "([^"]*)"\)$' % name, config.read(), re.MULTILINE).group(1)


def architecture():
    """The package's architecture: the cross build's, or this machine's."""
    return cache_entry("NIVOR_DEBIAN_ARCH", "") or run("dpkg", "--print-architecture").stdout.decode().strip()


def source_of(path):
    """The source package and version of a file dpkg installed, or of one
    unpacked from a package in the cross build's NIVOR_TARGET_ROOT."""
    form = "--showformat=${source:Package} (= ${source:Version})"
    root = cache_entry("NIVOR_TARGET_ROOT", "")
    if root and path.startswith(root + "/"):
        package = os.path.relpath(path, root).split("/")[0]
        return run("dpkg-deb", "--show", form, os.path.join(root, package + ".deb")).stdout.decode()
    package = run("dpkg-query", "--search", path).stdout.decode().split(":")[0]
    return run("dpkg-query", "--show", form, package).stdout.decode()


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="package-test-", dir=SCRATCH)
        os.chmod(cls.scratch, 0o755)
        run("cpack", "-G", "DEB", "-B", cls.scratch, "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"))
        packages = [name for name in os.listdir(cls.scratch) if name.endswith(".deb")]
        assert packages == ["nivor_%s_%s.deb" % (VERSION, architecture())], packages
        cls.package = os.path.join(cls.scratch, packages[0])
        cls.root = os.path.join(cls.scratch, "root")
        run("dpkg", "-x", cls.package, cls.root)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def control_field(self, field):
        return run("dpkg-deb", "-f", self.package, field).stdout.decode().strip()

    def test_control_data(self):
        self.assertEqual(self.control_field("Package"), "nivor")
        self.assertEqual(self.control_field("Version"), VERSION)
        self.assertEqual(self.control_field("Section"), "net")
        self.assertEqual(self.control_field("Architecture"), architecture())
        depends = self.control_field("Depends")
        self.assertIn("libcap2-bin", depends)
        self.assertIn("libc6", depends)
        summary, *extended = self.control_field("Description").splitlines()
        self.assertIn("ICMP echo", summary)
        self.assertGreater(len(extended), 3, "an extended description that says what nivor is for")

    def test_names_the_sources_of_what_it_links_in(self):
        built_using = self.control_field("Built-Using")
        compiler = cpack_entry("CPACK_NIVOR_COMPILER")
        runtime = run(compiler, "-print-file-name=libstdc++.a").stdout.decode().strip()
        self.assertEqual(built_using, source_of(runtime))

    def test_contents(self):
        listing = run("dpkg-deb", "-c", self.package).stdout.decode()
        files = sorted(line.split()[-1] for line in listing.splitlines() if line.startswith("-"))
        self.assertEqual(files, ["./usr/bin/nivor", "./usr/share/doc/nivor/changelog.gz",
                                 "./usr/share/doc/nivor/copyright", "./usr/share/man/de/man1/nivor.1.gz",
                                 "./usr/share/man/man1/nivor.1.gz"])
        self.assertIn("-rwxr-xr-x root/root", next(l for l in listing.splitlines() if l.endswith("/usr/bin/nivor")))
        with gzip.open(os.path.join(self.root, "usr/share/doc/nivor/changelog.gz"), "rt") as handle:
            changelog = handle.read()
        self.assertTrue(changelog.startswith("nivor (%s) " % VERSION), changelog.splitlines()[0])

    def test_postinst_grants_the_capability_and_nothing_removes(self):
        control = os.path.join(self.scratch, "control")
        run("dpkg-deb", "-e", self.package, control)
        scripts = sorted(os.listdir(control))
        self.assertNotIn("postrm", scripts)
        self.assertNotIn("prerm", scripts)
        with open(os.path.join(control, "postinst")) as postinst:
            text = postinst.read()
        self.assertIn("setcap cap_net_raw+p /usr/bin/nivor", text)
        run("sh", "-n", os.path.join(control, "postinst"))

    def test_manual_pages_render_in_english_and_german_without_warnings(self):
        # The same sections, in the same order, under their names in each language.
        headings = {
            "en": ["NAME", "SYNOPSIS", "DESCRIPTION", "OUTPUT", "EXIT STATUS", "STATUS NUMBERS", "PRIVILEGES",
                   "EXAMPLES", "WINDOWS", "SEE ALSO"],
            "de": ["BEZEICHNUNG", "ÜBERSICHT", "BESCHREIBUNG", "AUSGABE", "EXIT-STATUS", "STATUSNUMMERN", "RECHTE",
                   "BEISPIELE", "WINDOWS", "SIEHE AUCH"],
        }
        environment = dict(os.environ, MANPATH=os.path.join(self.root, "usr/share/man"), MANWIDTH="80",
                           MAN_KEEP_FORMATTING="0", LC_ALL="C.UTF-8")
        for language, expected in headings.items():
            with self.subTest(language=language):
                rendered = run("man", "--warnings", "-L", language, "nivor", env=environment)
                self.assertEqual(rendered.stderr, b"")
                # Without a terminal, man emboldens by overstriking: keep the letters only.
                text = re.sub(r".\x08", "", rendered.stdout.decode())
                found = [line for line in text.splitlines() if line and not line[0].isspace()][1:-1]
                self.assertEqual(found, expected)
                self.assertIn("NIVOR %s" % VERSION, text.splitlines()[-1])
                self.assertIn("Winsock-Initialsierungsfehler", text)
                self.assertIn("wurde nicht gefunden !", text)

    def test_lintian_reports_nothing(self):
        checked = subprocess.run(["lintian", "--pedantic", "--fail-on", "error,warning,pedantic", self.package],
                                 capture_output=True, text=True)
        self.assertEqual(checked.stdout, "")
        self.assertEqual(checked.returncode, 0, checked.stderr)

    def test_program_is_for_the_architecture(self):
        elf_class, data, machine = ARCHITECTURES[architecture()]
        header = run("readelf", "--file-header", os.path.join(self.root, "usr/bin/nivor")).stdout.decode()
        self.assertRegex(header, r"Class:\s+%s\n" % elf_class)
        self.assertRegex(header, r"Data:\s+2's complement, %s\n" % data)
        self.assertRegex(header, r"Machine:\s+%s\n" % re.escape(machine))

    def test_hardening_check_finds_no_gap(self):
        target = architecture()
        protected = target in CONTROL_FLOW_PROTECTED
        options = [] if protected else ["--nocfprotection"]
        # Elsewhere it still says "no", marked as ignored.
        expected = [] if protected else ["Control flow integrity: no, not found! (ignored)"]
        for program in (os.path.join(BUILD_DIR, "nivor"), os.path.join(self.root, "usr/bin/nivor")):
            with self.subTest(program=program):
                checked = subprocess.run(["hardening-check"] + options + [program], capture_output=True, text=True)
                gaps = [line.strip() for line in checked.stdout.splitlines() if ": no" in line]
                self.assertEqual(gaps, expected, checked.stdout)
                self.assertEqual(checked.returncode, 0, checked.stdout)

    def test_own_code_was_compiled_hardened(self):
        """hardening-check tells stack-clash protection only from the probes
        of an x86-64 frame, and no frame of NIVOR's needs probes: it says
        "unknown". The compiler's record of its options in the built
        program's debug information says it was asked for, in every unit of
        NIVOR's own code; on x86 control-flow protection too."""
        wanted = ["-fstack-clash-protection"] + (["-fcf-protection"] if architecture() in CONTROL_FLOW_PROTECTED
                                                else [])
        info = run(cache_entry("CMAKE_READELF", "readelf"), "--debug-dump=info", "--dwarf-depth=1",
                   os.path.join(BUILD_DIR, "nivor")).stdout.decode()
        units = {}
        for unit in info.split("Compilation Unit @")[1:]:
            name = re.search(r"DW_AT_name\s*:.*: (\S+)\n", unit)
            producer = re.search(r"DW_AT_producer\s*:.*?: (GNU .*)\n", unit)
            if name and producer and name.group(1).startswith(("./app/", "./ping/")):
                units[name.group(1)] = producer.group(1)
        self.assertIn("./ping/linux/echo_service/echo_service.cpp", units)
        for name, producer in units.items():
            for option in wanted:
                with self.subTest(unit=name, option=option):
                    self.assertTrue(any(part.split("=")[0] == option for part in producer.split()), producer)

    @unittest.skipIf(os.environ.get("NIVOR_EMULATOR"),
                     ALLOWED_SKIPS["kSkipNoFileCapability"] + ": another architecture's program runs "
                     "under qemu-user, named as the program, so the kernel starts qemu")
    def test_unpacked_program_pings_loopback_as_an_ordinary_user(self):
        binary = os.path.join(self.root, "usr/bin/nivor")
        # The package's own postinst, pointed at the unpacked file instead of /usr/bin.
        control = os.path.join(self.scratch, "control-for-ping")
        run("dpkg-deb", "-e", self.package, control)
        postinst = os.path.join(control, "postinst")
        with open(postinst) as script:
            text = script.read().replace("/usr/bin/nivor", binary)
        with open(postinst, "w") as script:
            script.write(text)
        run("sh", postinst, "configure")
        # Permitted only: the program raises it for its raw socket alone.
        self.assertEqual(run("getcap", binary).stdout.decode().split()[-1], "cap_net_raw=p")
        for parent in (self.scratch, self.root, os.path.dirname(os.path.dirname(binary)), os.path.dirname(binary)):
            os.chmod(parent, 0o755)
        # ping_group_range is closed: only the capability lets it ping.
        pinged = subprocess.run(as_user(NOBODY) + [binary, "127.0.0.1"], capture_output=True, timeout=60)
        self.assertEqual(pinged.stderr, b"")
        lines = pinged.stdout.split(b"\n")
        self.assertEqual(len(lines), 5, pinged.stdout)
        self.assertTrue(lines[0].startswith(b"Ping an "), pinged.stdout)
        self.assertTrue(all(line.startswith(b"Antwort von 127.0.0.1: Zeit=") for line in lines[1:4]), pinged.stdout)
        self.assertEqual(lines[4], b"")
        self.assertLess(pinged.returncode, 255)


def main():
    global SCRATCH
    SCRATCH = enter_test_namespaces(INSIDE_MARK, "file capabilities and network namespaces", kernel_answers=True)
    run_unittests()


if __name__ == "__main__":
    main()

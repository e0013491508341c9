"""What privilege the Linux program holds while it runs, and whether it has
a way back to any.

The program needs privilege for one system call, the raw socket's, and must
hold none once its socket is open: not during the echoes, and above all not
while the resolver parses what a name server sent. Each mode runs the program
as it would be installed or started, and reads from /proc its ids and
capability sets while it waits for an echo nobody answers, and while a name
server holds its lookup without ever answering. A stand-in for hostile code
in the resolver (an NSS module, nss_stand_in.cpp) notes during the lookup
what the process could still do, and what the programs it execs hold. A
second process of the program's user tries to take its descriptors. And the
identifiers of its datagram sockets must be neither guessable nor shared.

Runs itself inside new namespaces (network, mount, UTS, PID) with the tests'
own names and no echo answered (nivor_testing.prepare_namespace); the NSS
module is visible inside them only. Needs root.

Environment: NIVOR_BINARY, the program; NIVOR_NSS_STAND_IN, the NSS module.
"""
import ctypes
import json
import os
import re
import resource
import select
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest
from typing import NamedTuple, Optional

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from nivor_testing import (ALL_GROUPS, NAME_SERVER, NO_GROUPS, NOBODY, ROOT_GROUP, as_user,  # noqa: E402
                           enter_test_namespaces, private_copy, run_program, run_unittests, write_sysctl)

INSIDE_MARK = "NIVOR_PRIVILEGE_INSIDE"


class Mode(NamedTuple):
    user: Optional[str]         # who starts the program (None: root)
    passes_on_net_raw: bool     # its parent holds cap_net_raw and passes it on (ambient), as setpriv can
    marked: Optional[str]       # the copy's mark: a file capability, or "setuid root"
    ping_group_range: str
    socket: str                 # the ICMP socket the kernel then lets it have
    starts_with_setpcap: bool   # so that it must clear its bounding set and lock its securebits


MODES = {
    "root": Mode(None, False, None, NO_GROUPS, "raw", True),
    "user with cap_net_raw+p": Mode(NOBODY, False, "cap_net_raw+p", NO_GROUPS, "raw", False),
    # Raw all the same: no other socket can take its replies.
    "user with cap_net_raw+p, datagram sockets allowed": Mode(NOBODY, False, "cap_net_raw+p", ALL_GROUPS, "raw", False),
    "setuid root, run by a user": Mode(NOBODY, False, "setuid root", NO_GROUPS, "raw", True),
    "user whose parent passes on cap_net_raw": Mode(NOBODY, True, None, NO_GROUPS, "raw", False),
}
PASS_ON_NET_RAW = ("--inh-caps=+net_raw", "--ambient-caps=+net_raw")
# Who the program goes on as once its socket is open, in every mode: its
# caller, and root's own runs nobody, so that nothing in the resolver owns
# root's files.
GOES_ON_AS = NOBODY
# The sets that must be empty; the bounding set must be too where the
# program could clear it.
HELD_SETS = ("CapInh", "CapPrm", "CapEff", "CapAmb")
# noroot, no-setuid-fixup and no-ambient-raise on, keep-caps off: each locked.
LOCKED_SECUREBITS = 0x01 | 0x02 | 0x04 | 0x08 | 0x20 | 0x40 | 0x80
# Nothing answers echoes in the namespace, so the first echo waits 5 s.
ANSWERED_NAME = b"zentrale"
BANNER = b"Ping an zentrale.nivor.test[127.0.0.2]\r\n"
SILENT_NAME = b"stumm.nivor.test"
WAIT_S = 10.0

# The namespaces' scratch folder (a tmpfs, which keeps file capabilities and
# setuid bits), set by main().
SCRATCH = ""


def status_fields(pid: int) -> dict:
    with open("/proc/%d/status" % pid) as status:
        return dict(line.split(":\t", 1) for line in status.read().splitlines() if ":\t" in line)


def capability_sets(fields: dict) -> dict:
    return {name: int(fields[name], 16) for name in HELD_SETS + ("CapBnd",)}


def socket_inodes(pid: int) -> set:
    inodes = set()
    for descriptor in os.listdir("/proc/%d/fd" % pid):
        found = re.fullmatch(r"socket:\[(\d+)\]", os.readlink("/proc/%d/fd/%s" % (pid, descriptor)))
        if found:
            inodes.add(found.group(1))
    return inodes


def table_entries(table: str) -> list:
    """(identifier, inode) of each socket in one of the kernel's tables; for a
    datagram ICMP socket its local port is its echo identifier."""
    with open(table) as entries:
        rows = [line.split() for line in entries.read().splitlines()[1:]]
    return [(int(row[1].split(":")[1], 16), row[9]) for row in rows]


def children(pid: int) -> list:
    """The processes whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if status_fields(int(entry)).get("PPid", "").strip() == str(pid):
                    found.append(int(entry))
            except OSError:  # it ended meanwhile
                pass
    return found


def socket_kinds(inodes: set) -> set:
    """The kinds of ICMP socket among `inodes`, from the kernel's tables (a
    datagram socket shows there once bound)."""
    kinds = set()
    for kind, table in (("datagram", "/proc/net/icmp"), ("raw", "/proc/net/raw")):
        if any(inode in inodes for _, inode in table_entries(table)):
            kinds.add(kind)
    return kinds


def mode_copy(mode: Mode, name: str) -> str:
    """A copy of the program marked as `mode` installs it."""
    binary = private_copy(os.environ["NIVOR_BINARY"], SCRATCH, name)
    if mode.marked == "setuid root":
        os.chown(binary, 0, 0)
        os.chmod(binary, 0o4755)
    elif mode.marked:
        subprocess.run(["setcap", mode.marked, binary], check=True)
    return binary


class Running:
    """The program, its standard output on a terminal so that each line
    arrives as it is written."""

    def __init__(self, binary: str, mode: Mode, target: bytes, stand_in: Optional[str] = None):
        write_sysctl("net.ipv4.ping_group_range", mode.ping_group_range)
        environment = {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}
        if stand_in:
            environment["NIVOR_STAND_IN"] = stand_in
        master, slave = os.openpty()
        start = as_user(mode.user, *(PASS_ON_NET_RAW if mode.passes_on_net_raw else ()))
        self.process = subprocess.Popen(start + [binary, target], stdin=subprocess.DEVNULL, stdout=slave,
                                        stderr=subprocess.DEVNULL, env=environment)
        os.close(slave)
        self.terminal = master
        self.output = b""

    def wait_for_output(self, wanted: bytes) -> bool:
        deadline = time.monotonic() + WAIT_S
        # poll, not select: the terminal may lie beyond descriptor 1023 while
        # the test holds many sockets.
        terminal = select.poll()
        terminal.register(self.terminal, select.POLLIN)
        while wanted not in self.output and time.monotonic() < deadline:
            if terminal.poll(max(0.0, deadline - time.monotonic()) * 1000):
                try:
                    self.output += os.read(self.terminal, 4096)
                except OSError:  # the program ended and its terminal closed
                    break
        return wanted in self.output

    def stop(self) -> None:
        self.process.kill()
        self.process.wait()
        os.close(self.terminal)


class SilentNameServer:
    """Takes queries at the namespace's name server and never answers."""

    def __enter__(self):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind((NAME_SERVER, 53))
        return self

    def __exit__(self, *exc_info):
        self.socket.close()

    def query_arrived(self) -> bool:
        readable, _, _ = select.select([self.socket], [], [], WAIT_S)
        if readable:
            self.socket.recvfrom(512)
        return bool(readable)


def echoing(running: Running) -> bool:
    """Whether the program got to its first echo: past the banner, with its
    socket ready for requests (bound, where it is a datagram one)."""
    if not running.wait_for_output(BANNER):
        return False
    deadline = time.monotonic() + WAIT_S
    while not socket_kinds(socket_inodes(running.process.pid)) and time.monotonic() < deadline:
        time.sleep(0.01)
    return True


class StandInFolder:
    """What the NSS stand-in works with (see nss_stand_in.cpp): the files it
    writes, made here so that the program may write them whoever it runs as;
    a plain and a setuid-root copy of cat to exec; a file only root may read."""

    READERS = ("cat", "setuid-cat")

    def __init__(self):
        self.path = tempfile.mkdtemp(dir=SCRATCH)
        os.chmod(self.path, 0o755)
        for name in ("report",) + tuple("status-" + reader for reader in self.READERS):
            open(self.file(name), "w").close()
            os.chmod(self.file(name), 0o666)
        shutil.copy("/bin/cat", self.file("cat"))
        shutil.copy("/bin/cat", self.file("setuid-cat"))
        os.chmod(self.file("setuid-cat"), 0o4755)
        with open(self.file("root-only"), "w") as secret:
            secret.write("root's own\n")
        os.chmod(self.file("root-only"), 0o600)

    def file(self, name: str) -> str:
        return os.path.join(self.path, name)

    def report(self) -> dict:
        with open(self.file("report")) as report:
            return {key: int(value) for key, value in (line.split() for line in report.read().splitlines())}

    def reader_status(self, reader: str) -> dict:
        with open(self.file("status-" + reader)) as status:
            return dict(line.split(":\t", 1) for line in status.read().splitlines() if ":\t" in line)


def install_stand_in() -> None:
    """Makes the NSS stand-in the first source of host names in these
    namespaces: the module goes into the C library's own folder through an
    overlay (a setuid program's loader searches nowhere else), and the
    namespace's nsswitch.conf names it."""
    with open("/proc/self/maps") as maps:
        libc = next(line.split()[-1] for line in maps if re.search(r"/libc\.so\.6$", line.strip()))
    folder = os.path.dirname(os.path.realpath(libc))
    upper, work = os.path.join(SCRATCH, "lib-upper"), os.path.join(SCRATCH, "lib-work")
    os.mkdir(upper)
    os.mkdir(work)
    shutil.copy(os.environ["NIVOR_NSS_STAND_IN"], os.path.join(upper, "libnss_nivortest.so.2"))
    subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                    "lowerdir=%s,upperdir=%s,workdir=%s" % (folder, upper, work), folder], check=True)
    with open("/etc/nsswitch.conf", "w") as nsswitch:  # the namespace's own, bound from the scratch folder
        nsswitch.write("hosts: nivortest files dns\n")


# os has no pidfd_getfd in Python 3.11: the system call through ctypes.
PIDFD_GETFD = 438

# Run as another process of the program's user, without any capability:
# tries to list the program's descriptors and to take each with pidfd_getfd.
TAKE_DESCRIPTORS = r"""
import ctypes, errno, json, os, sys
pid = int(sys.argv[1])
try:
    os.listdir("/proc/%d/fd" % pid)
    listing = "read"
except OSError as error:
    listing = errno.errorcode[error.errno]
libc = ctypes.CDLL(None, use_errno=True)
taken, refusals = [], set()
pidfd = os.pidfd_open(pid)
for descriptor in range(16):
    copy = libc.syscall(int(sys.argv[2]), pidfd, descriptor, 0)
    if copy >= 0:
        taken.append(descriptor)
        os.close(copy)
    else:
        refusals.add(errno.errorcode[ctypes.get_errno()])
print(json.dumps({"listing": listing, "taken": taken, "refusals": sorted(refusals)}))
"""


def take_descriptors(pid: int, user: str, group: str) -> dict:
    taker = ["setpriv", "--reuid=" + user, "--regid=" + group, "--clear-groups", "--inh-caps=-all",
             "--bounding-set=-all", "--", sys.executable, "-c", TAKE_DESCRIPTORS, str(pid), str(PIDFD_GETFD)]
    return json.loads(subprocess.run(taker, capture_output=True, check=True, timeout=30).stdout)


class PrivilegeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.binaries = {name: mode_copy(mode, "nivor-%d" % index) for index, (name, mode) in enumerate(MODES.items())}

    def running(self, name: str, target: bytes, in_phase, stand_in: Optional[str] = None) -> Running:
        """Starts the program in mode `name` and waits until `in_phase(running)`
        says it is where it should be; the caller stops it."""
        running = Running(self.binaries[name], MODES[name], target, stand_in)
        try:
            self.assertTrue(in_phase(running), "never got there; it wrote %r" % running.output)
            self.assertIsNone(running.process.poll(), "it ended early: %r" % running.output)
        except BaseException:
            running.stop()
            raise
        return running

    def held_while(self, name: str, target: bytes, in_phase):
        """What the program holds where `in_phase` waits: its status fields,
        its sockets and the kinds of ICMP socket among them."""
        running = self.running(name, target, in_phase)
        try:
            fields = status_fields(running.process.pid)
            inodes = socket_inodes(running.process.pid)
            kinds = socket_kinds(inodes)
        finally:
            running.stop()
        return fields, inodes, kinds

    def assert_no_way_back(self, fields: dict, mode: Mode) -> None:
        """No capability held, none to regain by exec, no id of root's."""
        shown = ", ".join("%s %s" % (key, fields[key].strip())
                          for key in ("Uid", "Gid", "Groups", "NoNewPrivs") + HELD_SETS + ("CapBnd",))
        held = capability_sets(fields)
        for key in HELD_SETS:
            self.assertEqual(held[key], 0, shown)
        self.assertEqual(fields["Uid"].split(), [GOES_ON_AS] * 4, shown)
        self.assertEqual(fields["Gid"].split(), [GOES_ON_AS] * 4, shown)
        self.assertEqual(fields["Groups"].split(), [], shown)
        self.assertEqual(fields["NoNewPrivs"].strip(), "1", shown)
        if mode.starts_with_setpcap:
            self.assertEqual(held["CapBnd"], 0, shown)

    def test_nothing_held_during_the_echoes(self):
        for name, mode in MODES.items():
            with self.subTest(mode=name):
                fields, _, kinds = self.held_while(name, ANSWERED_NAME, echoing)
                self.assert_no_way_back(fields, mode)
                self.assertEqual(kinds, {mode.socket})

    def test_the_lookup_runs_apart_from_the_socket_and_holds_nothing(self):
        for name, mode in MODES.items():
            with self.subTest(mode=name), SilentNameServer() as name_server:
                running = self.running(name, SILENT_NAME, lambda running: name_server.query_arrived())
                try:
                    holder = running.process.pid
                    resolvers = children(holder)
                    self.assertEqual(len(resolvers), 1, "one process of its own does the lookup")
                    resolver = resolvers[0]
                    holder_fields, resolver_fields = status_fields(holder), status_fields(resolver)
                    holder_sockets, resolver_sockets = socket_inodes(holder), socket_inodes(resolver)
                    holder_kinds, resolver_kinds = socket_kinds(holder_sockets), socket_kinds(resolver_sockets)
                finally:
                    running.stop()
                self.assert_no_way_back(holder_fields, mode)
                self.assert_no_way_back(resolver_fields, mode)
                # The ICMP socket, opened before the lookup, stays with the
                # process that sends the echoes; the lookup's socket is the
                # resolver's own.
                self.assertEqual((len(holder_sockets), holder_kinds), (1, {mode.socket}))
                self.assertEqual((len(resolver_sockets), resolver_kinds), (1, set()))

    def test_code_in_the_resolver_gains_nothing_and_execs_nothing_that_holds_any(self):
        for name, mode in MODES.items():
            with self.subTest(mode=name):
                folder = StandInFolder()
                self.running(name, ANSWERED_NAME, lambda running: running.wait_for_output(BANNER),
                             folder.path).stop()
                report = folder.report()
                shown = repr(report)
                self.assertIn("no_new_privs", report, "the stand-in never ran")
                ids = ("uid_real", "uid_effective", "uid_saved", "gid_real", "gid_effective", "gid_saved")
                self.assertEqual([report[key] for key in ids], [int(GOES_ON_AS)] * 6, shown)
                self.assertEqual(report["supplementary_groups"], 0, shown)
                self.assertEqual(report["no_new_privs"], 1, shown)
                self.assertEqual(report["dumpable"], 0, shown)
                self.assertEqual(report["root_only_opened"], 0, shown)
                self.assertEqual(report["capability_held"], 0, shown)
                # No ICMP socket to turn into a sender of forged packets;
                # nothing but the standard streams and the way back.
                self.assertEqual((report["icmp_sockets"], report["header_included"]), (0, 0), shown)
                self.assertEqual(report["open_descriptors"], 4, shown)
                if mode.starts_with_setpcap:
                    self.assertEqual(report["securebits"], LOCKED_SECUREBITS, shown)
                # Both readers ran; neither, the setuid-root copy included, holds anything.
                self.assertEqual((report["cat_status"], report["setuid_cat_status"]), (0, 0), shown)
                for reader in StandInFolder.READERS:
                    self.assert_no_way_back(folder.reader_status(reader), mode)

    def test_no_other_process_of_its_user_reaches_its_descriptors(self):
        for name, mode in MODES.items():
            with self.subTest(mode=name):
                running = self.running(name, ANSWERED_NAME, echoing)
                try:
                    fields = status_fields(running.process.pid)
                    user, group = fields["Uid"].split()[0], fields["Gid"].split()[0]
                    taken = take_descriptors(running.process.pid, user, group)
                finally:
                    running.stop()
                self.assertEqual(taken, {"listing": "EACCES", "taken": [], "refusals": ["EPERM"]})
                # The same attempt on a process of that user that does not
                # keep it out succeeds: the refusal above is the program's.
                sleeping = subprocess.Popen(["setpriv", "--reuid=" + user, "--regid=" + group, "--clear-groups",
                                             "--", "sleep", "30"], stdin=subprocess.DEVNULL)
                try:
                    deadline = time.monotonic() + WAIT_S
                    while os.path.basename(os.readlink("/proc/%d/exe" % sleeping.pid)) != "sleep":
                        self.assertLess(time.monotonic(), deadline, "sleep never started")
                        time.sleep(0.01)
                    control = take_descriptors(sleeping.pid, user, group)
                finally:
                    sleeping.kill()
                    sleeping.wait()
                self.assertEqual((control["listing"], control["taken"][:3]), ("read", [0, 1, 2]), control)


# Starts as container runtimes and user namespaces give them, each pinging
# 127.0.0.1 with the kernel answering: the command prefix, who may open
# datagram sockets, and whether the start brings a network namespace of its
# own (whose loopback it brings up). Where an id cannot change, the program
# goes on with the ids it has, holding no capability.
IN_ITS_OWN_USER_NAMESPACE = ("unshare", "--user", "--map-root-user", "--net", "--")
CONTAINER_STARTS = {
    "root in a user namespace with one mapping": ((), IN_ITS_OWN_USER_NAMESPACE, NO_GROUPS),
    "an ordinary user as root of its own user namespace": (tuple(as_user(NOBODY)), IN_ITS_OWN_USER_NAMESPACE,
                                                             NO_GROUPS),
    "root without setuid in its bounding set": (("setpriv", "--bounding-set=-setuid", "--"), (), NO_GROUPS),
    "root with only net_raw in its bounding set": (("setpriv", "--bounding-set=-all,+net_raw", "--"), (), NO_GROUPS),
    "root without any capability, datagram sockets open to it": (("setpriv", "--bounding-set=-all", "--"), (),
                                                                  ROOT_GROUP),
}
LOOPBACK_BANNER = b"Ping an localhost[127.0.0.1]\n"
LOOPBACK_REPLY = re.compile(rb"Antwort von 127\.0\.0\.1: Zeit=(\d+) ms, Time to Live=64 ms\n")
TIMED_OUT = b"Antwort von 0.0.0.0: Zeit=0 ms, Time to Live=0 ms\nFehler: IcmpEcho-Status=11010"


class KernelAnswers(unittest.TestCase):
    """The namespace's kernel answers echoes while these tests run."""

    def setUp(self):
        write_sysctl("net.ipv4.icmp_echo_ignore_all", "0")
        self.addCleanup(write_sysctl, "net.ipv4.icmp_echo_ignore_all", "1")

    def assert_pinged(self, stdout: bytes, status: int, stderr: bytes, echoes: int = 3) -> None:
        self.assertEqual(stderr, b"")
        self.assertTrue(stdout.startswith(LOOPBACK_BANNER), stdout)
        times = [int(time_ms) for time_ms in LOOPBACK_REPLY.findall(stdout)]
        self.assertEqual(LOOPBACK_BANNER + b"".join(m.group(0) for m in LOOPBACK_REPLY.finditer(stdout)), stdout)
        self.assertEqual(len(times), echoes, stdout)
        self.assertEqual(status, sum(times) // echoes)


class ContainerStartTest(KernelAnswers):
    @classmethod
    def setUpClass(cls):
        cls.binary = private_copy(os.environ["NIVOR_BINARY"], SCRATCH, "nivor-container")

    def test_every_start_pings(self):
        for name, (prefix, namespace, groups) in CONTAINER_STARTS.items():
            with self.subTest(start=name):
                write_sysctl("net.ipv4.ping_group_range", groups)
                ping = [self.binary, "127.0.0.1"]
                if namespace:
                    ping = list(namespace) + ["sh", "-c", 'ip link set lo up && exec "$@"', "sh"] + ping
                run = run_program(list(prefix) + ping, timeout=30, stdin=subprocess.DEVNULL,
                                  env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C"})
                self.assert_pinged(run.stdout, run.status, run.stderr)


ICMP_ECHO_REQUEST = 8


def first_request_identifier(sniffer: socket.socket) -> Optional[int]:
    """The identifier of the first echo request a raw socket sees on loopback."""
    deadline = time.monotonic() + WAIT_S
    while time.monotonic() < deadline:
        if not select.select([sniffer], [], [], max(0.0, deadline - time.monotonic()))[0]:
            break
        packet = sniffer.recv(65536)
        header = (packet[0] & 0x0F) * 4
        if len(packet) >= header + 8 and packet[header] == ICMP_ECHO_REQUEST:
            return int.from_bytes(packet[header + 4:header + 6], "big")
    return None


class RepliesTest(KernelAnswers):
    """Another socket that binds the identifier of a run after its first
    request (as a local user can: the kernel lets it) takes the replies of a
    datagram socket, never those of a raw one."""

    @classmethod
    def setUpClass(cls):
        cls.binary = private_copy(os.environ["NIVOR_BINARY"], SCRATCH, "nivor-replies")

    def run_beside_a_thief(self, prefix: list, groups: str):
        """Runs the program; once its first request is out, binds a datagram
        socket to its identifier. Returns the run's output and status, whether
        the bind was taken, and whether that socket received anything."""
        write_sysctl("net.ipv4.ping_group_range", groups)
        with socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP) as sniffer, \
                socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_ICMP) as thief:
            process = subprocess.Popen(prefix + [self.binary, "127.0.0.1"], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                identifier = first_request_identifier(sniffer)
                self.assertIsNotNone(identifier, "no request seen")
                try:
                    thief.bind(("0.0.0.0", identifier))
                    bound = True
                except OSError:
                    bound = False
                stdout, stderr = process.communicate(timeout=30)
            finally:
                process.kill()
                process.wait()
            thief.setblocking(False)
            try:
                took = bool(thief.recv(65536))
            except BlockingIOError:
                took = False
        return stdout, process.returncode, stderr, bound, took

    def test_a_raw_runs_replies_stay_its_own(self):
        stdout, status, stderr, bound, _ = self.run_beside_a_thief([], ROOT_GROUP)
        self.assertTrue(bound, "the kernel refused the second bind: nothing was tried")
        self.assert_pinged(stdout, status, stderr)

    def test_a_datagram_run_loses_its_replies_as_its_documentation_says(self):
        stdout, status, stderr, bound, took = self.run_beside_a_thief(as_user(NOBODY), ALL_GROUPS)
        if not bound:  # a kernel that refuses the second bind keeps them
            self.assert_pinged(stdout, status, stderr)
            return
        self.assertTrue(took)
        first = LOOPBACK_REPLY.match(stdout, len(LOOPBACK_BANNER))
        self.assertIsNotNone(first, stdout)
        self.assertEqual(stdout, LOOPBACK_BANNER + first.group(0) + TIMED_OUT)
        self.assertEqual((status, stderr), (int(first.group(1)), b""))


# A datagram socket's identifier is its local port: unprivileged, so the
# runs below need nothing but the open ping_group_range.
UNPRIVILEGED_DATAGRAM = Mode(NOBODY, False, None, ALL_GROUPS, "datagram", False)
RUNS = 8
# Handed out in sequence, the identifiers of 8 runs lie within a few of each
# other; 8 drawn ones all lie within this span once in 10^11 tries.
SEQUENCE_SPAN = 1024
# Runs beside held identifiers: a program that binds its draw unchecked
# shares one in a quarter of them, and goes unnoticed in all once in a thousand.
RUNS_BESIDE_HELD = 24


def icmp_port(pid: int) -> int:
    """The local port of the ICMP socket among the descriptors of process
    `pid` (0 while unbound), read through copies of them."""
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd = os.pidfd_open(pid)
    try:
        for name in os.listdir("/proc/%d/fd" % pid):
            copy = libc.syscall(PIDFD_GETFD, pidfd, int(name), 0)
            if copy < 0:
                continue
            if not stat.S_ISSOCK(os.fstat(copy).st_mode):
                os.close(copy)
                continue
            with socket.socket(fileno=copy) as taken:
                if taken.proto == socket.IPPROTO_ICMP:
                    return taken.getsockname()[1]
    finally:
        os.close(pidfd)
    return 0


def circular_span(identifiers: list) -> int:
    """The shortest stretch of the identifier circle (0..65535) that holds them all."""
    ordered = sorted(set(identifiers))
    gaps = [(later - earlier) % 65536 for earlier, later in zip(ordered, ordered[1:] + ordered[:1])]
    return 65536 - max(gaps) if len(ordered) > 1 else 0


class HeldIdentifiers:
    """Datagram ICMP sockets of the test's own, bound to every fourth
    identifier or as many as its descriptors allow, spread over the circle."""

    def __enter__(self):
        _, most = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (most, most))
        count = min(16384, most - 256)
        step = max(4, -(-65536 // count))
        write_sysctl("net.ipv4.ping_group_range", ALL_GROUPS)
        self.sockets = []
        for identifier in range(step, 65536, step):
            held = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_ICMP)
            held.bind(("0.0.0.0", identifier))
            self.sockets.append(held)
        self.identifiers = set(range(step, 65536, step))
        return self

    def __exit__(self, *exc_info):
        for held in self.sockets:
            held.close()


class IdentifierTest(unittest.TestCase):
    """The echo identifier of the program's datagram socket: drawn, so that a
    host that never saw a request cannot guess it, and never one another
    socket holds, since the kernel then hands replies to one of them only."""

    @classmethod
    def setUpClass(cls):
        cls.binary = mode_copy(UNPRIVILEGED_DATAGRAM, "nivor-datagram")

    def identifier_of_a_run(self) -> int:
        """The identifier a run's socket is bound to: its local port, read
        through a copy of its descriptor (pidfd_getfd, as root), since
        reading the kernel's table of many thousand sockets takes long."""
        running = Running(self.binary, UNPRIVILEGED_DATAGRAM, ANSWERED_NAME)
        try:
            self.assertTrue(running.wait_for_output(BANNER), running.output)
            deadline = time.monotonic() + WAIT_S
            identifier = 0
            while identifier == 0 and time.monotonic() < deadline:
                identifier = icmp_port(running.process.pid)
                time.sleep(0.01)
        finally:
            running.stop()
        self.assertNotEqual(identifier, 0, "its socket was never bound")
        return identifier

    def test_identifiers_are_not_handed_out_in_sequence(self):
        identifiers = [self.identifier_of_a_run() for _ in range(RUNS)]
        self.assertGreater(circular_span(identifiers), SEQUENCE_SPAN, identifiers)

    def test_an_identifier_another_socket_holds_is_never_shared(self):
        # The namespace holds no other datagram ICMP socket than the test's
        # and the program's: one the test holds is a shared one.
        with HeldIdentifiers() as held:
            for run in range(RUNS_BESIDE_HELD):
                identifier = self.identifier_of_a_run()
                self.assertNotIn(identifier, held.identifiers, "run %d" % run)


def main():
    global SCRATCH
    SCRATCH = enter_test_namespaces(INSIDE_MARK, "network namespaces and file capabilities")
    install_stand_in()
    run_unittests()


if __name__ == "__main__":
    main()

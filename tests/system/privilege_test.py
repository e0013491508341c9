"""What privilege the Linux program holds while it runs.

The program needs privilege for one system call, the raw socket's, and must
hold none once its socket is open: not during the echoes, and above all not
while the resolver parses what a name server sent. Each mode runs the program
as it would be installed, and reads its capability sets from /proc while it
waits for an echo nobody answers, and while a name server holds its lookup
without ever answering.

Runs itself inside new namespaces (network, mount, UTS, PID) with the tests'
own names and no echo answered (nivor_testing.prepare_namespace). Needs root.

Environment: NIVOR_BINARY, the program.
"""
import os
import re
import select
import socket
import subprocess
import sys
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from nivor_testing import (ALL_GROUPS, NAME_SERVER, NO_GROUPS, NOBODY, as_user, enter_test_namespaces,  # noqa: E402
                           private_copy, write_sysctl)

INSIDE_MARK = "NIVOR_PRIVILEGE_INSIDE"

# Who runs the program, with which file capability, and which socket the
# kernel then lets it have.
MODES = {
    "root": {"user": None, "capability": None, "ping_group_range": NO_GROUPS, "socket": "raw"},
    "user with cap_net_raw+p": {"user": NOBODY, "capability": "cap_net_raw+p", "ping_group_range": NO_GROUPS,
                                "socket": "raw"},
    "user with cap_net_raw+p, datagram sockets allowed": {"user": NOBODY, "capability": "cap_net_raw+p",
                                                          "ping_group_range": ALL_GROUPS, "socket": "datagram"},
}
# The sets that must be empty; the bounding set only limits what a later
# exec could gain, and the program execs nothing.
HELD_SETS = ("CapInh", "CapPrm", "CapEff", "CapAmb")
# Nothing answers echoes in the namespace, so the first echo waits 5 s.
ANSWERED_NAME = b"zentrale"
BANNER = b"Ping an zentrale.nivor.test[127.0.0.2]\r\n"
SILENT_NAME = b"stumm.nivor.test"
WAIT_S = 10.0

# The namespaces' scratch folder (a tmpfs, which keeps file capabilities), set by main().
SCRATCH = ""


def capability_sets(pid: int) -> dict:
    with open("/proc/%d/status" % pid) as status:
        fields = dict(line.split(":\t", 1) for line in status.read().splitlines() if ":\t" in line)
    return {name: int(fields[name], 16) for name in HELD_SETS + ("CapBnd",)}


def socket_inodes(pid: int) -> set:
    inodes = set()
    for descriptor in os.listdir("/proc/%d/fd" % pid):
        found = re.fullmatch(r"socket:\[(\d+)\]", os.readlink("/proc/%d/fd/%s" % (pid, descriptor)))
        if found:
            inodes.add(found.group(1))
    return inodes


def socket_kinds(inodes: set) -> set:
    """The kinds of ICMP socket among `inodes`, from the kernel's tables (a
    datagram socket shows there once bound)."""
    kinds = set()
    for kind, table in (("datagram", "/proc/net/icmp"), ("raw", "/proc/net/raw")):
        with open(table) as entries:
            if any(line.split()[9] in inodes for line in entries.read().splitlines()[1:]):
                kinds.add(kind)
    return kinds


class Running:
    """The program, its standard output on a terminal so that each line
    arrives as it is written."""

    def __init__(self, binary: str, mode: dict, target: bytes):
        master, slave = os.openpty()
        self.process = subprocess.Popen(as_user(mode["user"]) + [binary, target], stdin=subprocess.DEVNULL,
                                        stdout=slave, stderr=subprocess.DEVNULL,
                                        env={"PATH": "/usr/bin:/bin", "LC_ALL": "C"})
        os.close(slave)
        self.terminal = master
        self.output = b""

    def wait_for_output(self, wanted: bytes) -> bool:
        deadline = time.monotonic() + WAIT_S
        while wanted not in self.output and time.monotonic() < deadline:
            readable, _, _ = select.select([self.terminal], [], [], max(0.0, deadline - time.monotonic()))
            if readable:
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


class PrivilegeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.binaries = {}
        for name, mode in MODES.items():
            # One copy per file capability.
            binary = private_copy(os.environ["NIVOR_BINARY"], SCRATCH, "nivor-%d" % len(cls.binaries))
            if mode["capability"]:
                subprocess.run(["setcap", mode["capability"], binary], check=True)
            cls.binaries[name] = binary

    def held_while(self, name: str, target: bytes, in_phase):
        """Starts the program, waits until `in_phase(running)` says it is
        where it should be, and reads what it holds there: its capability
        sets, its sockets and the kinds of ICMP socket among them."""
        mode = MODES[name]
        write_sysctl("net.ipv4.ping_group_range", mode["ping_group_range"])
        running = Running(self.binaries[name], mode, target)
        try:
            self.assertTrue(in_phase(running), "never got there; it wrote %r" % running.output)
            self.assertIsNone(running.process.poll(), "it ended early: %r" % running.output)
            held = capability_sets(running.process.pid)
            inodes = socket_inodes(running.process.pid)
            kinds = socket_kinds(inodes)
        finally:
            running.stop()
        return held, inodes, kinds

    def assert_holds_nothing(self, held: dict) -> None:
        shown = ", ".join("%s %016x" % (key, value) for key, value in held.items())
        for key in HELD_SETS:
            self.assertEqual(held[key], 0, shown)

    def test_nothing_held_during_the_echoes(self):
        for name in MODES:
            with self.subTest(mode=name):
                held, _, kinds = self.held_while(name, ANSWERED_NAME, echoing)
                self.assert_holds_nothing(held)
                self.assertEqual(kinds, {MODES[name]["socket"]})

    def test_nothing_held_while_a_name_server_holds_the_lookup(self):
        for name in MODES:
            with self.subTest(mode=name), SilentNameServer() as name_server:
                held, sockets, _ = self.held_while(name, SILENT_NAME, lambda running: name_server.query_arrived())
                self.assert_holds_nothing(held)
                # The ICMP socket was opened before the lookup and is kept.
                self.assertEqual(len(sockets), 2, "the ICMP socket and the lookup's")


def main():
    global SCRATCH
    SCRATCH = enter_test_namespaces(INSIDE_MARK, "network namespaces and file capabilities")
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()

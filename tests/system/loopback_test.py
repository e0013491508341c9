"""The Linux program on loopback, inside namespaces of its own.

The whole program runs in new network, mount, UTS and PID namespaces with
the tests' own names (nivor_testing.prepare_namespace), the kernel answering
echoes, so no packet and no lookup leaves them: the real kernel's replies
and timeouts, through both socket kinds (nivor_testing.SOCKET_MODES), on
every architecture. What the program makes of names, arguments and missing
sockets is the end-to-end table's (tests/e2e). The scripts of the README and
the manual pages run against a scripted host instead, the kernel's replies
off.

Environment: NIVOR_BINARY, the program; NIVOR_EMULATOR, what runs it when
it was built for another architecture (nivor_testing.emulated).
"""
import os
import re
import shlex
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from nivor_testing import (SOCKET_KINDS, emulated, enter_test_namespaces,  # noqa: E402
                           exit_listing_test_classes_if_asked, private_copy, run_program, run_unittests,
                           socket_mode, write_sysctl)
from scripted_host import IcmpError, Reply, Responder, in_arrival_order  # noqa: E402

INSIDE_MARK = "NIVOR_LOOPBACK_INSIDE"

# The program's copy in the namespaces' scratch folder, set by main().
BINARY = ""
SCRATCH = ""

SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


class LoopbackFixture(unittest.TestCase):
    def run_nivor(self, *arguments, kind="raw", ignore_echo=False, stdout=subprocess.PIPE):
        prefix = socket_mode(kind)
        write_sysctl("net.ipv4.icmp_echo_ignore_all", "1" if ignore_echo else "0")
        # In the sanitizer build a leak fails the case: LeakSanitizer writes
        # its report to standard error, which every case requires empty, and
        # changes the exit status.
        environment = dict(os.environ)
        environment.setdefault("ASAN_OPTIONS", "detect_leaks=1")
        return run_program(prefix + emulated(BINARY) + list(arguments), timeout=60, stdout=stdout, env=environment)


REPLY = re.compile(rb"Antwort von 127\.0\.0\.1: Zeit=(\d+) ms, Time to Live=64 ms\n")


class EchoesAnswered(LoopbackFixture):
    def test_three_replies_and_the_mean_as_exit_status(self):
        for kind in SOCKET_KINDS:
            for target in ("127.0.0.1", "localhost"):
                with self.subTest(socket=kind, target=target):
                    run = self.run_nivor(target, kind=kind)
                    self.assertEqual(run.stderr, b"")
                    self.assertTrue(run.stdout.startswith(b"Ping an localhost[127.0.0.1]\n"), run.stdout)
                    replies = run.stdout[len(b"Ping an localhost[127.0.0.1]\n"):]
                    times = [int(t) for t in REPLY.findall(replies)]
                    self.assertEqual(len(times), 3, run.stdout)
                    self.assertEqual(b"".join(m.group(0) for m in REPLY.finditer(replies)), replies)
                    self.assertEqual(run.status, sum(times) // 3)
                    # Two pauses of 200 ms stand between the three echoes.
                    self.assertGreaterEqual(run.seconds, 0.4)


class EchoesIgnored(LoopbackFixture):
    def test_first_echo_times_out_after_five_seconds(self):
        expected = (b"Ping an localhost[127.0.0.1]\n"
                    b"Antwort von 0.0.0.0: Zeit=0 ms, Time to Live=0 ms\n"
                    b"Fehler: IcmpEcho-Status=11010")
        for kind in SOCKET_KINDS:
            with self.subTest(socket=kind):
                run = self.run_nivor("127.0.0.1", kind=kind, ignore_echo=True)
                self.assertEqual(run.stdout, expected)
                self.assertEqual(run.stderr, b"")
                self.assertEqual(run.status, 255)
                self.assertGreaterEqual(run.seconds, 5.0)
                self.assertLess(run.seconds, 20.0, "the timeout must end the wait")


class OutputThatCannotBeWritten(LoopbackFixture):
    """A reader that went away, or a full disk, never changes the result:
    the exit status stays the ping's (`nivor host | true` under pipefail)."""

    def closed_pipe(self):
        reader, writer = os.pipe()
        os.close(reader)
        return writer

    def full_device(self):
        return os.open("/dev/full", os.O_WRONLY)

    def test_exit_status_is_the_result(self):
        for output_name, open_output in (("closed pipe", self.closed_pipe), ("full device", self.full_device)):
            for target, statuses in (("127.0.0.1", range(0, 255)), ("nowhere.invalid", [255])):
                with self.subTest(output=output_name, target=target):
                    descriptor = open_output()
                    try:
                        run = self.run_nivor(target, stdout=descriptor)
                    finally:
                        os.close(descriptor)
                    self.assertIn(run.status, statuses)
                    self.assertEqual(run.stderr, b"")


def read_source(path):
    with open(os.path.join(SOURCE_DIR, path), encoding="utf-8") as handle:
        return handle.read()


def readme_script():
    """The script of the README's section on the exit status, as it stands."""
    section = read_source("README.md").split("\n## Exit status\n", 1)[1].split("\n## ", 1)[0]
    return re.search(r"^```sh\n(.*?)^```", section, re.DOTALL | re.MULTILINE).group(1)


def manual_script(page):
    """The example of a manual page that acts on whether a host answers, its
    roff escapes undone."""
    blocks = re.findall(r"^\.nf\n\.RS\n(.*?)^\.RE\n", read_source(page), re.DOTALL | re.MULTILINE)
    [script] = [block for block in blocks if "if [" in block]
    return script.replace("\\-", "-").replace("\\e", "\\")


# Stands in for nivor on the scripts' PATH: runs it, and notes the status the
# script got.
STATUS_NOTING_NIVOR = """#!/bin/sh
eval "$NIVOR_REAL" '"$@"'
status=$?
echo "$status" >"$NIVOR_STATUS"
exit "$status"
"""

# Replies 255 ms after the request: a mean of 255 ms, the status of no
# answer at all. A whole ms, so only a reply a full ms late reads more; on a
# busy machine one in a few runs does, and is run again, up to ATTEMPTS.
IN_255_MS = Reply(delay_ms=255)
UNREACHABLE = IcmpError(delay_ms=1)
ATTEMPTS = 10


class DocumentedScripts(unittest.TestCase):
    """The scripts the README and the manual pages give for "does the host
    answer?", run as they stand against a scripted host that answers in
    255 ms (status 255, as for no answer) and one that does not answer."""

    DOCUMENTS = {
        "README.md": (readme_script, b"%s does not answer\n"),
        "docs/nivor.1": (lambda: manual_script("docs/nivor.1"), b"%s does not answer\n"),
        "docs/nivor.de.1": (lambda: manual_script("docs/nivor.de.1"), b"%s antwortet nicht\n"),
    }
    # the host, its name, what it does with each request in turn, whether it answers
    HOSTS = [
        ("answers in 255 ms", "zentrale", [[IN_255_MS]], True),
        # The echo before a failed one still counts: a mean of 255 again.
        ("answers once in 255 ms, then is unreachable", "zentrale", [[IN_255_MS], [UNREACHABLE]], True),
        ("does not answer", "zentrale", [[]], False),
        ("is not found", "nowhere.invalid", [[]], False),
    ]

    @classmethod
    def setUpClass(cls):
        cls.bin = os.path.join(SCRATCH, "documented-scripts")
        os.makedirs(cls.bin)
        with open(os.path.join(cls.bin, "nivor"), "w") as handle:
            handle.write(STATUS_NOTING_NIVOR)
        os.chmod(os.path.join(cls.bin, "nivor"), 0o755)
        cls.status_file = os.path.join(SCRATCH, "documented-scripts.status")

    def run_script(self, script, target, plan):
        """What the script says about `target`, and the status it got from nivor."""
        raw_socket = socket_mode("raw")
        write_sysctl("net.ipv4.icmp_echo_ignore_all", "1")
        if os.path.exists(self.status_file):
            os.remove(self.status_file)
        responder = Responder(in_arrival_order(plan), spin_ns=2_000_000).start()
        try:
            finished = subprocess.run(["sh", "-c", script], capture_output=True, timeout=60,
                                      env={"PATH": self.bin + ":/usr/bin:/bin", "LC_ALL": "C", "host": target,
                                           "NIVOR_REAL": shlex.join(raw_socket + emulated(BINARY)),
                                           "NIVOR_STATUS": self.status_file})
        finally:
            responder.stop()
            write_sysctl("net.ipv4.icmp_echo_ignore_all", "0")
        with open(self.status_file) as handle:
            return finished.stdout + finished.stderr, int(handle.read())

    def test_a_host_that_answers_is_told_from_one_that_does_not(self):
        for document, (script_of, message) in self.DOCUMENTS.items():
            script = script_of()
            for host, target, plan, answers in self.HOSTS:
                with self.subTest(document=document, host=host):
                    expected = b"" if answers else message % target.encode()
                    # Every run's verdict counts; the runs go on until the
                    # script has met a live host's 255.
                    statuses = []
                    while len(statuses) < ATTEMPTS and 255 not in statuses:
                        said, status = self.run_script(script, target, plan)
                        self.assertEqual(said, expected, script)
                        statuses.append(status)
                    self.assertIn(255, statuses, "the host's replies came late every time")


def main():
    global BINARY, SCRATCH
    exit_listing_test_classes_if_asked()
    SCRATCH = enter_test_namespaces(INSIDE_MARK, "network namespaces", kernel_answers=True)
    BINARY = private_copy(os.environ["NIVOR_BINARY"], SCRATCH)
    run_unittests()


if __name__ == "__main__":
    main()

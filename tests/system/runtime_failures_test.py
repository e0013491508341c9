"""How the Linux program ends where the C++ runtime cannot go on: at once,
killed by SIGABRT, with one line on standard error and nothing else
written, since nothing in it could catch what the runtime would throw
(cmake/NivorOnlyWhatRuns.cmake, app/runtime_failures.cpp).

A probe built as the program is drives the C++ library into each failure;
the program itself runs out of memory under an allocator slipped under it
that fails every large request, its target longer than that. Inside
namespaces of their own, like every run of the program.

Environment: NIVOR_BINARY, the program; NIVOR_PROBE, the probe
(runtime_failures_probe.cpp); NIVOR_FAILING_MALLOC, the allocator
(failing_malloc.cpp)."""
import os
import re
import signal
import sys
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from nivor_testing import enter_test_namespaces, run_program, run_unittests  # noqa: E402

INSIDE_MARK = "NIVOR_RUNTIME_FAILURES_INSIDE"
BINARY = os.environ.get("NIVOR_BINARY", "")
PROBE = os.environ.get("NIVOR_PROBE", "")
FAILING_MALLOC = os.environ.get("NIVOR_FAILING_MALLOC", "")

# failing_malloc.cpp fails requests of this many bytes and more.
FAILING_BYTES = 64 * 1024

OUT_OF_MEMORY = re.escape(b"nivor: out of memory\n")
# Each failure the probe forces, and the one line it must end with.
STOPS = {
    "allocation": OUT_OF_MEMORY,
    "length": re.escape(b"nivor: broken invariant: basic_string::_M_create\n"),
    "range": re.escape(b"nivor: broken invariant: vector::_M_range_check: ") + rb"[^\n]*\n",
    "precondition": re.escape(b"nivor: broken invariant: __pos <= size() (") + rb"\S+/basic_string\.h:\d+\)\n",
}


class StopsAtOnce(unittest.TestCase):
    def assert_stopped(self, run, line):
        self.assertEqual(run.status, -signal.SIGABRT, run.stderr)
        self.assertRegex(run.stderr, b"\\A" + line + b"\\Z")
        self.assertEqual(run.stdout, b"")

    def test_each_failure_of_the_library_ends_the_probe_with_its_line(self):
        for failure, line in STOPS.items():
            with self.subTest(failure=failure):
                self.assert_stopped(run_program([PROBE, failure], timeout=30), line)

    def test_an_allocation_that_may_fail_returns_null_and_goes_on(self):
        run = run_program([PROBE, "allocation-without-throwing"], timeout=30)
        self.assertEqual((run.status, run.stdout, run.stderr), (0, b"null\n", b""))

    def test_the_program_out_of_memory_stops_before_it_pings(self):
        environment = dict(os.environ, LD_PRELOAD=FAILING_MALLOC)
        # Its copy of the target is the first request that large.
        for length in (FAILING_BYTES, 100000):
            with self.subTest(target_bytes=length):
                run = run_program([BINARY, "a" * length], timeout=30, env=environment)
                self.assert_stopped(run, OUT_OF_MEMORY)


def main():
    enter_test_namespaces(INSIDE_MARK, "network namespaces, in which the program runs", kernel_answers=True)
    run_unittests()


if __name__ == "__main__":
    main()

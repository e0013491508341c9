"""What the native program links: none of the C++ runtime's exception
support (the unwinder, the personality routine, the default terminate
handler and its name demangler), which NIVOR never runs
(cmake/NivorOnlyWhatRuns.cmake), and read-only sections, `size`'s text,
within their budget.

Environment: NIVOR_BINARY, the program as built (its symbols still in it);
NIVOR_NM and NIVOR_READELF, the build's tools; NIVOR_TEXT_BUDGET, the budget
in bytes (the CMake cache variable of that name)."""
import os
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from nivor_testing import loaded_sections, run_unittests  # noqa: E402

BINARY = os.environ.get("NIVOR_BINARY", "")
NM = os.environ.get("NIVOR_NM") or "nm"
READELF = os.environ.get("NIVOR_READELF") or "readelf"
TEXT_BUDGET = int(os.environ.get("NIVOR_TEXT_BUDGET", "0"))

# A symbol of each part that must not come back, and the part it names.
NEVER_LINKED = {
    "__cxa_demangle": "the name demangler",
    "_ZN9__gnu_cxx27__verbose_terminate_handlerEv": "the default terminate handler",
    "_ZSt9terminatev": "std::terminate",
    "__gxx_personality_v0": "the personality routine",
    "__cxa_throw": "the throwing of exceptions",
    "__cxa_begin_catch": "the catching of exceptions",
    "__cxa_allocate_exception": "the exceptions' memory pool",
    "_Unwind_RaiseException": "the unwinder",
    "_Unwind_Resume": "the unwinder",
    "_Unwind_Find_FDE": "the unwinder",
}


def defined_symbols():
    listing = subprocess.run([NM, "--defined-only", BINARY], capture_output=True, text=True, check=True).stdout
    return {line.split()[-1] for line in listing.splitlines() if len(line.split()) == 3}


class OnlyWhatRuns(unittest.TestCase):
    def test_no_exception_support_is_linked(self):
        symbols = defined_symbols()
        # Its own symbols are there to be read: a stripped program would pass unseen.
        self.assertIn("main", symbols)
        self.assertIn("_Z8PingHostNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE", symbols)
        back = ["%s (%s)" % (symbol, part) for symbol, part in NEVER_LINKED.items() if symbol in symbols]
        self.assertEqual(back, [], "linked again")

    def test_no_exception_tables(self):
        names = [name for name, _, _ in loaded_sections(BINARY, READELF)]
        self.assertIn(".text", names)
        self.assertNotIn(".gcc_except_table", names, "some code linked in catches or cleans up after exceptions")

    def test_read_only_sections_within_the_budget(self):
        self.assertGreater(TEXT_BUDGET, 0, "NIVOR_TEXT_BUDGET names no budget")
        text = sum(size for _, size, flags in loaded_sections(BINARY, READELF) if "W" not in flags)
        self.assertLessEqual(text, TEXT_BUDGET, "%d bytes of read-only sections, past the budget of %d (the CMake "
                             "cache variable NIVOR_TEXT_BUDGET)" % (text, TEXT_BUDGET))


if __name__ == "__main__":
    run_unittests()

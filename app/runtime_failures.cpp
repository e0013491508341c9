// Where the C++ runtime cannot go on: memory ran out, or the C++ library
// found one of its preconditions broken (an index past the end, a length
// it cannot hold). NIVOR is built without exceptions (see
// cmake/NivorOnlyWhatRuns.cmake), so nothing could catch what the runtime
// would throw: the program ends here at once, with one line on standard
// error, and the runtime's exception support is never linked.
#include <bits/functexcept.h>  // the library's hooks defined below

#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

[[noreturn]] void Stop(const char* reason, const char* detail) {
    // Standard error is unbuffered: the line is out before the abort, and
    // writing it needs no memory.
    std::fprintf(stderr, "nivor: %s%s\n", reason, detail);
    std::abort();
}

[[noreturn]] void OutOfMemory() { Stop("out of memory", ""); }

[[noreturn]] void BrokenInvariant(const char* what) { Stop("broken invariant: ", what); }

// Every allocation a distinct address, even of 0 bytes.
void* Allocate(std::size_t size) noexcept { return std::malloc(size != 0 ? size : 1); }

}  // namespace

// The replaceable allocation functions that would throw, or catch what the
// throwing one throws. The library's other forms call these.
void* operator new(std::size_t size) {
    void* memory = Allocate(size);
    if (memory == nullptr) OutOfMemory();
    return memory;
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }

// libstdc++ calls these where it would throw; its own build without
// exceptions makes them abort.
namespace std {

void __throw_bad_alloc() { OutOfMemory(); }
void __throw_bad_array_new_length() { OutOfMemory(); }
void __throw_bad_exception() { BrokenInvariant("bad_exception"); }
void __throw_bad_cast() { BrokenInvariant("bad_cast"); }
void __throw_bad_typeid() { BrokenInvariant("bad_typeid"); }
void __throw_logic_error(const char* what) { BrokenInvariant(what); }
void __throw_domain_error(const char* what) { BrokenInvariant(what); }
void __throw_invalid_argument(const char* what) { BrokenInvariant(what); }
void __throw_length_error(const char* what) { BrokenInvariant(what); }
void __throw_out_of_range(const char* what) { BrokenInvariant(what); }
void __throw_out_of_range_fmt(const char* format, ...) { BrokenInvariant(format); }
void __throw_runtime_error(const char* what) { BrokenInvariant(what); }
void __throw_range_error(const char* what) { BrokenInvariant(what); }
void __throw_overflow_error(const char* what) { BrokenInvariant(what); }
void __throw_underflow_error(const char* what) { BrokenInvariant(what); }

// A precondition the library checks (_GLIBCXX_ASSERTIONS) that does not hold.
void __glibcxx_assert_fail(const char* file, int line, const char*, const char* condition) noexcept {
    std::fprintf(stderr, "nivor: broken invariant: %s (%s:%d)\n", condition, file, line);
    std::abort();
}

}  // namespace std

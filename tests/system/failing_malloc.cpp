// Slipped under a program by LD_PRELOAD: every request for at least
// kFailingBytes fails, as when memory has run out; smaller ones are the C
// library's.
#include <cstddef>

extern "C" void* __libc_malloc(std::size_t size);

namespace {

constexpr std::size_t kFailingBytes = 64 * 1024;

}  // namespace

extern "C" void* malloc(std::size_t size) { return size >= kFailingBytes ? nullptr : __libc_malloc(size); }

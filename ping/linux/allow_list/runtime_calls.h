// System calls that a runtime linked into the program makes on its own,
// beyond the echoes' (the sanitizers' allocator and leak check, say): the
// build picks the file that lists them, none for a plain build.
#ifndef NIVOR_PING_LINUX_ALLOW_LIST_RUNTIME_CALLS_H
#define NIVOR_PING_LINUX_ALLOW_LIST_RUNTIME_CALLS_H

#include <cstddef>

struct RuntimeCalls {
    const long* numbers;
    std::size_t count;
};

RuntimeCalls CallsOfTheRuntime();

#endif

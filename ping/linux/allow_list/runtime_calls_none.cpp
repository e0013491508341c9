/*
 * For a plain build, reports that the runtime makes no system calls of its own beyond the echoes'.
 */
#include "runtime_calls.h"

// With a count of zero, the filter's loop over the numbers never reads the null pointer.
RuntimeCalls CallsOfTheRuntime() { return RuntimeCalls{nullptr, 0}; }

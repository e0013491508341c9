// The system calls left to the process that holds the ICMP socket, once it
// needs nothing more than its echoes, its pauses, its output and its exit: a
// seccomp filter, checked against the architecture, that ends the process
// at any other call. So code that goes wrong there (a reply that fooled the
// packet judge, say) can open nothing, exec nothing, and turn the raw socket
// to nothing but echo requests: setsockopt may set only a request's TTL and
// type of service, memory may be mapped but never executable.
//
// May touch: the process's no_new_privs and its own filter.
#ifndef NIVOR_PING_LINUX_ALLOW_LIST_ALLOW_LIST_H
#define NIVOR_PING_LINUX_ALLOW_LIST_ALLOW_LIST_H

// Installs the filter for good. False where the kernel (or an emulator:
// qemu-user refuses every filter) has none, or the architecture is one the
// filter does not know: the process then goes on without it.
bool AllowOnlyTheEchoes();

#endif

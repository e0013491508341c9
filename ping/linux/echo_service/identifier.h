// The echo identifier of a datagram ICMP socket: its local port. The kernel
// hands ports out in sequence, so a host that never saw a request could
// guess its identifier and, stepping through the 16-bit sequence numbers,
// answer it. A drawn identifier keeps 32 bits of every request secret, as
// on raw sockets. But the kernel lets a second socket bind a port another
// holds, without an error, and then hands the replies to one of them only:
// a shared identifier loses replies, which is worse than a guessable one.
#ifndef NIVOR_PING_LINUX_ECHO_SERVICE_IDENTIFIER_H
#define NIVOR_PING_LINUX_ECHO_SERVICE_IDENTIFIER_H

#include <cstdint>

// Binds the unbound datagram ICMP socket `descriptor` to a drawn identifier
// that no other socket holds, checked in the kernel's table of them
// (/proc/net/icmp) before and after the bind. A socket that turns out to
// share its identifier cannot be bound again: a fresh one takes its
// descriptor, and the draw is repeated, a bounded number of times. Where the
// table cannot be read, nothing can be drawn, or every draw is taken, the
// kernel chooses, as it never hands out a held one. False when the socket
// could not be bound or replaced; else `identifier` holds what the kernel
// reports.
bool BindUnpredictableIdentifier(int descriptor, std::uint16_t& identifier);

#endif

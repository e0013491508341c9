// The echo identifier of a datagram ICMP socket: its local port. The kernel
// hands ports out in sequence, so a host that never saw a request could
// guess its identifier and, stepping through the 16-bit sequence numbers,
// answer it. A drawn identifier keeps 32 bits of every request secret, as
// on raw sockets. But the kernel lets a second socket bind a port another
// holds, without an error, and then hands the replies to the newest of them
// only: binding one that is held would take another program's replies.
// Nor can anything keep a socket bound later from taking ours: only a raw
// socket's replies are safe from that.
#ifndef NIVOR_PING_LINUX_ECHO_SERVICE_IDENTIFIER_H
#define NIVOR_PING_LINUX_ECHO_SERVICE_IDENTIFIER_H

#include <cstddef>
#include <cstdint>

// Room to read the kernel's table of ICMP sockets (/proc/net/icmp) into,
// kept off the stack. The kernel walks the table from its start again for
// every page read, so a table of many thousand sockets takes seconds to read
// whole: only tables that fit here are read, and in one pass.
struct IdentifierScratch {
    std::uint8_t held[65536 / 8];  // one bit per identifier
    char table[32 * 1024];
};

// Binds the unbound datagram ICMP socket `descriptor` to a drawn identifier
// that the kernel's table, read once, lists for no other socket. Where the
// table is larger than `scratch` holds, cannot be read or is not in the
// kernel's form, nothing can be drawn, or every draw is listed, the kernel
// chooses, as it never hands out a held one. False when the socket could
// not be bound; else `identifier` holds what the kernel reports.
bool BindUnpredictableIdentifier(int descriptor, IdentifierScratch& scratch, std::uint16_t& identifier);

#endif

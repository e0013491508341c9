// Name lookups, kept apart from the process that holds the ICMP socket. The
// C library's resolver parses what name servers send and loads whatever
// modules nsswitch.conf names: code that must never hold a raw socket or a
// privilege. So a lookup runs in a child process that holds neither: forked
// once the parent has given up its privilege, every descriptor but its
// channel closed, and it sends the host entry back over a pipe; the parent
// reads that as untrusted input (host_entry_message.h). Only a process that
// held no privilege and holds a datagram socket, which its caller may open
// anyway, looks up in place.
//
// May touch: fork, a pipe, the child's descriptors and its wait; in the
// child, the C library's resolver.
#ifndef NIVOR_PING_LINUX_RESOLVER_RESOLVER_H
#define NIVOR_PING_LINUX_RESOLVER_RESOLVER_H

#include <netdb.h>
#include <sys/socket.h>

// From here on lookups run in this process, where nothing is held that its
// caller could not hold. Until it is called they run apart.
void LetLookupsRunInPlace();

// gethostbyname's lookup: the host entry, valid until the next lookup, or
// null where the name has none or the lookup could not run.
hostent* LookUpName(const char* name);

// gethostbyaddr's lookup, likewise.
hostent* LookUpAddress(const void* address, socklen_t length, int family);

#endif

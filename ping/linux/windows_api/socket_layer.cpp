// The socket layer, where the platform needs no start-up; its lookups are
// the resolver's, apart from the process that holds the ICMP socket where
// that holds what the network must not reach.
#include "platform.h"
#include "resolver.h"

namespace {
constexpr WORD kGrantedVersion = 0x0101;
constexpr int kBadPointer = 10014;  // the number Winsock gives for it
}  // namespace

int WSAStartup(WORD /*requested_version*/, LPWSADATA data) {
    if (data == nullptr) return kBadPointer;
    data->wVersion = kGrantedVersion;
    data->wHighVersion = kGrantedVersion;
    return 0;
}

int WSACleanup(void) { return 0; }

// In place of the C library's functions of these names: a program's own
// definition is the one its calls reach.
hostent* gethostbyname(const char* name) { return LookUpName(name); }

hostent* gethostbyaddr(const void* address, socklen_t length, int family) {
    return LookUpAddress(address, length, family);
}

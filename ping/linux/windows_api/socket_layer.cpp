// The socket layer, where the platform needs no start-up.
#include "platform.h"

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

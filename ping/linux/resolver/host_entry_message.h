// The one message a resolver process sends back: the host entry of one
// lookup, or that there is none. Pure, so that what a resolver process hands
// back, which the process holding the socket must read as untrusted input,
// is checked by tests and a fuzzer on every length and count.
#ifndef NIVOR_PING_LINUX_RESOLVER_HOST_ENTRY_MESSAGE_H
#define NIVOR_PING_LINUX_RESOLVER_HOST_ENTRY_MESSAGE_H

#include <cstddef>
#include <cstdint>

namespace host_entry {

// Longer than any name DNS carries, escaped or not.
constexpr std::size_t kLongestName = 4095;
// An IPv6 address; the host ping takes only 4-byte IPv4 ones.
constexpr std::size_t kLongestAddress = 16;

// The fields of a C library host entry the host ping reads: the official
// name, the address family and length, and the first address, the only one
// it uses.
struct HostEntry {
    bool found;
    std::uint16_t family;
    std::uint16_t address_length;
    bool has_address;
    std::uint8_t address[kLongestAddress];
    std::size_t name_length;
    char name[kLongestName + 1];  // NUL-terminated
};

constexpr std::size_t kLargestMessage = 1 + 2 + 2 + 1 + 2 + kLongestName + kLongestAddress;

// Writes `entry` into `buffer`; returns the message's length, or 0 where it
// does not fit or breaks a limit above.
std::size_t Encode(const HostEntry& entry, std::uint8_t* buffer, std::size_t capacity);

// Reads a message whole: true only where every field lies within its limit,
// the name holds no NUL, and the lengths account for every byte.
bool Decode(const std::uint8_t* message, std::size_t length, HostEntry& entry);

}  // namespace host_entry

#endif

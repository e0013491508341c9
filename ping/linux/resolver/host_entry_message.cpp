/*
 * Turns a host lookup result into a flat byte message and parses such a message back. Encode
 * writes a single not-found byte, or a found header followed by the name and at most one address.
 * Decode zeroes the entry and reads every field through Reader, whose bounds checks stop any read
 * past the end. It then rejects an address count above one, lengths over the limits, trailing
 * bytes, or a NUL inside the name. Only after all of that does it copy the name, NUL-terminated,
 * and the address.
 */
#include "host_entry_message.h"

#include <cstring>

namespace host_entry {

namespace {

// Layout: found (1 byte: 0 or 1; a message of 0 ends there), family (2),
// address length (2), address count (1: 0 or 1), name length (2), the
// name, the address. Multi-byte fields in network byte order.
constexpr std::uint8_t kNotFound = 0;
constexpr std::uint8_t kFound = 1;

// Writes the low 16 bits high byte first and advances the caller's pointer, so successive calls
// lay fields end to end.
void Put16(std::uint8_t*& at, std::size_t value) {
    *at++ = static_cast<std::uint8_t>(value >> 8);
    *at++ = static_cast<std::uint8_t>(value);
}

// A reader that never reads past the message's end.
struct Reader {
    const std::uint8_t* at;
    std::size_t left;

    // Gives out bytes only when that many remain; on refusal neither at nor left moves.
    bool Take(std::size_t count, const std::uint8_t*& taken) {
        if (count > left) return false;
        taken = at;
        at += count;
        left -= count;
        return true;
    }
    bool Byte(std::uint8_t& value) {
        const std::uint8_t* taken = nullptr;
        if (!Take(1, taken)) return false;
        value = taken[0];
        return true;
    }
    bool U16(std::uint16_t& value) {
        const std::uint8_t* taken = nullptr;
        if (!Take(2, taken)) return false;
        value = static_cast<std::uint16_t>((taken[0] << 8) | taken[1]);
        return true;
    }
};

}  // namespace

std::size_t Encode(const HostEntry& entry, std::uint8_t* buffer, std::size_t capacity) {
    if (!entry.found) {
        if (capacity < 1) return 0;
        buffer[0] = kNotFound;
        return 1;
    }
    // The address length is sent even when no address follows; only its bytes are left out.
    // Example: a 9-byte name and a 4-byte address give 1+2+2+1+2+9+4 = 21 bytes.
    const std::size_t address_bytes = entry.has_address ? entry.address_length : 0;
    if (entry.name_length > kLongestName || entry.address_length > kLongestAddress) return 0;
    const std::size_t length = 1 + 2 + 2 + 1 + 2 + entry.name_length + address_bytes;
    if (length > capacity) return 0;
    std::uint8_t* at = buffer;
    *at++ = kFound;
    Put16(at, entry.family);
    Put16(at, entry.address_length);
    *at++ = entry.has_address ? 1 : 0;
    Put16(at, entry.name_length);
    std::memcpy(at, entry.name, entry.name_length);
    at += entry.name_length;
    std::memcpy(at, entry.address, address_bytes);
    return length;
}

bool Decode(const std::uint8_t* message, std::size_t length, HostEntry& entry) {
    // Zeroed first, so found and has_address read false on every path that returns false.
    std::memset(&entry, 0, sizeof entry);
    Reader reader{message, length};
    std::uint8_t found = 0;
    if (!reader.Byte(found) || found > kFound) return false;
    // A not-found message is exactly one byte; anything after it fails.
    if (found == kNotFound) return reader.left == 0;
    std::uint8_t address_count = 0;
    std::uint16_t name_length = 0;
    if (!reader.U16(entry.family) || !reader.U16(entry.address_length) || !reader.Byte(address_count) ||
        !reader.U16(name_length)) {
        return false;
    }
    if (address_count > 1 || entry.address_length > kLongestAddress || name_length > kLongestName) return false;
    const std::uint8_t* name = nullptr;
    const std::uint8_t* address = nullptr;
    // The count is 0 or 1 here, so this is either no bytes or the whole stated address length.
    const std::size_t address_bytes = address_count * entry.address_length;
    if (!reader.Take(name_length, name) || !reader.Take(address_bytes, address) || reader.left != 0) return false;
    // A C string ends at its first NUL: one inside would cut the name short.
    if (std::memchr(name, '\0', name_length) != nullptr) return false;
    std::memcpy(entry.name, name, name_length);
    entry.name[name_length] = '\0';
    entry.name_length = name_length;
    std::memcpy(entry.address, address, address_bytes);
    entry.has_address = address_count == 1;
    entry.found = true;
    return true;
}

}  // namespace host_entry

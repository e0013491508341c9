#include "identifier.h"

#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

namespace {

// Even with half the identifiers held, all draws are listed once in four
// billion runs.
constexpr int kDraws = 32;

bool IsHeld(const IdentifierScratch& scratch, std::uint16_t identifier) {
    return ((static_cast<unsigned>(scratch.held[identifier / 8]) >> (identifier % 8)) & 1u) != 0;
}

void MarkHeld(IdentifierScratch& scratch, std::uint16_t identifier) {
    scratch.held[identifier / 8] = static_cast<std::uint8_t>(scratch.held[identifier / 8] | (1u << (identifier % 8)));
}

bool IsHex(char letter) {
    return (letter >= '0' && letter <= '9') || (letter >= 'a' && letter <= 'f') || (letter >= 'A' && letter <= 'F');
}

unsigned HexValue(char letter) {
    if (letter >= '0' && letter <= '9') return static_cast<unsigned>(letter - '0');
    return static_cast<unsigned>((letter | 0x20) - 'a' + 10);
}

// The port after the colon of "address:port", both in hex; false for any
// other form, or a port beyond four digits.
bool PortOf(const char* field, std::size_t length, std::uint16_t& port) {
    const char* colon = static_cast<const char*>(std::memchr(field, ':', length));
    if (colon == nullptr || colon == field) return false;
    const std::size_t digits = length - static_cast<std::size_t>(colon + 1 - field);
    if (digits == 0 || digits > 4) return false;
    unsigned value = 0;
    for (const char* at = field; at < field + length; ++at) {
        if (at == colon) continue;
        if (!IsHex(*at)) return false;
        if (at > colon) value = value * 16 + HexValue(*at);
    }
    port = static_cast<std::uint16_t>(value);
    return true;
}

// The next blank-separated field of a line, from `at` on.
const char* NextField(const char* at, const char* end, std::size_t& length) {
    while (at < end && *at == ' ') ++at;
    const char* field = at;
    while (at < end && *at != ' ') ++at;
    length = static_cast<std::size_t>(at - field);
    return field;
}

// The kernel's form of a line, as far as it is judged: a number, the local
// and the remote address:port, and seven fields more, up to the inode.
constexpr int kFieldsOfALine = 10;

// One line of the table, without its end: "sl: local-address:port
// remote-address:port st tx:rx tr:when retransmits uid timeout inode ...",
// addresses and ports in hex. Only its local port is used, the identifier
// of a bound datagram ICMP socket.
bool ParseLine(const char* line, const char* end, std::uint16_t& port) {
    const char* fields[kFieldsOfALine];
    std::size_t lengths[kFieldsOfALine];
    const char* at = line;
    for (int field = 0; field < kFieldsOfALine; ++field) {
        fields[field] = NextField(at, end, lengths[field]);
        if (lengths[field] == 0) return false;
        at = fields[field] + lengths[field];
    }
    std::uint16_t remote_port = 0;
    const bool numbered = lengths[0] >= 2 && fields[0][lengths[0] - 1] == ':';
    return numbered && PortOf(fields[1], lengths[1], port) && PortOf(fields[2], lengths[2], remote_port);
}

// The table, read once, up to what scratch.table holds; false where it is
// larger, cannot be read, or is not in the kernel's form: then nothing can
// be told of who holds what.
bool ReadHeld(IdentifierScratch& scratch) {
    std::memset(scratch.held, 0, sizeof scratch.held);
    std::FILE* table = std::fopen("/proc/net/icmp", "re");
    if (table == nullptr) return false;
    // Unbuffered: the kernel hands out a page per read whatever is asked,
    // and a buffer of the C library's would copy each page once more.
    std::setvbuf(table, nullptr, _IONBF, 0);
    const std::size_t length = std::fread(scratch.table, 1, sizeof scratch.table, table);
    // A full buffer may hold only the table's start.
    const bool whole = std::ferror(table) == 0 && length < sizeof scratch.table;
    std::fclose(table);
    if (!whole) return false;
    const char* end = scratch.table + length;
    const char* line = static_cast<const char*>(std::memchr(scratch.table, '\n', length));  // past the heading
    if (line == nullptr) return false;
    for (++line; line < end;) {
        const char* line_end = static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
        std::uint16_t port = 0;
        // A line without its end is not the form we know.
        if (line_end == nullptr || !ParseLine(line, line_end, port)) return false;
        MarkHeld(scratch, port);
        line = line_end + 1;
    }
    return true;
}

// False when no unpredictable value is at hand, or every draw is held.
bool DrawFree(const IdentifierScratch& scratch, std::uint16_t& identifier) {
    for (int draw = 0; draw < kDraws; ++draw) {
        if (getrandom(&identifier, sizeof identifier, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof identifier)) {
            return false;
        }
        // 0 would ask the kernel to choose.
        if (identifier != 0 && !IsHeld(scratch, identifier)) return true;
    }
    return false;
}

bool BindTo(int descriptor, std::uint16_t identifier) {
    sockaddr_in local;
    std::memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_port = htons(identifier);
    return bind(descriptor, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
}

bool ReadBack(int descriptor, std::uint16_t& identifier) {
    sockaddr_in local;
    std::memset(&local, 0, sizeof local);
    socklen_t length = sizeof local;
    if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
    identifier = ntohs(local.sin_port);
    return true;
}

}  // namespace

bool BindUnpredictableIdentifier(int descriptor, IdentifierScratch& scratch, std::uint16_t& identifier) {
    std::uint16_t drawn = 0;
    // A kernel that refuses a held port leaves the socket unbound, for it
    // to choose.
    const bool bound = ReadHeld(scratch) && DrawFree(scratch, drawn) && BindTo(descriptor, drawn);
    return (bound || BindTo(descriptor, 0)) && ReadBack(descriptor, identifier);
}

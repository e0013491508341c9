#include "identifier.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t kIdentifiers = 65536;
// Even with half the identifiers held, all of one look's draws are taken
// once in four billion looks.
constexpr int kDrawsPerLook = 32;
// Sockets spent on identifiers that another socket took between the look
// and the bind: only a process that binds what it sees us draw does that
// more than once in a lifetime.
constexpr int kBinds = 4;
constexpr unsigned long kNoInode = 0;

// The identifiers the kernel's table lists, one bit each.
struct HeldIdentifiers {
    std::uint8_t bits[kIdentifiers / 8];

    bool Has(std::uint16_t identifier) const {
        return ((static_cast<unsigned>(bits[identifier / 8]) >> (identifier % 8)) & 1u) != 0;
    }
    void Add(std::uint16_t identifier) {
        bits[identifier / 8] = static_cast<std::uint8_t>(bits[identifier / 8] | (1u << (identifier % 8)));
    }
};

// Calls `each(identifier, inode)` for every bound datagram ICMP socket of
// this network namespace. The table has a heading, then one line each:
// "sl: local-address:port remote-address:port st tx:rx tr:when retransmits
// uid timeout inode ...", addresses and ports in hex. False when it cannot
// be read, or a line is not in that form: then nothing can be told of who
// holds what.
//
// Read by hand, not by sscanf: the C library's scanner costs more
// instructions than the rest of the program's own code together.
constexpr int kFieldsUpToInode = 10;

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

bool DecimalOf(const char* field, std::size_t length, unsigned long& value) {
    if (length == 0 || length > 19) return false;
    value = 0;
    for (const char* at = field; at < field + length; ++at) {
        if (*at < '0' || *at > '9') return false;
        value = value * 10 + static_cast<unsigned long>(*at - '0');
    }
    return true;
}

// One line of the table: its local port and its socket's inode.
bool ParseLine(const char* line, std::uint16_t& port, unsigned long& inode) {
    const char* fields[kFieldsUpToInode];
    std::size_t lengths[kFieldsUpToInode];
    const char* at = line;
    for (int field = 0; field < kFieldsUpToInode; ++field) {
        while (*at == ' ') ++at;
        fields[field] = at;
        while (*at != ' ' && *at != '\n' && *at != '\0') ++at;
        lengths[field] = static_cast<std::size_t>(at - fields[field]);
        if (lengths[field] == 0) return false;
    }
    const bool numbered = lengths[0] >= 2 && fields[0][lengths[0] - 1] == ':';
    return numbered && PortOf(fields[1], lengths[1], port) && DecimalOf(fields[9], lengths[9], inode);
}

template <typename Each>
bool ForEachBoundSocket(Each each) {
    std::FILE* table = std::fopen("/proc/net/icmp", "re");
    if (table == nullptr) return false;
    // The kernel walks the table from its start for every read: read by
    // the page, not by the kilobyte the C library picks for /proc, or a
    // table of many thousand sockets takes seconds.
    char buffer[4096];
    std::setvbuf(table, buffer, _IOFBF, sizeof buffer);
    char line[512];
    bool understood = std::fgets(line, sizeof line, table) != nullptr;  // the heading
    while (understood && std::fgets(line, sizeof line, table) != nullptr) {
        std::uint16_t port = 0;
        unsigned long inode = kNoInode;
        // A line without its end did not fit: not the form we know.
        understood = std::strchr(line, '\n') != nullptr && ParseLine(line, port, inode);
        if (understood) each(port, inode);
    }
    understood = understood && std::ferror(table) == 0;
    std::fclose(table);
    return understood;
}

bool ReadHeld(HeldIdentifiers& held) {
    std::memset(&held, 0, sizeof held);
    return ForEachBoundSocket([&held](std::uint16_t identifier, unsigned long) { held.Add(identifier); });
}

// Whether the table lists `identifier` for the socket `inode` and no other.
bool HeldOnlyBy(std::uint16_t identifier, unsigned long inode) {
    bool ours = false;
    bool another = false;
    const bool read = ForEachBoundSocket([&](std::uint16_t listed, unsigned long holder) {
        if (listed != identifier) return;
        if (holder == inode) {
            ours = true;
        } else {
            another = true;
        }
    });
    return read && ours && !another;
}

// False when no unpredictable value is at hand, or every draw is held.
bool DrawFree(const HeldIdentifiers& held, std::uint16_t& identifier) {
    for (int draw = 0; draw < kDrawsPerLook; ++draw) {
        if (getrandom(&identifier, sizeof identifier, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof identifier)) {
            return false;
        }
        // 0 would ask the kernel to choose.
        if (identifier != 0 && !held.Has(identifier)) return true;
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

unsigned long InodeOf(int descriptor) {
    struct stat status;
    return fstat(descriptor, &status) == 0 ? static_cast<unsigned long>(status.st_ino) : kNoInode;
}

// A bound socket cannot be bound again: a fresh one takes its descriptor.
bool TakeFreshSocket(int descriptor) {
    const int fresh = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fresh < 0) return false;
    const bool taken = dup3(fresh, descriptor, O_CLOEXEC) == descriptor;
    close(fresh);
    return taken;
}

}  // namespace

bool BindUnpredictableIdentifier(int descriptor, std::uint16_t& identifier) {
    HeldIdentifiers held;
    for (int attempt = 0; attempt < kBinds; ++attempt) {
        std::uint16_t drawn = 0;
        if (!ReadHeld(held) || !DrawFree(held, drawn)) break;
        if (!BindTo(descriptor, drawn)) {
            // A kernel that refuses a held port leaves the socket unbound.
            if (errno == EADDRINUSE) continue;
            return false;
        }
        if (HeldOnlyBy(drawn, InodeOf(descriptor))) return ReadBack(descriptor, identifier);
        if (!TakeFreshSocket(descriptor)) return false;
    }
    return BindTo(descriptor, 0) && ReadBack(descriptor, identifier);
}

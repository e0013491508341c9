#include "resolver.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host_entry_message.h"

namespace {

using host_entry::HostEntry;

// The C library's reentrant lookups need room for the entry's strings; a
// child that needs more than this has been handed something absurd.
constexpr std::size_t kFirstLookupRoom = 1024;
constexpr std::size_t kMostLookupRoom = 1024 * 1024;
constexpr int kLongestDescriptorLoop = 1 << 20;

struct Lookup {
    bool by_name;
    const char* name;      // gethostbyname's
    const void* address;   // gethostbyaddr's
    socklen_t address_length;
    int family;
};

// What the last lookup found, in the form gethostbyname hands out; owned
// here as the C library owns its own.
struct Result {
    HostEntry entry;
    char* aliases[1];
    char* addresses[2];
    hostent view;
    // The child's message, one byte more than any may have.
    std::uint8_t message[host_entry::kLargestMessage + 1];
};

Result& LastResult() {
    static Result result;
    return result;
}

bool& InPlace() {
    static bool in_place = false;
    return in_place;
}

int RunLibraryLookup(const Lookup& lookup, hostent& found, char* room, std::size_t room_size, hostent*& result) {
    int lookup_error = 0;
    if (lookup.by_name) return gethostbyname_r(lookup.name, &found, room, room_size, &result, &lookup_error);
    return gethostbyaddr_r(lookup.address, lookup.address_length, lookup.family, &found, room, room_size, &result,
                           &lookup_error);
}

// The first address of a C library entry, where it has one that fits.
void TakeFirstAddress(const hostent& found, HostEntry& entry) {
    entry.family = static_cast<std::uint16_t>(found.h_addrtype);
    const bool fits = found.h_length >= 0 && static_cast<std::size_t>(found.h_length) <= host_entry::kLongestAddress;
    entry.address_length = fits ? static_cast<std::uint16_t>(found.h_length) : 0;
    if (!fits || found.h_addr_list == nullptr || found.h_addr_list[0] == nullptr) return;
    std::memcpy(entry.address, found.h_addr_list[0], entry.address_length);
    entry.has_address = true;
}

// The C library's lookup, in this process. An entry the message cannot
// carry counts as none.
void LookUpHere(const Lookup& lookup, HostEntry& entry) {
    std::memset(&entry, 0, sizeof entry);
    for (std::size_t room_size = kFirstLookupRoom; room_size <= kMostLookupRoom; room_size *= 2) {
        char* room = static_cast<char*>(std::malloc(room_size));
        if (room == nullptr) return;
        hostent found;
        hostent* result = nullptr;
        const int error = RunLibraryLookup(lookup, found, room, room_size, result);
        if (error == 0 && result != nullptr && result->h_name != nullptr) {
            entry.name_length = std::strlen(result->h_name);
            entry.found = entry.name_length <= host_entry::kLongestName;
            if (entry.found) std::memcpy(entry.name, result->h_name, entry.name_length + 1);
            TakeFirstAddress(*result, entry);
        }
        std::free(room);
        if (error != ERANGE) return;
    }
}

bool WriteWhole(int descriptor, const std::uint8_t* data, std::size_t length) {
    while (length > 0) {
        const ssize_t written = write(descriptor, data, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

// Kernels before 5.9 and some emulators lack close_range: then one call per
// descriptor, up to the limit on descriptors.
void CloseDescriptors(unsigned first, unsigned last) {
    if (first > last || close_range(first, last, 0) == 0) return;
    rlimit limit{0, 0};
    const rlim_t open_at_most = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : kLongestDescriptorLoop;
    const unsigned end = static_cast<unsigned>(open_at_most < kLongestDescriptorLoop ? open_at_most : kLongestDescriptorLoop);
    for (unsigned descriptor = first; descriptor <= last && descriptor < end; ++descriptor) {
        close(static_cast<int>(descriptor));
    }
}

// Leaves the child nothing but its channel: the standard streams on
// /dev/null (closed, where it cannot be opened), every other descriptor
// closed, the ICMP socket among them. Returns the channel's new number.
int KeepOnlyChannel(int channel) {
    // Out of the standard streams' way: a parent started without them may
    // have been handed one of their numbers for it.
    const int moved = fcntl(channel, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return -1;
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int standard = 0; standard < 3; ++standard) {
        if (null < 0) {
            close(standard);
        } else if (null != standard) {
            dup2(null, standard);
        }
    }
    CloseDescriptors(3, static_cast<unsigned>(moved) - 1);
    CloseDescriptors(static_cast<unsigned>(moved) + 1, ~0u);
    return moved;
}

// The child: dies with its parent, looks up, writes the message, ends
// without running anything of the parent's at exit.
[[noreturn]] void LookUpAsChild(const Lookup& lookup, int channel, pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0UL, 0UL, 0UL);
    if (getppid() != parent) _exit(1);
    const int kept = KeepOnlyChannel(channel);
    if (kept < 0) _exit(1);
    Result& result = LastResult();
    LookUpHere(lookup, result.entry);
    const std::size_t length = host_entry::Encode(result.entry, result.message, sizeof result.message);
    _exit(length > 0 && WriteWhole(kept, result.message, length) ? 0 : 1);
}

// Reads until the end of the channel, or one byte past what a message may
// hold; returns how much was read.
std::size_t ReadMessage(int channel, std::uint8_t* message, std::size_t capacity) {
    std::size_t length = 0;
    while (length < capacity) {
        const ssize_t got = read(channel, message + length, capacity - length);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        length += static_cast<std::size_t>(got);
    }
    return length;
}

// False where the child sent nothing that reads as a message: no entry.
bool LookUpApart(const Lookup& lookup, Result& result) {
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "nivor: cannot start the resolver: %s\n", std::strerror(errno));
        return false;
    }
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        LookUpAsChild(lookup, channel[1], parent);
    }
    const int fork_error = errno;
    close(channel[1]);
    if (child < 0) {
        close(channel[0]);
        std::fprintf(stderr, "nivor: cannot start the resolver: %s\n", std::strerror(fork_error));
        return false;
    }
    const std::size_t length = ReadMessage(channel[0], result.message, sizeof result.message);
    close(channel[0]);
    // Whatever the child does once it has answered, it does no more.
    kill(child, SIGKILL);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return length < sizeof result.message && host_entry::Decode(result.message, length, result.entry);
}

hostent* AsHostent(Result& result) {
    HostEntry& entry = result.entry;
    if (!entry.found) return nullptr;
    result.aliases[0] = nullptr;
    result.addresses[0] = entry.has_address ? reinterpret_cast<char*>(entry.address) : nullptr;
    result.addresses[1] = nullptr;
    result.view.h_name = entry.name;
    result.view.h_aliases = result.aliases;
    result.view.h_addrtype = entry.family;
    result.view.h_length = entry.address_length;
    result.view.h_addr_list = result.addresses;
    return &result.view;
}

hostent* LookUp(const Lookup& lookup) {
    Result& result = LastResult();
    if (InPlace()) {
        LookUpHere(lookup, result.entry);
    } else if (!LookUpApart(lookup, result)) {
        return nullptr;
    }
    return AsHostent(result);
}

}  // namespace

void LetLookupsRunInPlace() { InPlace() = true; }

hostent* LookUpName(const char* name) { return LookUp(Lookup{true, name, nullptr, 0, 0}); }

hostent* LookUpAddress(const void* address, socklen_t length, int family) {
    return LookUp(Lookup{false, nullptr, address, length, family});
}

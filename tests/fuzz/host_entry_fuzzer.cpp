// Feeds arbitrary bytes to the reader of the resolver process's message, as
// a hostile resolver could send them. The sanitizers report any read past
// the message; a message read as an entry must write back to exactly its
// own bytes, so that no field was taken from beyond what the lengths say.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host_entry_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A private copy of exactly the bytes given, so an overread cannot hide
    // in the fuzzer's own buffer.
    const std::vector<std::uint8_t> message(data, data + size);
    host_entry::HostEntry entry;
    if (!host_entry::Decode(message.data(), message.size(), entry)) return 0;
    std::uint8_t written[host_entry::kLargestMessage];
    const std::size_t length = host_entry::Encode(entry, written, sizeof written);
    if (length != size || std::memcmp(written, message.data(), size) != 0) std::abort();
    return 0;
}

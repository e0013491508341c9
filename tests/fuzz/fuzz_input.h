// How the packet fuzzer reads an input, shared with the replay of its seeds
// (replay_seeds.cpp): the request every input is judged against, and what
// the judges of datagram sockets and of their error queue are given.
#ifndef NIVOR_TESTS_FUZZ_FUZZ_INPUT_H
#define NIVOR_TESTS_FUZZ_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "packet_judge.h"

namespace fuzz_input {

// An IPv4 address in network byte order, on a machine of either byte order.
inline std::uint32_t Address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    const std::uint8_t octets[4] = {a, b, c, d};
    std::uint32_t address;
    std::memcpy(&address, octets, sizeof address);
    return address;
}

// The request make_seeds.py makes its seeds for.
inline const icmp::EchoIdentity kOurs{Address(127, 0, 0, 2), 0x4E49, 0x0102};
inline const std::uint32_t kElsewhere = Address(127, 0, 0, 3);

// A datagram socket's input comes from our destination, unless its last
// byte is 128 or more.
inline std::uint32_t DatagramSender(const std::uint8_t* data, std::size_t size) {
    return size > 0 && data[size - 1] >= 128 ? kElsewhere : kOurs.destination;
}

// An error from the error queue: ICMP type and code, a byte choosing the
// destination the error says our request went to (ours below 128), then
// the quoted echo header.
struct QueuedError {
    std::uint8_t type;
    std::uint8_t code;
    std::uint32_t destination;
    std::vector<std::uint8_t> quoted;
};

inline bool ReadQueuedError(const std::uint8_t* data, std::size_t size, QueuedError& error) {
    if (size < 3) return false;
    error = {data[0], data[1], data[2] < 128 ? kOurs.destination : kElsewhere, {data + 3, data + size}};
    return true;
}

inline icmp::Judgement JudgeQueuedError(const QueuedError& error) {
    return icmp::JudgeQueuedError(error.type, error.code, kElsewhere, error.destination, error.quoted.data(),
                                  error.quoted.size(), 1, kOurs);
}

}  // namespace fuzz_input

#endif

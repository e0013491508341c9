// Feeds arbitrary bytes to every judge. The sanitizers report any read past
// a length that was not checked; the checks below, made on the bytes
// themselves, abort on any verdict the bytes do not bear out: a packet
// judged ours must carry our identifier, sequence and sender, an error
// judged ours must quote our request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "packet_judge.h"

namespace {

using fuzz_input::kElsewhere;
using fuzz_input::kOurs;

void Require(bool holds) {
    if (!holds) std::abort();
}

std::uint16_t ReadU16(const std::uint8_t* at) { return static_cast<std::uint16_t>((at[0] << 8) | at[1]); }

// In network byte order, as the judge hands addresses out.
std::uint32_t ReadAddress(const std::uint8_t* at) {
    std::uint32_t address;
    std::memcpy(&address, at, sizeof address);
    return address;
}

// `header` holds at least 8 bytes of an ICMP header of type `type`, code 0,
// with our identifier and sequence.
void RequireOurEcho(const std::vector<std::uint8_t>& bytes, std::size_t header, std::uint8_t type) {
    Require(bytes.size() >= header + icmp::kHeaderSize);
    Require(bytes[header] == type && bytes[header + 1] == 0);
    Require(ReadU16(&bytes[header + 4]) == kOurs.identifier && ReadU16(&bytes[header + 6]) == kOurs.sequence);
}

// Where the IP header that starts at `at` ends, as its own length field says.
std::size_t AfterIpHeader(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    Require(bytes.size() >= at + icmp::kMinimumIpHeaderSize && (bytes[at] >> 4) == 4);
    return at + static_cast<std::size_t>(bytes[at] & 0x0F) * 4;
}

void CheckRaw(const std::vector<std::uint8_t>& packet) {
    const icmp::Judgement judgement = icmp::JudgeRawPacket(packet.data(), packet.size(), kOurs);
    if (judgement.verdict == icmp::Verdict::kNotOurs) return;
    const std::size_t message = AfterIpHeader(packet, 0);
    Require(packet[9] == icmp::kProtocolIcmp && judgement.sender == ReadAddress(&packet[12]));
    if (judgement.verdict == icmp::Verdict::kOurReply) {
        Require(judgement.status == IP_SUCCESS && judgement.sender == kOurs.destination);
        RequireOurEcho(packet, message, icmp::kEchoReply);
        return;
    }
    Require(judgement.status == icmp::StatusForError(packet[message], packet[message + 1]));
    Require(judgement.status != IP_SUCCESS);
    const std::size_t quoted = message + icmp::kHeaderSize;
    const std::size_t quoted_message = AfterIpHeader(packet, quoted);
    Require(packet[quoted + 9] == icmp::kProtocolIcmp && ReadAddress(&packet[quoted + 16]) == kOurs.destination);
    RequireOurEcho(packet, quoted_message, icmp::kEchoRequest);
}

void CheckDatagram(const std::vector<std::uint8_t>& message, std::uint32_t sender) {
    const icmp::Judgement judgement = icmp::JudgeDatagramPacket(message.data(), message.size(), sender, 64, kOurs);
    if (judgement.verdict == icmp::Verdict::kNotOurs) return;
    Require(judgement.verdict == icmp::Verdict::kOurReply && judgement.status == IP_SUCCESS);
    Require(sender == kOurs.destination && judgement.sender == sender);
    RequireOurEcho(message, 0, icmp::kEchoReply);
}

void CheckQueuedError(const std::vector<std::uint8_t>& input) {
    fuzz_input::QueuedError error;
    if (!fuzz_input::ReadQueuedError(input.data(), input.size(), error)) return;
    const icmp::Judgement judgement = fuzz_input::JudgeQueuedError(error);
    if (judgement.verdict == icmp::Verdict::kNotOurs) return;
    Require(judgement.verdict == icmp::Verdict::kOurError && judgement.sender == kElsewhere);
    Require(judgement.status != IP_SUCCESS && judgement.status == icmp::StatusForError(error.type, error.code));
    Require(error.destination == kOurs.destination);
    RequireOurEcho(error.quoted, 0, icmp::kEchoRequest);
}

// Random bytes almost never carry a valid checksum, which would keep the
// fuzzer out of everything behind the check: mend it where it can sit.
void MendChecksum(std::vector<std::uint8_t>& bytes, std::size_t message) {
    if (bytes.size() < message + icmp::kHeaderSize) return;
    bytes[message + 2] = 0;
    bytes[message + 3] = 0;
    const std::uint16_t checksum = icmp::InternetChecksum(&bytes[message], bytes.size() - message);
    bytes[message + 2] = static_cast<std::uint8_t>(checksum >> 8);
    bytes[message + 3] = static_cast<std::uint8_t>(checksum & 0xFF);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Private copies of exactly the bytes given, so an overread cannot hide
    // in the fuzzer's own buffer.
    std::vector<std::uint8_t> packet(data, data + size);
    CheckRaw(packet);
    if (size > 0) {
        MendChecksum(packet, static_cast<std::size_t>(packet[0] & 0x0F) * 4);
        CheckRaw(packet);
    }
    std::vector<std::uint8_t> message(data, data + size);
    const std::uint32_t sender = fuzz_input::DatagramSender(data, size);
    CheckDatagram(message, sender);
    MendChecksum(message, 0);
    CheckDatagram(message, sender);
    CheckQueuedError(std::vector<std::uint8_t>(data, data + size));
    return 0;
}

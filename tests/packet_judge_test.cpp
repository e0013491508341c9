// The packet judge against handmade packets: what counts as our reply or our
// error, and what is ignored however it is malformed.
#include "packet_judge.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The identity the judge must match; Put16 writes both values big-endian, so the BuildEchoRequest
// test expects bytes 4E 49 01 02 at offsets 4 to 7.
constexpr std::uint16_t kIdentifier = 0x4E49;
constexpr std::uint16_t kSequence = 0x0102;

// inet_pton leaves the address in network byte order in s_addr, so PutAddress can copy its bytes
// as they lie in memory without any swap.
std::uint32_t Address(const char* dotted) {
    in_addr in{};
    inet_pton(AF_INET, dotted, &in);
    return in.s_addr;
}

// kHost is the pinged target, kRouter the sender of every ICMP error, and kUs the local source
// that our requests come from and that replies go to.
const std::uint32_t kHost = Address("127.0.0.2");
const std::uint32_t kRouter = Address("127.0.0.9");
const std::uint32_t kUs = Address("127.0.0.1");
// The judge compares packets against these three values: destination host, identifier and
// sequence.
const icmp::EchoIdentity kOurs{kHost, kIdentifier, kSequence};

// Writes a 16-bit field most significant byte first, as network order needs; for example, 0x0102
// becomes bytes 01 and 02.
void Put16(Bytes& bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<std::uint8_t>(value >> 8);
    bytes[at + 1] = static_cast<std::uint8_t>(value);
}

// Copies the address's in-memory bytes in order, which already are in network order because
// Address keeps s_addr unchanged.
void PutAddress(Bytes& bytes, std::size_t at, std::uint32_t address) {
    const auto* octets = reinterpret_cast<const std::uint8_t*>(&address);
    for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = octets[i];
}

// Builds an ICMP message from an 8-byte header followed by the body. The checksum is computed
// last, over the whole message, while bytes 2 and 3 are still zero from the constructor. A
// receiver that sums the finished message therefore gets 0.
Bytes Icmp(std::uint8_t type, std::uint8_t code, std::uint16_t identifier, std::uint16_t sequence,
           const Bytes& body = {}) {
    Bytes message(8, 0);
    message[0] = type;
    message[1] = code;
    Put16(message, 4, identifier);
    Put16(message, 6, sequence);
    message.insert(message.end(), body.begin(), body.end());
    Put16(message, 2, icmp::InternetChecksum(message.data(), message.size()));
    return message;
}

// An IPv4 header claiming `words` 32-bit words in front of `payload`; never
// shorter than the fixed header, so a claim below five words is a lie.
Bytes Ip(std::uint32_t source, std::uint32_t destination, std::uint8_t ttl, const Bytes& payload,
         std::uint8_t words = 5, std::uint8_t protocol = icmp::kProtocolIcmp) {
    // A claimed header length below five words still yields 20 bytes while the IHL nibble keeps
    // the false value; for example, words=15 yields a 60-byte header.
    Bytes packet(std::max<std::size_t>(static_cast<std::size_t>(words) * 4, 20), 0);
    // Version 4 goes in the high nibble and the word count in the low nibble: 0x40 | 6 = 0x46.
    packet[0] = static_cast<std::uint8_t>(0x40 | words);
    // The total length counts header plus payload; for example, 20 + 8 = 28 for kReplyMessage. The
    // IP header checksum at offset 10 stays zero.
    Put16(packet, 2, static_cast<std::uint16_t>(packet.size() + payload.size()));
    packet[8] = ttl;
    packet[9] = protocol;
    PutAddress(packet, 12, source);
    PutAddress(packet, 16, destination);
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

// The request we would send: from us to the host, carrying our identifier and sequence. Error rows
// quote it as the packet that caused them.
Bytes OurRequest() { return Ip(kUs, kHost, 255, Icmp(icmp::kEchoRequest, 0, kIdentifier, kSequence)); }

// An error from the router to us, with identifier and sequence zero and the quoted packet as its
// body; the default TTL of 250 is the value the error rows expect back.
Bytes ErrorQuoting(std::uint8_t type, std::uint8_t code, const Bytes& quoted, std::uint8_t ttl = 250) {
    return Ip(kRouter, kUs, ttl, Icmp(type, code, 0, 0, quoted));
}

// Cuts a packet after it is built, so its length fields still claim the full size; for example, 27
// ends the packet inside the 8-byte ICMP header that starts at 20.
Bytes Truncated(Bytes bytes, std::size_t length) {
    bytes.resize(length);
    return bytes;
}

// Flips bit 0x40 after the checksum was computed, so the checksum no longer matches; at offset 0
// it turns 0x45 into 0x05, which is version 0 rather than version 4.
Bytes WithCorruptByte(Bytes bytes, std::size_t at) {
    bytes[at] ^= 0x40;
    return bytes;
}

// Expected outcome of one raw packet. Status, sender and ttl are asserted only for rows that are
// not ignored, so the zeros in ignored rows are filler.
struct RawCase {
    const char* name;
    Bytes packet;
    icmp::Verdict verdict;
    std::uint32_t status;
    std::uint32_t sender;
    std::uint8_t ttl;
};

const icmp::Verdict kReply = icmp::Verdict::kOurReply;
const icmp::Verdict kError = icmp::Verdict::kOurError;
const icmp::Verdict kIgnored = icmp::Verdict::kNotOurs;

// An 8-byte echo reply carrying our identity, used both inside IP packets and on its own as
// datagram payload.
const Bytes kReplyMessage = Icmp(icmp::kEchoReply, 0, kIdentifier, kSequence);

// Offsets below count from the packet start. A reply counts only from kHost with code 0. An
// error's sender and TTL come from the outer IP header, so they are kRouter and 250.
// QuoteWithIpOptions quotes a 28-byte header, which the judge must skip by its IHL. BadChecksum
// flips the sequence's high byte at 26 (20 + 6). ErrorWithBadChecksum flips byte 30, which lies
// inside the quote, because the quote starts at 28 (20 + 8). QuoteIhlBeyondTheQuote claims a
// 60-byte header inside a 28-byte quote.
const RawCase kRawCases[] = {
    {"ReplyIhl5", Ip(kHost, kUs, 42, kReplyMessage), kReply, 0, kHost, 42},
    {"ReplyIhl6", Ip(kHost, kUs, 42, kReplyMessage, 6), kReply, 0, kHost, 42},
    {"ReplyWithPayload", Ip(kHost, kUs, 64, Icmp(icmp::kEchoReply, 0, kIdentifier, kSequence, {1, 2, 3})), kReply, 0,
     kHost, 64},
    {"ReplyTruncatedInIcmpHeader", Truncated(Ip(kHost, kUs, 42, kReplyMessage), 27), kIgnored, 0, 0, 0},
    {"OnlyAnIpHeader", Truncated(Ip(kHost, kUs, 42, kReplyMessage), 20), kIgnored, 0, 0, 0},
    {"ShorterThanAnIpHeader", Truncated(Ip(kHost, kUs, 42, kReplyMessage), 19), kIgnored, 0, 0, 0},
    {"Empty", Bytes{}, kIgnored, 0, 0, 0},
    {"IhlBeyondThePacket", Truncated(Ip(kHost, kUs, 42, kReplyMessage, 15), 40), kIgnored, 0, 0, 0},
    {"IhlBelowFive", Ip(kHost, kUs, 42, kReplyMessage, 4), kIgnored, 0, 0, 0},
    {"NotIpVersion4", WithCorruptByte(Ip(kHost, kUs, 42, kReplyMessage), 0), kIgnored, 0, 0, 0},
    {"NotIcmp", Ip(kHost, kUs, 42, kReplyMessage, 5, 17), kIgnored, 0, 0, 0},
    {"OtherIdentifier", Ip(kHost, kUs, 42, Icmp(icmp::kEchoReply, 0, kIdentifier + 1, kSequence)), kIgnored, 0, 0, 0},
    {"OtherSequence", Ip(kHost, kUs, 42, Icmp(icmp::kEchoReply, 0, kIdentifier, kSequence - 1)), kIgnored, 0, 0, 0},
    {"BadChecksum", WithCorruptByte(Ip(kHost, kUs, 42, kReplyMessage), 26), kIgnored, 0, 0, 0},
    {"ReplyFromAnotherHost", Ip(kRouter, kUs, 42, kReplyMessage), kIgnored, 0, 0, 0},
    {"ReplyWithNonzeroCode", Ip(kHost, kUs, 42, Icmp(icmp::kEchoReply, 1, kIdentifier, kSequence)), kIgnored, 0, 0, 0},
    {"OurOwnRequestOnLoopback", OurRequest(), kIgnored, 0, 0, 0},
    {"NetUnreachable", ErrorQuoting(3, 0, OurRequest()), kError, 11002, kRouter, 250},
    {"HostUnreachable", ErrorQuoting(3, 1, OurRequest()), kError, 11003, kRouter, 250},
    {"PortUnreachable", ErrorQuoting(3, 3, OurRequest()), kError, 11005, kRouter, 250},
    {"FragmentationNeeded", ErrorQuoting(3, 4, OurRequest()), kError, 11009, kRouter, 250},
    {"TtlExpiredInTransit", ErrorQuoting(11, 0, OurRequest(), 61), kError, 11013, kRouter, 61},
    {"TtlExpiredInReassembly", ErrorQuoting(11, 1, OurRequest()), kError, 11014, kRouter, 250},
    {"ParameterProblem", ErrorQuoting(12, 0, OurRequest()), kError, 11015, kRouter, 250},
    {"SourceQuench", ErrorQuoting(4, 0, OurRequest()), kError, 11016, kRouter, 250},
    {"QuoteWithIpOptions", ErrorQuoting(3, 1, Ip(kUs, kHost, 1, Icmp(8, 0, kIdentifier, kSequence), 7)), kError,
     11003, kRouter, 250},
    {"RedirectIsNoAnswer", ErrorQuoting(5, 1, OurRequest()), kIgnored, 0, 0, 0},
    {"ErrorForSomeoneElsesIdentifier", ErrorQuoting(3, 1, Ip(kUs, kHost, 1, Icmp(8, 0, 7, kSequence))), kIgnored, 0,
     0, 0},
    {"ErrorForAnotherSequence", ErrorQuoting(3, 1, Ip(kUs, kHost, 1, Icmp(8, 0, kIdentifier, 9))), kIgnored, 0, 0, 0},
    {"ErrorForAnotherDestination", ErrorQuoting(3, 1, Ip(kUs, kRouter, 1, Icmp(8, 0, kIdentifier, kSequence))),
     kIgnored, 0, 0, 0},
    {"ErrorQuotingAReply", ErrorQuoting(3, 1, Ip(kUs, kHost, 1, Icmp(0, 0, kIdentifier, kSequence))), kIgnored, 0, 0,
     0},
    {"ErrorQuotingUdp", ErrorQuoting(3, 3, Ip(kUs, kHost, 1, Icmp(8, 0, kIdentifier, kSequence), 5, 17)), kIgnored, 0,
     0, 0},
    {"QuoteCutInsideTheEchoHeader", ErrorQuoting(3, 1, Truncated(OurRequest(), 27)), kIgnored, 0, 0, 0},
    {"QuoteWithIhlBelowFive", ErrorQuoting(3, 1, Ip(kUs, kHost, 1, Icmp(8, 0, kIdentifier, kSequence), 4)), kIgnored,
     0, 0, 0},
    {"QuoteIhlBeyondTheQuote", ErrorQuoting(3, 1, Truncated(Ip(kUs, kHost, 1, Bytes(8, 0), 15), 28)), kIgnored, 0, 0,
     0},
    {"ErrorWithBadChecksum", WithCorruptByte(ErrorQuoting(3, 1, OurRequest()), 30), kIgnored, 0, 0, 0},
};

// Names the row in failure messages instead of dumping its bytes.
void PrintTo(const RawCase& row, std::ostream* out) { *out << row.name; }

// Feeds each row's bytes, IP header included, to JudgeRawPacket together with kOurs.
class RawPacketTest : public testing::TestWithParam<RawCase> {};

TEST_P(RawPacketTest, IsJudgedAsExpected) {
    const RawCase& raw = GetParam();
    const icmp::Judgement judgement = icmp::JudgeRawPacket(raw.packet.data(), raw.packet.size(), kOurs);
    EXPECT_EQ(judgement.verdict, raw.verdict);
    // For ignored packets only the verdict is specified.
    if (raw.verdict == kIgnored) return;
    EXPECT_EQ(judgement.status, raw.status);
    EXPECT_EQ(judgement.sender, raw.sender);
    EXPECT_EQ(judgement.ttl, raw.ttl);
}

// gtest requires each parameter name to be unique and made only of letters, digits and
// underscores, which every row name is.
INSTANTIATE_TEST_SUITE_P(Handmade, RawPacketTest, testing::ValuesIn(kRawCases),
                         [](const testing::TestParamInfo<RawCase>& param_info) { return param_info.param.name; });

// The datagram form gets the ICMP message with no IP header in front; sender and TTL come in as
// arguments and must come back unchanged.
TEST(DatagramPacketTest, TakesSenderAndTtlFromTheSocket) {
    const icmp::Judgement reply = icmp::JudgeDatagramPacket(kReplyMessage.data(), kReplyMessage.size(), kHost, 42, kOurs);
    EXPECT_EQ(reply.verdict, kReply);
    EXPECT_EQ(reply.status, 0u);
    EXPECT_EQ(reply.sender, kHost);
    EXPECT_EQ(reply.ttl, 42);
}

// The "with an IP header" case shows the datagram judge expects the ICMP header at byte 0. The
// "truncated" case ends one byte short of the 8-byte header. The corrupt case flips the sequence's
// low byte at offset 7.
TEST(DatagramPacketTest, IgnoresWhatIsNotOurReply) {
    const Bytes corrupt = WithCorruptByte(kReplyMessage, 7);
    const Bytes other_sequence = Icmp(icmp::kEchoReply, 0, kIdentifier, kSequence + 1);
    const Bytes other_identifier = Icmp(icmp::kEchoReply, 0, kIdentifier + 1, kSequence);
    const Bytes request = Icmp(icmp::kEchoRequest, 0, kIdentifier, kSequence);
    const Bytes with_header = Ip(kHost, kUs, 42, kReplyMessage);
    const struct {
        const char* name;
        Bytes bytes;
        std::uint32_t sender;
    } cases[] = {
        {"bad checksum", corrupt, kHost},
        {"other sequence", other_sequence, kHost},
        {"other identifier", other_identifier, kHost},
        {"a request", request, kHost},
        {"truncated", Truncated(kReplyMessage, 7), kHost},
        {"empty", Bytes{}, kHost},
        {"from another host", kReplyMessage, kRouter},
        {"with an IP header", with_header, kHost},
    };
    // Every case uses TTL 42; the streamed name identifies which case failed.
    for (const auto& item : cases) {
        EXPECT_EQ(icmp::JudgeDatagramPacket(item.bytes.data(), item.bytes.size(), item.sender, 42, kOurs).verdict,
                  kIgnored)
            << item.name;
    }
}

// The arguments are type, code, error sender, the destination the error names, the quoted ICMP
// message without an IP header, its length and the TTL. The first call counts; each call after it
// changes one thing: the sequence, the destination (kRouter instead of kHost), the type (a
// redirect), a 7-byte quote, or an empty null quote.
TEST(QueuedErrorTest, CountsOnlyErrorsQuotingOurRequest) {
    const Bytes ours = Icmp(icmp::kEchoRequest, 0, kIdentifier, kSequence);
    const icmp::Judgement error = icmp::JudgeQueuedError(11, 0, kRouter, kHost, ours.data(), ours.size(), 61, kOurs);
    EXPECT_EQ(error.verdict, kError);
    EXPECT_EQ(error.status, 11013u);
    EXPECT_EQ(error.sender, kRouter);
    EXPECT_EQ(error.ttl, 61);

    const Bytes other = Icmp(icmp::kEchoRequest, 0, kIdentifier, kSequence + 1);
    EXPECT_EQ(icmp::JudgeQueuedError(3, 1, kRouter, kHost, other.data(), other.size(), 61, kOurs).verdict, kIgnored);
    EXPECT_EQ(icmp::JudgeQueuedError(3, 1, kRouter, kRouter, ours.data(), ours.size(), 61, kOurs).verdict, kIgnored);
    EXPECT_EQ(icmp::JudgeQueuedError(5, 0, kRouter, kHost, ours.data(), ours.size(), 61, kOurs).verdict, kIgnored);
    EXPECT_EQ(icmp::JudgeQueuedError(3, 1, kRouter, kHost, ours.data(), 7, 61, kOurs).verdict, kIgnored);
    EXPECT_EQ(icmp::JudgeQueuedError(3, 1, kRouter, kHost, nullptr, 0, 61, kOurs).verdict, kIgnored);
}

// expected[code] holds the status for type 3 with that code. Codes of type 3 outside 0 to 15, such
// as 200, fall back to the code-1 status. Type 11 gives its code-1 status only for code 1 and its
// code-0 status for every other code, such as 7. Types that are not errors give 0.
TEST(StatusForErrorTest, MapsEveryUnreachableCode) {
    const std::uint32_t expected[] = {11002, 11003, 11004, 11005, 11009, 11012, 11002, 11003,
                                      11003, 11002, 11003, 11002, 11003, 11003, 11003, 11003};
    // The unary plus promotes the uint8_t, so a failure prints the code as a number rather than as
    // a character.
    for (std::uint8_t code = 0; code < 16; ++code) EXPECT_EQ(icmp::StatusForError(3, code), expected[code]) << +code;
    EXPECT_EQ(icmp::StatusForError(3, 200), 11003u);
    EXPECT_EQ(icmp::StatusForError(11, 0), 11013u);
    EXPECT_EQ(icmp::StatusForError(11, 1), 11014u);
    EXPECT_EQ(icmp::StatusForError(11, 7), 11013u);
    EXPECT_EQ(icmp::StatusForError(12, 0), 11015u);
    EXPECT_EQ(icmp::StatusForError(4, 0), 11016u);
    const std::uint8_t other_types[] = {0, 5, 8, 9, 13, 255};
    for (const std::uint8_t type : other_types) EXPECT_EQ(icmp::StatusForError(type, 0), 0u) << +type;
}

// The return value is the byte count written, 8 plus the payload length. It is 0 when the buffer
// cannot hold the header (7 < 8) or when header plus payload does not fit (8 + 9 > 16).
TEST(BuildEchoRequestTest, WritesAnEchoRequestWithAValidChecksum) {
    std::uint8_t buffer[16] = {};
    const std::uint8_t payload[3] = {0xAB, 0xCD, 0xEF};
    ASSERT_EQ(icmp::BuildEchoRequest(buffer, sizeof buffer, kIdentifier, kSequence, payload, 3), 11u);
    EXPECT_EQ(buffer[0], icmp::kEchoRequest);
    EXPECT_EQ(buffer[1], 0);
    EXPECT_EQ(buffer[4], 0x4E);
    EXPECT_EQ(buffer[5], 0x49);
    EXPECT_EQ(buffer[6], 0x01);
    EXPECT_EQ(buffer[7], 0x02);
    // The last payload byte lands at 8 + 2 = 10.
    EXPECT_EQ(buffer[10], 0xEF);
    // Summing a message whose checksum field is already filled in gives 0, which is how a correct
    // checksum is recognised.
    EXPECT_EQ(icmp::InternetChecksum(buffer, 11), 0);
    EXPECT_EQ(icmp::BuildEchoRequest(buffer, sizeof buffer, kIdentifier, kSequence, nullptr, 0), 8u);
    EXPECT_EQ(icmp::InternetChecksum(buffer, 8), 0);
    EXPECT_EQ(icmp::BuildEchoRequest(buffer, 7, kIdentifier, kSequence, nullptr, 0), 0u);
    EXPECT_EQ(icmp::BuildEchoRequest(buffer, sizeof buffer, kIdentifier, kSequence, payload, 9), 0u);
}

TEST(InternetChecksumTest, MatchesTheRfcExample) {
    // RFC 1071's worked example: the sum of these words is 0xDDF2.
    const std::uint8_t words[] = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
    // The complement of 0xDDF2, truncated to 16 bits, is 0x220D.
    EXPECT_EQ(icmp::InternetChecksum(words, sizeof words), static_cast<std::uint16_t>(~0xDDF2));
    const std::uint8_t odd[] = {0x01};
    // A trailing odd byte is summed as the high half of a word, giving 0x0100, whose complement is
    // 0xFEFF.
    EXPECT_EQ(icmp::InternetChecksum(odd, 1), static_cast<std::uint16_t>(~0x0100));
}

}  // namespace

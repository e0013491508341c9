// What a resolver process sends back, read as the untrusted input it is:
// every length and count checked, nothing read past the message.
#include "host_entry_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A message by its fields: found, family, address length, address count,
// name length, then the name and the address bytes as given.
Bytes Message(std::uint8_t found, std::uint16_t family, std::uint16_t address_length, std::uint8_t count,
              std::uint16_t name_length, const std::string& name, const Bytes& address) {
    // Every 16-bit field goes high byte first, so family 2 becomes the bytes 0 and 2; the header
    // is eight bytes, then the name and the address bytes follow.
    Bytes message = {found,
                     static_cast<std::uint8_t>(family >> 8),
                     static_cast<std::uint8_t>(family),
                     static_cast<std::uint8_t>(address_length >> 8),
                     static_cast<std::uint8_t>(address_length),
                     count,
                     static_cast<std::uint8_t>(name_length >> 8),
                     static_cast<std::uint8_t>(name_length)};
    // The name goes in without a terminating NUL, and name_length is passed separately, so a row
    // can claim a length that the bytes do not match.
    for (const char letter : name) message.push_back(static_cast<std::uint8_t>(letter));
    for (const std::uint8_t byte : address) message.push_back(byte);
    return message;
}

const Bytes kLoopback = {127, 0, 0, 1};
// A found entry of 8 + 9 + 4 = 21 bytes: family 2, one four-byte loopback address and the name
// "localhost"; most refused rows cut or bend this message.
const Bytes kGood = Message(1, 2, 4, 1, 9, "localhost", kLoopback);

// The message is taken by value, so kGood itself stays whole.
Bytes WithoutLast(Bytes message) {
    message.pop_back();
    return message;
}

Bytes WithExtra(Bytes message) {
    message.push_back(0);
    return message;
}

struct MessageCase {
    const char* name;
    Bytes message;
};

// Lets gtest print a row by its name rather than by its bytes.
void PrintTo(const MessageCase& row, std::ostream* out) { *out << row.name; }

// For example, CutInTheName keeps 12 bytes: the header plus 4 of the 9 name letters.
// ANameLengthBeyondTheMessage claims 200 name bytes where only 13 follow.
const MessageCase kRefused[] = {
    {"Empty", {}},
    {"FoundIsNeitherZeroNorOne", Message(2, 2, 4, 1, 9, "localhost", kLoopback)},
    {"NotFoundWithMore", {0, 0}},
    {"CutInTheHeader", Bytes(kGood.begin(), kGood.begin() + 5)},
    {"CutInTheName", Bytes(kGood.begin(), kGood.begin() + 12)},
    {"CutInTheAddress", WithoutLast(kGood)},
    {"ATrailingByte", WithExtra(kGood)},
    {"TwoAddresses", Message(1, 2, 4, 2, 9, "localhost", {127, 0, 0, 1, 127, 0, 0, 2})},
    {"AnAddressLongerThanIPv6", Message(1, 2, 17, 1, 1, "a", Bytes(17, 1))},
    {"ANameLongerThanTheLimit", Message(1, 2, 4, 1, 4096, std::string(4096, 'a'), kLoopback)},
    {"ANameLengthBeyondTheMessage", Message(1, 2, 4, 1, 200, "localhost", kLoopback)},
    {"ANulInTheName", Message(1, 2, 4, 1, 9, std::string("local\0ost", 9), kLoopback)},
};

class RefusedMessageTest : public testing::TestWithParam<MessageCase> {};

TEST_P(RefusedMessageTest, IsNoEntry) {
    host_entry::HostEntry entry;
    const Bytes& message = GetParam().message;
    EXPECT_FALSE(host_entry::Decode(message.data(), message.size(), entry));
    // A refused message must also read as no entry.
    EXPECT_FALSE(entry.found);
}

// Each instance is named after its row, so row names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(Table, RefusedMessageTest, testing::ValuesIn(kRefused),
                         [](const testing::TestParamInfo<MessageCase>& param_info) { return param_info.param.name; });

TEST(HostEntryMessageTest, AnEntryReadsBackAsItWasWritten) {
    host_entry::HostEntry written{};
    written.found = true;
    written.family = 2;
    written.address_length = 4;
    written.has_address = true;
    std::copy(kLoopback.begin(), kLoopback.end(), written.address);
    // Uses the longest name allowed, so the encoded message is as large as kLargestMessage allows
    // for this entry.
    const std::string name(host_entry::kLongestName, 'n');
    std::copy(name.begin(), name.end(), written.name);
    written.name_length = name.size();
    std::uint8_t buffer[host_entry::kLargestMessage];
    const std::size_t length = host_entry::Encode(written, buffer, sizeof buffer);
    ASSERT_GT(length, 0u);
    host_entry::HostEntry read;
    ASSERT_TRUE(host_entry::Decode(buffer, length, read));
    // Reading read.name as a C string only works if Decode ends the name with a NUL.
    EXPECT_EQ(std::string(read.name), name);
    EXPECT_EQ(read.family, 2);
    EXPECT_EQ(read.address_length, 4);
    EXPECT_TRUE(read.has_address);
    EXPECT_EQ(Bytes(read.address, read.address + 4), kLoopback);
    // One byte short of room: nothing is written.
    EXPECT_EQ(host_entry::Encode(written, buffer, length - 1), 0u);
}

// One entry is reused across the three messages, so each Decode must overwrite what the one before
// it left.
TEST(HostEntryMessageTest, NoEntryAndAnEntryWithoutAddressesReadBack) {
    host_entry::HostEntry entry;
    const Bytes not_found = {0};
    ASSERT_TRUE(host_entry::Decode(not_found.data(), not_found.size(), entry));
    EXPECT_FALSE(entry.found);
    // An address count of 0 with no address bytes is accepted; the address length of 4 is still
    // given, yet has_address stays false.
    const Bytes no_address = Message(1, 2, 4, 0, 4, "leer", {});
    ASSERT_TRUE(host_entry::Decode(no_address.data(), no_address.size(), entry));
    EXPECT_TRUE(entry.found);
    EXPECT_FALSE(entry.has_address);
    EXPECT_STREQ(entry.name, "leer");
    ASSERT_TRUE(host_entry::Decode(kGood.data(), kGood.size(), entry));
    // "localhost" is longer than "leer", so it must fully replace the shorter name.
    EXPECT_STREQ(entry.name, "localhost");
}

}  // namespace

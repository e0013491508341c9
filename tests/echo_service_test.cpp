// The Linux echo service against a scripted kernel. The test program is
// linked with --wrap for the socket calls and the monotonic clock: no packet
// leaves, the answers arrive when the script says, and time passes only
// while the service waits, so deadlines and round trips are exact.
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>  // before errqueue.h, which uses timespec without it
#include <unistd.h>

#include <linux/errqueue.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "echo_service.h"
#include "packet_judge.h"

namespace {

constexpr std::int64_t kMillisecond = 1000000;
constexpr std::int64_t kTimeout = 5000 * kMillisecond;
constexpr std::uint16_t kIdentifier = 0x4E49;
constexpr IPAddr kDestination = 0x0200007F;  // 127.0.0.2
constexpr IPAddr kRouter = 0x0900007F;       // 127.0.0.9
constexpr int kReplyTtl = 61;

// An answer to each request, `after` the request went out: an echo reply on
// the socket's ordinary queue, or a host-unreachable error from a router on
// its error queue.
struct ScriptedAnswer {
    std::int64_t after;
    bool error_queue;
};

struct Arrival {
    std::int64_t at;
    bool error_queue;
    std::vector<std::uint8_t> data;
};

struct ScriptedKernel {
    std::int64_t now = 1000 * 1000 * kMillisecond;
    std::vector<int> refused_options;                // IPPROTO_IP option names
    std::vector<std::pair<int, int>> options_set;    // every IPPROTO_IP option set: name, value
    std::vector<ScriptedAnswer> answers;             // for every request
    std::vector<std::vector<std::uint8_t>> requests;  // what went out
    std::deque<Arrival> queue;
};

ScriptedKernel& Kernel() {
    static ScriptedKernel kernel;
    return kernel;
}

std::vector<std::uint8_t> ReplyTo(std::vector<std::uint8_t> request) {
    request[0] = icmp::kEchoReply;
    request[2] = 0;
    request[3] = 0;
    const std::uint16_t checksum = icmp::InternetChecksum(request.data(), request.size());
    request[2] = static_cast<std::uint8_t>(checksum >> 8);
    request[3] = static_cast<std::uint8_t>(checksum & 0xFF);
    return request;
}

sockaddr_in Address(IPAddr address) {
    sockaddr_in in;
    std::memset(&in, 0, sizeof in);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = address;
    return in;
}

void Append(msghdr& message, std::size_t& used, int level, int type, const void* data, std::size_t size) {
    cmsghdr* control = reinterpret_cast<cmsghdr*>(static_cast<unsigned char*>(message.msg_control) + used);
    control->cmsg_level = level;
    control->cmsg_type = type;
    control->cmsg_len = CMSG_LEN(size);
    std::memcpy(CMSG_DATA(control), data, size);
    used += CMSG_SPACE(size);
}

// What the kernel hands over for one arrival, as it does for a datagram ICMP
// socket: the ICMP message, its sender, its TTL; for an error, the quoted
// echo header, the original destination and the error itself.
ssize_t Deliver(const Arrival& arrival, msghdr* message) {
    const std::size_t length = std::min(arrival.data.size(), message->msg_iov[0].iov_len);
    std::memcpy(message->msg_iov[0].iov_base, arrival.data.data(), length);
    const sockaddr_in name = Address(kDestination);
    std::memcpy(message->msg_name, &name, sizeof name);
    message->msg_namelen = sizeof name;
    std::size_t used = 0;
    Append(*message, used, IPPROTO_IP, IP_TTL, &kReplyTtl, sizeof kReplyTtl);
    if (arrival.error_queue) {
        unsigned char error[sizeof(sock_extended_err) + sizeof(sockaddr_in)];
        sock_extended_err extended;
        std::memset(&extended, 0, sizeof extended);
        extended.ee_errno = EHOSTUNREACH;
        extended.ee_origin = SO_EE_ORIGIN_ICMP;
        extended.ee_type = icmp::kDestinationUnreachable;
        extended.ee_code = 1;
        const sockaddr_in offender = Address(kRouter);
        std::memcpy(error, &extended, sizeof extended);
        std::memcpy(error + sizeof extended, &offender, sizeof offender);
        Append(*message, used, IPPROTO_IP, IP_RECVERR, error, sizeof error);
    }
    message->msg_controllen = used;
    message->msg_flags = 0;
    return static_cast<ssize_t>(length);
}

}  // namespace

extern "C" {

int __real_socket(int domain, int type, int protocol);
int __wrap_socket(int /*domain*/, int /*type*/, int /*protocol*/) {
    // A real descriptor for close() to take, one that reaches nothing.
    return __real_socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

int __wrap_setsockopt(int /*descriptor*/, int level, int name, const void* value, socklen_t length) {
    ScriptedKernel& kernel = Kernel();
    if (level != IPPROTO_IP) return 0;
    const auto& refused = kernel.refused_options;
    if (std::find(refused.begin(), refused.end(), name) != refused.end()) {
        errno = EINVAL;
        return -1;
    }
    int set = 0;
    std::memcpy(&set, value, std::min<std::size_t>(length, sizeof set));
    kernel.options_set.emplace_back(name, set);
    return 0;
}

int __wrap_bind(int /*descriptor*/, const sockaddr* /*address*/, socklen_t /*length*/) { return 0; }

int __wrap_getsockname(int /*descriptor*/, sockaddr* address, socklen_t* length) {
    sockaddr_in local = Address(0);
    local.sin_port = htons(kIdentifier);
    std::memcpy(address, &local, std::min<std::size_t>(*length, sizeof local));
    *length = sizeof local;
    return 0;
}

ssize_t __wrap_sendto(int /*descriptor*/, const void* buffer, size_t length, int /*flags*/, const sockaddr* /*to*/,
                      socklen_t /*to_length*/) {
    ScriptedKernel& kernel = Kernel();
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    const std::vector<std::uint8_t> request(bytes, bytes + length);
    kernel.requests.push_back(request);
    for (const ScriptedAnswer& answer : kernel.answers) {
        const std::vector<std::uint8_t> data =
            answer.error_queue ? std::vector<std::uint8_t>(request.begin(), request.begin() + 8) : ReplyTo(request);
        kernel.queue.push_back(Arrival{kernel.now + answer.after, answer.error_queue, data});
    }
    std::sort(kernel.queue.begin(), kernel.queue.end(),
              [](const Arrival& one, const Arrival& other) { return one.at < other.at; });
    return static_cast<ssize_t>(length);
}

// Nothing is left over from before a request.
ssize_t __wrap_recv(int /*descriptor*/, void* /*buffer*/, size_t /*length*/, int /*flags*/) {
    errno = EAGAIN;
    return -1;
}

ssize_t __wrap_recvmsg(int /*descriptor*/, msghdr* message, int flags) {
    ScriptedKernel& kernel = Kernel();
    const bool error_queue = (flags & MSG_ERRQUEUE) != 0;
    for (auto arrival = kernel.queue.begin(); arrival != kernel.queue.end(); ++arrival) {
        if (arrival->at > kernel.now) break;
        if (arrival->error_queue != error_queue) continue;
        const ssize_t length = Deliver(*arrival, message);
        kernel.queue.erase(arrival);
        return length;
    }
    errno = EAGAIN;
    return -1;
}

int __wrap_ppoll(pollfd* watched, nfds_t /*count*/, const timespec* timeout, const sigset_t* /*mask*/) {
    ScriptedKernel& kernel = Kernel();
    const std::int64_t wait = static_cast<std::int64_t>(timeout->tv_sec) * 1000 * kMillisecond + timeout->tv_nsec;
    if (kernel.queue.empty() || kernel.queue.front().at > kernel.now + wait) {
        kernel.now += wait;
        watched->revents = 0;
        return 0;
    }
    kernel.now = std::max(kernel.now, kernel.queue.front().at);
    watched->revents = 0;
    for (const Arrival& arrival : kernel.queue) {
        if (arrival.at <= kernel.now) watched->revents |= arrival.error_queue ? POLLERR : POLLIN;
    }
    return 1;
}

int __real_clock_gettime(clockid_t clock, timespec* time);
int __wrap_clock_gettime(clockid_t clock, timespec* time) {
    if (clock != CLOCK_MONOTONIC) return __real_clock_gettime(clock, time);
    time->tv_sec = static_cast<time_t>(Kernel().now / (1000 * kMillisecond));
    time->tv_nsec = static_cast<long>(Kernel().now % (1000 * kMillisecond));
    return 0;
}

}  // extern "C"

namespace {

class EchoServiceTest : public testing::Test {
  protected:
    void SetUp() override { Kernel() = ScriptedKernel{}; }

    HANDLE OpenHandle() {
        EXPECT_TRUE(OpenEchoSocket());
        return IcmpCreateFile();
    }

    static ICMP_ECHO_REPLY Echo(HANDLE handle, UCHAR ttl = 255, DWORD* replies = nullptr) {
        IP_OPTION_INFORMATION options;
        std::memset(&options, 0, sizeof options);
        options.Ttl = ttl;
        ICMP_ECHO_REPLY record;
        std::memset(&record, 0x5A, sizeof record);
        const DWORD returned = IcmpSendEcho(handle, kDestination, nullptr, 0, &options, &record, sizeof record, 5000);
        if (replies != nullptr) *replies = returned;
        return record;
    }

    static int TimesSet(int option) {
        const auto& set = Kernel().options_set;
        return static_cast<int>(
            std::count_if(set.begin(), set.end(), [option](const std::pair<int, int>& item) { return item.first == option; }));
    }
};

// A request must never leave with another TTL or type of service than asked.
TEST_F(EchoServiceTest, ARefusedRequestOptionKeepsTheRequestFromLeaving) {
    for (const int refused : {IP_TTL, IP_TOS}) {
        SetUp();
        const HANDLE handle = OpenHandle();
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        Kernel().refused_options = {refused};
        DWORD replies = 1;
        const ICMP_ECHO_REPLY record = Echo(handle, 255, &replies);
        EXPECT_EQ(replies, 0u) << refused;
        EXPECT_EQ(record.Status, IP_GENERAL_FAILURE) << refused;
        EXPECT_EQ(record.Address, 0u) << refused;
        EXPECT_TRUE(Kernel().requests.empty()) << refused;
        IcmpCloseHandle(handle);
    }
}

TEST_F(EchoServiceTest, OptionsAreSetOnlyWhenARequestAsksForOtherOnes) {
    Kernel().answers = {{3 * kMillisecond, false}};
    const HANDLE handle = OpenHandle();
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    for (int request = 0; request < 3; ++request) EXPECT_EQ(Echo(handle).Status, IP_SUCCESS);
    EXPECT_EQ(TimesSet(IP_TTL), 1);
    EXPECT_EQ(TimesSet(IP_TOS), 1);
    EXPECT_EQ(Echo(handle, 64).Status, IP_SUCCESS);
    EXPECT_EQ(Kernel().options_set.back(), std::make_pair(IP_TTL, 64));
    EXPECT_EQ(TimesSet(IP_TTL), 2);
    EXPECT_EQ(Kernel().requests.size(), 4u);
    IcmpCloseHandle(handle);
}

// Without them every error would read as a timeout, every TTL as 0.
TEST_F(EchoServiceTest, ASocketThatRefusesErrorsOrTtlsIsNotHandedOut) {
    for (const int refused : {IP_RECVERR, IP_RECVTTL}) {
        SetUp();
        Kernel().refused_options = {refused};
        EXPECT_EQ(OpenHandle(), INVALID_HANDLE_VALUE) << refused;
        CloseEchoSocket();
    }
}

struct TimingCase {
    const char* name;
    ScriptedAnswer answer;
    ULONG status;
    IPAddr address;
    ULONG round_trip;
};

const TimingCase kTimingCases[] = {
    {"ReplyTruncatedToTheMillisecond", {7 * kMillisecond + 900000, false}, IP_SUCCESS, kDestination, 7},
    {"ReplyJustBeforeTheDeadline", {kTimeout - 1, false}, IP_SUCCESS, kDestination, 4999},
    {"ReplyAtTheDeadline", {kTimeout, false}, IP_REQ_TIMED_OUT, 0, 0},
    {"ReplyAfterTheDeadline", {kTimeout + kMillisecond, false}, IP_REQ_TIMED_OUT, 0, 0},
    {"ErrorTruncatedToTheMillisecond", {2 * kMillisecond + 500000, true}, IP_DEST_HOST_UNREACHABLE, kRouter, 2},
    {"ErrorJustBeforeTheDeadline", {kTimeout - 1, true}, IP_DEST_HOST_UNREACHABLE, kRouter, 4999},
    {"ErrorAtTheDeadline", {kTimeout, true}, IP_REQ_TIMED_OUT, 0, 0},
};

void PrintTo(const TimingCase& row, std::ostream* out) { *out << row.name; }

class AnswerTimingTest : public EchoServiceTest, public testing::WithParamInterface<TimingCase> {};

TEST_P(AnswerTimingTest, CountsOnlyWhatArrivesBeforeTheDeadline) {
    const TimingCase& timing = GetParam();
    Kernel().answers = {timing.answer};
    const HANDLE handle = OpenHandle();
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    const std::int64_t sent = Kernel().now;
    const ICMP_ECHO_REPLY record = Echo(handle);
    EXPECT_EQ(record.Status, timing.status);
    EXPECT_EQ(record.Address, timing.address);
    EXPECT_EQ(record.RoundTripTime, timing.round_trip);
    EXPECT_EQ(record.Options.Ttl, timing.status == IP_REQ_TIMED_OUT ? 0 : kReplyTtl);
    // A timeout waits the whole 5000 ms, and not a tenth of one longer.
    if (timing.status == IP_REQ_TIMED_OUT) {
        EXPECT_GE(Kernel().now - sent, kTimeout);
        EXPECT_LT(Kernel().now - sent, kTimeout + kMillisecond / 10);
    }
    IcmpCloseHandle(handle);
}

INSTANTIATE_TEST_SUITE_P(Scripted, AnswerTimingTest, testing::ValuesIn(kTimingCases),
                         [](const testing::TestParamInfo<TimingCase>& param_info) { return param_info.param.name; });

}  // namespace

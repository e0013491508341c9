// The Linux echo service against a scripted kernel. The test program is
// linked with --wrap for the socket calls and the clocks: no packet leaves,
// the answers arrive when the script says, each stamped by the kernel as the
// script says, and time passes only where the script makes it pass (the
// send, the waits, a late wake-up), so deadlines and round trips are exact.
// Its random draws and its table of bound datagram sockets are scripted
// too (--wrap=getrandom,fopen), so that the identifier's choice is. The
// sockets it hands out are numbers no descriptor can have, and where the
// kernel takes a seccomp filter any system call that reaches the kernel
// with one (a call the script does not wrap) stops the suite with its
// number, rather than failing quietly.
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>  // before errqueue.h, which uses timespec without it
#include <unistd.h>

#include <linux/errqueue.h>
#include <linux/filter.h>
#include <linux/seccomp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "echo_service.h"
#include "packet_judge.h"

namespace {

constexpr std::int64_t kMillisecond = 1000000;
constexpr std::int64_t kSecond = 1000 * kMillisecond;
constexpr std::int64_t kTimeout = 5000 * kMillisecond;
// The identifier the kernel picks when a datagram socket is bound to port 0.
constexpr std::uint16_t kKernelsChoice = 0x4E49;
constexpr IPAddr kSource = 0x0100007F;       // 127.0.0.1
constexpr IPAddr kDestination = 0x0200007F;  // 127.0.0.2
constexpr IPAddr kRouter = 0x0900007F;       // 127.0.0.9
constexpr int kReplyTtl = 61;
// The wall clock at the scripted kernel's boot, when the monotonic one reads 0.
constexpr std::int64_t kWallAtBoot = 1700000000 * kSecond;
// A service that polls this often in one test is spinning.
constexpr int kPollLimit = 1000;
// The scripted sockets: far beyond any descriptor the kernel hands out
// (fs.nr_open is at most 2^30) and any process id, a handful in turn.
constexpr int kFirstScriptedSocket = 1 << 30;
constexpr int kScriptedSockets = 16;

// What the kernel and the scheduler do besides answering.
struct Conditions {
    bool raw = false;                    // datagram ICMP sockets refused: the service takes a raw one
    std::vector<int> refused_stamps;     // SOL_SOCKET timestamp options the kernel refuses
    bool departure_stamps = true;        // with SO_TIMESTAMPING, the kernel stamps the request leaving
    std::int64_t stamp_comes_after = 0;  // and hands that stamp over this long after it took it
    std::int64_t send_takes = 0;         // from the clock read before the send to the packet leaving
    std::int64_t wake_late = 0;          // how long after an arrival the waiting service runs
    std::int64_t wall_step = 0;          // the wall clock is set by this much during the trip (1 ms in)
    bool step_during_send = false;       // or halfway through the send instead (send_takes > 0)
    bool interrupted = false;            // a signal ends the wait in which the first answer comes, just before it

    // These conditions, but for one.
    template <typename Value>
    Conditions With(Value Conditions::*field, Value value) const {
        Conditions changed = *this;
        changed.*field = std::move(value);
        return changed;
    }
};

// A busy host: the process is preempted between its clock and its send, and
// runs only a while after the answer came.
const Conditions kBusy =
    Conditions{}.With(&Conditions::send_takes, 2 * kMillisecond).With(&Conditions::wake_late, 3 * kMillisecond);

// What the kernel takes in: an echo reply, a host-unreachable error from a
// router, or its own stamp of a request leaving.
enum class Kind { kReply, kError, kDeparture };

// An answer to each request, `after` the request left.
struct ScriptedAnswer {
    std::int64_t after;
    Kind kind;
};

constexpr Kind kReply = Kind::kReply;
constexpr Kind kError = Kind::kError;

struct Arrival {
    std::int64_t at;
    Kind kind;
    std::vector<std::uint8_t> data;
    std::int64_t stamped_at = -1;  // where the kernel stamped it other than on arrival
};

struct ClockStep {
    std::int64_t at;
    std::int64_t by;
};

struct ScriptedKernel {
    std::int64_t now = 1000 * kSecond;
    Conditions conditions;
    int stamping = 0;                                // the timestamp option granted last, 0 for none
    std::vector<int> refused_options;                // IPPROTO_IP option names
    std::vector<std::pair<int, int>> options_set;    // every IPPROTO_IP option set: name, value
    std::vector<std::pair<int, int>> socket_options; // every other option set: level, name
    std::vector<ScriptedAnswer> answers;             // for every request
    std::vector<std::vector<std::uint8_t>> requests;  // what went out
    std::vector<ClockStep> wall_steps;
    std::deque<Arrival> queue;
    int polls = 0;
    // The identifiers of datagram sockets: what getrandom gives in turn (the
    // last again and again, -1 a refusal; none scripted: real values), what
    // other sockets hold, and whether the table of them (/proc/net/icmp) is
    // there and in the kernel's form.
    std::deque<int> draws;
    std::vector<std::uint16_t> held_by_others;
    bool table_readable = true;
    bool table_understood = true;
    int table_lines = 0;               // of other sockets, beyond held_by_others: a table of that size
    std::string table;                 // the last one read
    int table_reads = 0;               // times the service tried to open the table
    std::vector<std::uint16_t> bound;  // every port the service bound, 0 asking the kernel to choose
    std::uint16_t port = 0;            // the socket's, after its last bind
    std::vector<int> kinds;            // SOCK_DGRAM or SOCK_RAW of every socket asked for, in turn
    int sockets = 0;                   // sockets opened
    int open_sockets = 0;              // opened and not yet closed
};

ScriptedKernel& Kernel() {
    static ScriptedKernel kernel;
    return kernel;
}

std::int64_t WallAt(std::int64_t monotonic) {
    std::int64_t wall = kWallAtBoot + monotonic;
    for (const ClockStep& step : Kernel().wall_steps) {
        if (step.at <= monotonic) wall += step.by;
    }
    return wall;
}

void PutChecksum(std::vector<std::uint8_t>& message) {
    message[2] = 0;
    message[3] = 0;
    const std::uint16_t checksum = icmp::InternetChecksum(message.data(), message.size());
    message[2] = static_cast<std::uint8_t>(checksum >> 8);
    message[3] = static_cast<std::uint8_t>(checksum & 0xFF);
}

std::vector<std::uint8_t> ReplyTo(std::vector<std::uint8_t> request) {
    request[0] = icmp::kEchoReply;
    PutChecksum(request);
    return request;
}

std::vector<std::uint8_t> WithIpHeader(IPAddr source, IPAddr destination, const std::vector<std::uint8_t>& message) {
    std::vector<std::uint8_t> packet(icmp::kMinimumIpHeaderSize, 0);
    packet[0] = 0x45;
    const std::size_t total = packet.size() + message.size();
    packet[2] = static_cast<std::uint8_t>(total >> 8);
    packet[3] = static_cast<std::uint8_t>(total & 0xFF);
    packet[8] = kReplyTtl;
    packet[9] = icmp::kProtocolIcmp;
    std::memcpy(&packet[12], &source, sizeof source);
    std::memcpy(&packet[16], &destination, sizeof destination);
    packet.insert(packet.end(), message.begin(), message.end());
    return packet;
}

// What the socket reads of an answer: a datagram socket the ICMP message
// (of an error, the quoted echo header only), a raw one the whole packet.
std::vector<std::uint8_t> AnswerData(const std::vector<std::uint8_t>& request, Kind kind) {
    const bool raw = Kernel().conditions.raw;
    if (kind == Kind::kReply) return raw ? WithIpHeader(kDestination, kSource, ReplyTo(request)) : ReplyTo(request);
    const std::vector<std::uint8_t> quoted(request.begin(), request.begin() + icmp::kHeaderSize);
    if (!raw) return quoted;
    std::vector<std::uint8_t> unreachable = {icmp::kDestinationUnreachable, 1, 0, 0, 0, 0, 0, 0};
    const std::vector<std::uint8_t> quoted_packet = WithIpHeader(kSource, kDestination, quoted);
    unreachable.insert(unreachable.end(), quoted_packet.begin(), quoted_packet.end());
    PutChecksum(unreachable);
    return WithIpHeader(kRouter, kSource, unreachable);
}

sockaddr_in Address(IPAddr address) {
    sockaddr_in in;
    std::memset(&in, 0, sizeof in);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = address;
    return in;
}

void Append(msghdr& message, std::size_t& used, int level, int type, const void* data, std::size_t size) {
    if (used + CMSG_SPACE(size) > message.msg_controllen) {
        message.msg_flags |= MSG_CTRUNC;
        return;
    }
    cmsghdr* control = static_cast<cmsghdr*>(static_cast<void*>(static_cast<char*>(message.msg_control) + used));
    control->cmsg_level = level;
    control->cmsg_type = type;
    control->cmsg_len = CMSG_LEN(size);
    std::memcpy(CMSG_DATA(control), data, size);
    used += CMSG_SPACE(size);
}

// The kernel's stamp of `at`, in the form the granted option gives it.
void AppendStamp(msghdr& message, std::size_t& used, std::int64_t at) {
    const std::int64_t wall = WallAt(at);
    const timespec stamp{static_cast<time_t>(wall / kSecond), static_cast<long>(wall % kSecond)};
    switch (Kernel().stamping) {
        case SO_TIMESTAMPING: {
            scm_timestamping stamps;
            std::memset(&stamps, 0, sizeof stamps);
            stamps.ts[0] = stamp;
            Append(message, used, SOL_SOCKET, SCM_TIMESTAMPING, &stamps, sizeof stamps);
            break;
        }
        case SO_TIMESTAMPNS:
            Append(message, used, SOL_SOCKET, SCM_TIMESTAMPNS, &stamp, sizeof stamp);
            break;
        case SO_TIMESTAMP: {
            const timeval micro{stamp.tv_sec, static_cast<suseconds_t>(stamp.tv_nsec / 1000)};
            Append(message, used, SOL_SOCKET, SCM_TIMESTAMP, &micro, sizeof micro);
            break;
        }
        default:
            break;
    }
}

void AppendExtendedError(msghdr& message, std::size_t& used, const sock_extended_err& extended, IPAddr offender) {
    unsigned char error[sizeof(sock_extended_err) + sizeof(sockaddr_in)];
    sockaddr_in offender_address = Address(offender);
    if (offender == 0) offender_address.sin_family = AF_UNSPEC;
    std::memcpy(error, &extended, sizeof extended);
    std::memcpy(error + sizeof extended, &offender_address, sizeof offender_address);
    Append(message, used, IPPROTO_IP, IP_RECVERR, error, sizeof error);
}

// What the kernel hands over for one arrival: the data, its sender (for an
// error on the error queue, the original destination), its TTL, the stamp,
// and for what comes from the error queue the extended error.
ssize_t Deliver(const Arrival& arrival, msghdr* message) {
    const std::size_t length = std::min(arrival.data.size(), message->msg_iov[0].iov_len);
    if (length > 0) std::memcpy(message->msg_iov[0].iov_base, arrival.data.data(), length);
    message->msg_flags = 0;
    const sockaddr_in name = Address(arrival.kind == Kind::kDeparture ? 0 : kDestination);
    std::memcpy(message->msg_name, &name, sizeof name);
    message->msg_namelen = sizeof name;
    std::size_t used = 0;
    AppendStamp(*message, used, arrival.stamped_at >= 0 ? arrival.stamped_at : arrival.at);
    sock_extended_err extended;
    std::memset(&extended, 0, sizeof extended);
    if (arrival.kind == Kind::kDeparture) {
        extended.ee_errno = ENOMSG;
        extended.ee_origin = SO_EE_ORIGIN_TIMESTAMPING;
        extended.ee_info = SCM_TSTAMP_SND;
        AppendExtendedError(*message, used, extended, 0);
    } else if (!Kernel().conditions.raw) {
        Append(*message, used, IPPROTO_IP, IP_TTL, &kReplyTtl, sizeof kReplyTtl);
        if (arrival.kind == Kind::kError) {
            extended.ee_errno = EHOSTUNREACH;
            extended.ee_origin = SO_EE_ORIGIN_ICMP;
            extended.ee_type = icmp::kDestinationUnreachable;
            extended.ee_code = 1;
            AppendExtendedError(*message, used, extended, kRouter);
        }
    }
    message->msg_controllen = used;
    return static_cast<ssize_t>(length);
}

// Raw sockets take ICMP errors in with everything else; departure stamps
// and a datagram socket's errors wait on the error queue.
bool OnErrorQueue(const Arrival& arrival) {
    return arrival.kind == Kind::kDeparture || (arrival.kind == Kind::kError && !Kernel().conditions.raw);
}

// The first arrival already there on the chosen queue, or the queue's end.
std::deque<Arrival>::iterator Arrived(bool error_queue) {
    ScriptedKernel& kernel = Kernel();
    return std::find_if(kernel.queue.begin(), kernel.queue.end(), [&kernel, error_queue](const Arrival& arrival) {
        return arrival.at <= kernel.now && OnErrorQueue(arrival) == error_queue;
    });
}

bool IsTimestampOption(int name) {
    return name == SO_TIMESTAMPING || name == SO_TIMESTAMPNS || name == SO_TIMESTAMP;
}

}  // namespace

extern "C" {

int __wrap_socket(int /*domain*/, int type, int /*protocol*/) {
    ScriptedKernel& kernel = Kernel();
    const int kind = type & ~(SOCK_CLOEXEC | SOCK_NONBLOCK);
    kernel.kinds.push_back(kind);
    if (kernel.conditions.raw && kind == SOCK_DGRAM) {
        errno = EACCES;  // ping_group_range leaves us out
        return -1;
    }
    // A fresh socket holds no option.
    kernel.options_set.clear();
    kernel.socket_options.clear();
    ++kernel.open_sockets;
    return kFirstScriptedSocket + kernel.sockets++ % kScriptedSockets;
}

int __real_close(int descriptor);
int __wrap_close(int descriptor) {
    if (descriptor < kFirstScriptedSocket) return __real_close(descriptor);
    --Kernel().open_sockets;
    return 0;
}

int __wrap_setsockopt(int /*descriptor*/, int level, int name, const void* value, socklen_t length) {
    ScriptedKernel& kernel = Kernel();
    if (level == SOL_SOCKET && IsTimestampOption(name)) {
        const auto& refused = kernel.conditions.refused_stamps;
        if (std::find(refused.begin(), refused.end(), name) != refused.end()) {
            errno = ENOPROTOOPT;  // as an emulator answers
            return -1;
        }
        kernel.stamping = name;
        return 0;
    }
    if (level != IPPROTO_IP) {
        kernel.socket_options.emplace_back(level, name);
        return 0;
    }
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

// The echo service sets a request's options by the system call itself.
long __real_syscall(long number, ...);
long __wrap_syscall(long number, ...) {
    va_list arguments;
    va_start(arguments, number);
    long words[6];
    for (long& word : words) word = va_arg(arguments, long);
    va_end(arguments);
    if (number != SYS_setsockopt) return __real_syscall(number, words[0], words[1], words[2], words[3], words[4], words[5]);
    return __wrap_setsockopt(static_cast<int>(words[0]), static_cast<int>(words[1]), static_cast<int>(words[2]),
                             reinterpret_cast<const void*>(words[3]), static_cast<socklen_t>(words[4]));
}

int __wrap_bind(int /*descriptor*/, const sockaddr* address, socklen_t length) {
    ScriptedKernel& kernel = Kernel();
    sockaddr_in local;
    std::memset(&local, 0, sizeof local);
    std::memcpy(&local, address, std::min<std::size_t>(length, sizeof local));
    const std::uint16_t port = ntohs(local.sin_port);
    kernel.bound.push_back(port);
    kernel.port = port != 0 ? port : kKernelsChoice;
    return 0;
}

int __wrap_getsockname(int /*descriptor*/, sockaddr* address, socklen_t* length) {
    sockaddr_in local = Address(0);
    local.sin_port = htons(Kernel().port);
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
    kernel.now += kernel.conditions.send_takes;
    if (kernel.stamping == SO_TIMESTAMPING && kernel.conditions.departure_stamps) {
        kernel.queue.push_back(Arrival{kernel.now + kernel.conditions.stamp_comes_after, Kind::kDeparture, {}, kernel.now});
    }
    if (kernel.conditions.wall_step != 0) {
        const std::int64_t at = kernel.conditions.step_during_send ? kernel.now - kernel.conditions.send_takes / 2
                                                                   : kernel.now + kMillisecond;
        kernel.wall_steps.push_back({at, kernel.conditions.wall_step});
    }
    for (const ScriptedAnswer& answer : kernel.answers) {
        kernel.queue.push_back(Arrival{kernel.now + answer.after, answer.kind, AnswerData(request, answer.kind)});
    }
    std::stable_sort(kernel.queue.begin(), kernel.queue.end(),
                     [](const Arrival& one, const Arrival& other) { return one.at < other.at; });
    return static_cast<ssize_t>(length);
}

ssize_t __wrap_recv(int /*descriptor*/, void* buffer, size_t length, int flags) {
    const auto arrival = Arrived((flags & MSG_ERRQUEUE) != 0);
    if (arrival == Kernel().queue.end()) {
        errno = EAGAIN;
        return -1;
    }
    const std::size_t size = std::min(arrival->data.size(), length);
    if (size > 0) std::memcpy(buffer, arrival->data.data(), size);
    Kernel().queue.erase(arrival);
    return static_cast<ssize_t>(size);
}

ssize_t __wrap_recvmsg(int /*descriptor*/, msghdr* message, int flags) {
    const auto arrival = Arrived((flags & MSG_ERRQUEUE) != 0);
    if (arrival == Kernel().queue.end()) {
        errno = EAGAIN;
        return -1;
    }
    const ssize_t length = Deliver(*arrival, message);
    Kernel().queue.erase(arrival);
    return length;
}

int __wrap_ppoll(pollfd* watched, nfds_t /*count*/, const timespec* timeout, const sigset_t* /*mask*/) {
    ScriptedKernel& kernel = Kernel();
    watched->revents = 0;
    if (++kernel.polls > kPollLimit) {
        ADD_FAILURE() << "the service polled " << kernel.polls << " times: it spins";
        errno = EBADF;
        return -1;
    }
    const std::int64_t wait = static_cast<std::int64_t>(timeout->tv_sec) * kSecond + timeout->tv_nsec;
    if (kernel.queue.empty() || kernel.queue.front().at > kernel.now + wait) {
        kernel.now += wait;
        return 0;
    }
    // What arrives while the service sleeps wakes it only after a while.
    if (kernel.queue.front().at > kernel.now) {
        kernel.now = kernel.queue.front().at + kernel.conditions.wake_late;
        if (kernel.conditions.interrupted) {
            kernel.conditions.interrupted = false;
            errno = EINTR;
            return -1;
        }
    }
    for (const Arrival& arrival : kernel.queue) {
        if (arrival.at <= kernel.now) watched->revents = static_cast<short>(watched->revents | (OnErrorQueue(arrival) ? POLLERR : POLLIN));
    }
    return 1;
}

ssize_t __real_getrandom(void* buffer, size_t length, unsigned int flags);
ssize_t __wrap_getrandom(void* buffer, size_t length, unsigned int flags) {
    auto& draws = Kernel().draws;
    if (draws.empty() || length != sizeof(std::uint16_t)) return __real_getrandom(buffer, length, flags);
    const int drawn = draws.front();
    if (draws.size() > 1) draws.pop_front();
    if (drawn < 0) {
        errno = EAGAIN;
        return -1;
    }
    const std::uint16_t value = static_cast<std::uint16_t>(drawn);
    std::memcpy(buffer, &value, sizeof value);
    return static_cast<ssize_t>(sizeof value);
}

// The kernel's table of bound datagram ICMP sockets, in its own form.
std::string IcmpTable() {
    const ScriptedKernel& kernel = Kernel();
    std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer "
        "drops             \n";
    std::size_t slot = 0;
    auto add = [&table, &slot](std::uint16_t port) {
        char line[256];
        std::snprintf(line, sizeof line,
                      "%5zu: 00000000:%04X 00000000:0000 07 00000000:00000000 00:00000000 00000000 %5u %8d %zu 2 "
                      "0000000000000000 0        \n",
                      slot, port, 65534u, 0, 1000 + slot);
        table += line;
        ++slot;
    };
    for (const std::uint16_t held : kernel.held_by_others) add(held);
    // A crowd of sockets on identifiers that no draw here asks for.
    for (int line = 0; line < kernel.table_lines; ++line) add(static_cast<std::uint16_t>(0xF000 + line % 0x0FFF));
    if (kernel.port != 0) add(kernel.port);
    if (!kernel.table_understood) table += "   7: 00000000:0001\n";
    return table;
}

FILE* __real_fopen(const char* path, const char* mode);
FILE* __wrap_fopen(const char* path, const char* mode) {
    if (std::strcmp(path, "/proc/net/icmp") != 0) return __real_fopen(path, mode);
    ScriptedKernel& kernel = Kernel();
    ++kernel.table_reads;
    if (!kernel.table_readable) {
        errno = EACCES;
        return nullptr;
    }
    kernel.table = IcmpTable();
    return fmemopen(&kernel.table[0], kernel.table.size(), "r");
}

int __real_clock_gettime(clockid_t clock, timespec* time);
int __wrap_clock_gettime(clockid_t clock, timespec* time) {
    std::int64_t now;
    if (clock == CLOCK_MONOTONIC) {
        now = Kernel().now;
    } else if (clock == CLOCK_REALTIME) {
        now = WallAt(Kernel().now);
    } else {
        return __real_clock_gettime(clock, time);
    }
    time->tv_sec = static_cast<time_t>(now / kSecond);
    time->tv_nsec = static_cast<long>(now % kSecond);
    return 0;
}

}  // extern "C"

namespace {

// A system call that reaches the kernel with a scripted socket as its first
// argument was not scripted: it would have failed with EBADF, quietly.
void StopAtAnUnscriptedCall(int, siginfo_t* info, void*) {
    char message[96];
    const int length = std::snprintf(message, sizeof message,
                                     "system call %d on a scripted socket reached the kernel: wrap it\n",
                                     info->si_syscall);
    if (write(STDERR_FILENO, message, static_cast<std::size_t>(length)) < 0) _exit(71);
    _exit(70);
}

constexpr std::uint32_t kFirstArgument = offsetof(seccomp_data, args) + (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : 4);
constexpr std::uint32_t kFirstArgumentHighWord = offsetof(seccomp_data, args) + (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 4 : 0);

// Where the kernel takes a filter (emulators refuse every one): traps every
// call whose first argument is a scripted socket, whatever the call.
class UnscriptedCallsStop : public testing::Environment {
  public:
    void SetUp() override {
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_sigaction = StopAtAnUnscriptedCall;
        action.sa_flags = SA_SIGINFO;
        sigaction(SIGSYS, &action, nullptr);
        sock_filter program[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFirstArgumentHighWord),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFirstArgument),
            BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kFirstScriptedSocket, 0, 1),
            BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kFirstScriptedSocket + kScriptedSockets, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        };
        const sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
        prctl(PR_SET_NO_NEW_PRIVS, 1UL, 0UL, 0UL, 0UL);
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0UL, 0UL);
    }
};

testing::Environment* const kUnscriptedCallsStop = testing::AddGlobalTestEnvironment(new UnscriptedCallsStop);

class EchoServiceTest : public testing::Test {
  protected:
    void SetUp() override { Kernel() = ScriptedKernel{}; }
    void TearDown() override {
        CloseEchoSocket();
        EXPECT_EQ(Kernel().open_sockets, 0) << "a socket left open";
    }

    static HANDLE OpenHandle(SocketPreference preference = SocketPreference::kDatagramFirst) {
        EXPECT_NE(OpenEchoSocket(preference).kind, SocketKind::kNone);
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
    Kernel().answers = {{3 * kMillisecond, kReply}};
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
        EXPECT_EQ(OpenEchoSocket(SocketPreference::kDatagramFirst).kind, SocketKind::kNone) << refused;
        EXPECT_EQ(IcmpCreateFile(), INVALID_HANDLE_VALUE) << refused;
        EXPECT_EQ(Kernel().open_sockets, 0) << refused;
    }
}

// Which kind opens, in which order the kinds are tried, and why none did.
struct KindCase {
    const char* name;
    SocketPreference preference;
    bool datagram_refused;  // ping_group_range leaves the process out
    std::vector<int> tried;
    SocketKind opened;
};

void PrintTo(const KindCase& row, std::ostream* out) { *out << row.name; }

const KindCase kKindCases[] = {
    {"DatagramFirstWhereAllowed", SocketPreference::kDatagramFirst, false, {SOCK_DGRAM}, SocketKind::kDatagram},
    {"RawWhereDatagramIsRefused", SocketPreference::kDatagramFirst, true, {SOCK_DGRAM, SOCK_RAW}, SocketKind::kRaw},
    {"RawFirstThoughDatagramIsAllowed", SocketPreference::kRawFirst, false, {SOCK_RAW}, SocketKind::kRaw},
};

class SocketKindTest : public EchoServiceTest, public testing::WithParamInterface<KindCase> {};

TEST_P(SocketKindTest, OpensThePreferredKindFirst) {
    const KindCase& row = GetParam();
    Kernel().conditions.raw = row.datagram_refused;
    EXPECT_EQ(OpenEchoSocket(row.preference).kind, row.opened);
    EXPECT_EQ(Kernel().kinds, row.tried);
}

INSTANTIATE_TEST_SUITE_P(Scripted, SocketKindTest, testing::ValuesIn(kKindCases),
                         [](const testing::TestParamInfo<KindCase>& param_info) { return param_info.param.name; });

// The raw socket reads only our replies and the errors from the moment it
// opens, and nothing that runs later in the process can widen that.
TEST_F(EchoServiceTest, ARawSocketsFiltersAreAttachedAndLockedWhenItOpens) {
    ASSERT_EQ(OpenEchoSocket(SocketPreference::kRawFirst).kind, SocketKind::kRaw);
    const std::vector<std::pair<int, int>> filters = {
        {SOL_RAW, 1 /* ICMP_FILTER */}, {SOL_SOCKET, SO_ATTACH_FILTER}, {SOL_SOCKET, SO_LOCK_FILTER}};
    std::vector<std::pair<int, int>> set = Kernel().socket_options;
    set.erase(std::remove_if(set.begin(), set.end(),
                             [](const std::pair<int, int>& option) {
                                 return option.first == SOL_SOCKET && option.second != SO_ATTACH_FILTER &&
                                        option.second != SO_LOCK_FILTER;
                             }),
              set.end());
    EXPECT_EQ(set, filters);
}

// How a datagram socket comes by its identifier, and what its requests then
// carry. The first sequence number is drawn after the identifier: the last
// draw of the row, again.
struct IdentifierCase {
    const char* name;
    std::deque<int> draws;
    std::vector<std::uint16_t> held_by_others;
    int table_lines;
    bool table_readable;
    bool table_understood;
    std::vector<std::uint16_t> bound;  // in turn; 0 asks the kernel to choose
    std::uint16_t identifier;
};

void PrintTo(const IdentifierCase& row, std::ostream* out) { *out << row.name; }

// 300 sockets fill more than the 32 KiB of the table that are read.
constexpr int kLargeTable = 300;

const IdentifierCase kIdentifierCases[] = {
    {"ADrawnOneIsBound", {0x1111}, {}, 0, true, true, {0x1111}, 0x1111},
    {"OneAnotherSocketHoldsIsPassedOver", {0x1111, 0x2222}, {0x1111}, 0, true, true, {0x2222}, 0x2222},
    {"ZeroIsNoDraw", {0, 0x2222}, {}, 0, true, true, {0x2222}, 0x2222},
    {"EveryDrawHeldLeavesTheChoiceToTheKernel", {0x1111}, {0x1111}, 0, true, true, {0}, kKernelsChoice},
    {"ATableOfAHundredSocketsIsRead", {0x1111, 0x2222}, {0x1111}, 100, true, true, {0x2222}, 0x2222},
    {"ATableTooLargeToReadAtOnceLeavesTheChoiceToTheKernel", {0x1111}, {}, kLargeTable, true, true, {0},
     kKernelsChoice},
    {"WithoutTheTableTheKernelChooses", {0x1111}, {}, 0, false, true, {0}, kKernelsChoice},
    {"ATableInAnotherFormIsNoTable", {0x1111}, {}, 0, true, false, {0}, kKernelsChoice},
    {"WithoutRandomValuesTheKernelChooses", {-1}, {}, 0, true, true, {0}, kKernelsChoice},
};

class IdentifierTest : public EchoServiceTest, public testing::WithParamInterface<IdentifierCase> {};

TEST_P(IdentifierTest, IsNeverOneTheTableListsAndDrawnWhereItCanBeRead) {
    const IdentifierCase& row = GetParam();
    ScriptedKernel& kernel = Kernel();
    kernel.draws = row.draws;
    kernel.held_by_others = row.held_by_others;
    kernel.table_lines = row.table_lines;
    kernel.table_readable = row.table_readable;
    kernel.table_understood = row.table_understood;
    kernel.answers = {{3 * kMillisecond, kReply}};
    const HANDLE handle = OpenHandle();
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(kernel.bound, row.bound);
    EXPECT_EQ(kernel.sockets, 1);
    // Read once at most: the kernel walks the table again for every read.
    EXPECT_EQ(kernel.table_reads, 1);
    // The socket that went on holds what the service needs.
    EXPECT_EQ(TimesSet(IP_RECVERR), 1);
    EXPECT_EQ(TimesSet(IP_RECVTTL), 1);
    EXPECT_EQ(Echo(handle).Status, IP_SUCCESS);
    ASSERT_EQ(kernel.requests.size(), 1u);
    const std::vector<std::uint8_t>& request = kernel.requests[0];
    ASSERT_GE(request.size(), icmp::kHeaderSize);
    EXPECT_EQ((request[4] << 8) | request[5], row.identifier);
    // Requests carry no data.
    EXPECT_EQ(request.size(), icmp::kHeaderSize);
    IcmpCloseHandle(handle);
}

INSTANTIATE_TEST_SUITE_P(Scripted, IdentifierTest, testing::ValuesIn(kIdentifierCases),
                         [](const testing::TestParamInfo<IdentifierCase>& param_info) { return param_info.param.name; });

// What an earlier request can leave on the socket while the next one goes
// out: none of it is that one's answer, or its departure.
struct LeftoverCase {
    const char* name;
    Conditions conditions;
    std::vector<ScriptedAnswer> answers;  // to every request
    std::int64_t pause;                   // between the requests, while the leftovers arrive
    ULONG status;                         // of every request
    ULONG round_trip;
};

void PrintTo(const LeftoverCase& row, std::ostream* out) { *out << row.name; }

constexpr std::int64_t kLeftover7Point9 = 7 * kMillisecond + 900000;
const std::vector<ScriptedAnswer> kErrorAfterTheTimeout = {{kTimeout + 100 * kMillisecond, kError},
                                                           {kTimeout + 200 * kMillisecond, kReply}};

const LeftoverCase kLeftoverCases[] = {
    // A second copy of a reply: its sequence number is the earlier request's.
    {"ALateCopyOfTheLastReply", kBusy, {{100 * kMillisecond, kReply}, {150 * kMillisecond, kReply}},
     30 * kMillisecond, IP_SUCCESS, 100},
    // Its own stamp comes after the reply: the clock read before the send
    // stands in, 2 ms before the request left (9), never the earlier stamp.
    {"ALateDepartureStampOfTheLastRequest", kBusy.With(&Conditions::stamp_comes_after, 20 * kMillisecond),
     {{kLeftover7Point9, kReply}}, 30 * kMillisecond, IP_SUCCESS, 9},
    {"AnErrorAfterATimeoutOnADatagramSocket", {}, kErrorAfterTheTimeout, 300 * kMillisecond, IP_REQ_TIMED_OUT, 0},
    {"AnErrorAfterATimeoutOnARawSocket", Conditions{}.With(&Conditions::raw, true), kErrorAfterTheTimeout,
     300 * kMillisecond, IP_REQ_TIMED_OUT, 0},
};

class LeftoverTest : public EchoServiceTest, public testing::WithParamInterface<LeftoverCase> {};

TEST_P(LeftoverTest, IsNotTheNextRequests) {
    const LeftoverCase& row = GetParam();
    Kernel().conditions = row.conditions;
    Kernel().answers = row.answers;
    const HANDLE handle = OpenHandle();
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    for (int request = 0; request < 3; ++request) {
        const ICMP_ECHO_REPLY record = Echo(handle);
        EXPECT_EQ(record.Status, row.status) << request;
        EXPECT_EQ(record.RoundTripTime, row.round_trip) << request;
        EXPECT_EQ(record.Address, row.status == IP_SUCCESS ? kDestination : 0u) << request;
        Kernel().now += row.pause;
    }
    EXPECT_EQ(Kernel().requests.size(), 3u);
    IcmpCloseHandle(handle);
}

INSTANTIATE_TEST_SUITE_P(Scripted, LeftoverTest, testing::ValuesIn(kLeftoverCases),
                         [](const testing::TestParamInfo<LeftoverCase>& param_info) { return param_info.param.name; });

struct TimingCase {
    const char* name;
    ScriptedAnswer answer;
    Conditions conditions;
    ULONG status;
    IPAddr address;
    ULONG round_trip;
};

const std::vector<int> kNoTimestamping = {SO_TIMESTAMPING};
const std::vector<int> kMicrosecondsOnly = {SO_TIMESTAMPING, SO_TIMESTAMPNS};
const std::vector<int> kNoStamps = {SO_TIMESTAMPING, SO_TIMESTAMPNS, SO_TIMESTAMP};

const Conditions kBusyRaw = kBusy.With(&Conditions::raw, true);
const Conditions kBusyWithoutDeparture = kBusy.With(&Conditions::departure_stamps, false);
const Conditions kWokenLate = Conditions{}.With(&Conditions::wake_late, 3 * kMillisecond);
const Conditions kLateDeparture = Conditions{}.With(&Conditions::send_takes, 2 * kMillisecond);
const Conditions kStepDuringTheSend = kLateDeparture.With(&Conditions::step_during_send, true);

constexpr std::int64_t k7Point9 = 7 * kMillisecond + 900000;
constexpr std::int64_t k2Point5 = 2 * kMillisecond + 500000;
constexpr std::int64_t kHalfBeforeTheDeadline = kTimeout - kMillisecond / 2;

// On a busy host the request leaves 2 ms after the clock was read and the
// service runs 3 ms after the answer came: a reply 7.9 ms after the request
// left reads 7 from the kernel's stamps, 9 from a clock read before the send
// and the kernel's arrival stamp, 12 from the clocks alone. Where the wall
// clock is set during the trip or the send, only the clocks alone can be
// trusted: never a reading below the wire's 7.9.
const TimingCase kTimingCases[] = {
    {"ReplyTruncatedToTheMillisecond", {k7Point9, kReply}, {}, IP_SUCCESS, kDestination, 7},
    {"ReplyJustBeforeTheDeadline", {kTimeout - 1, kReply}, {}, IP_SUCCESS, kDestination, 4999},
    {"ReplyAtTheDeadline", {kTimeout, kReply}, {}, IP_REQ_TIMED_OUT, 0, 0},
    {"ReplyAfterTheDeadline", {kTimeout + kMillisecond, kReply}, {}, IP_REQ_TIMED_OUT, 0, 0},
    {"ErrorTruncatedToTheMillisecond", {k2Point5, kError}, {}, IP_DEST_HOST_UNREACHABLE, kRouter, 2},
    {"ErrorJustBeforeTheDeadline", {kTimeout - 1, kError}, {}, IP_DEST_HOST_UNREACHABLE, kRouter, 4999},
    {"ErrorAtTheDeadline", {kTimeout, kError}, {}, IP_REQ_TIMED_OUT, 0, 0},

    {"BusyReplyTimedByTheKernel", {k7Point9, kReply}, kBusy, IP_SUCCESS, kDestination, 7},
    {"BusyErrorTimedByTheKernel", {k2Point5, kError}, kBusy, IP_DEST_HOST_UNREACHABLE, kRouter, 2},
    {"BusyRawReplyTimedByTheKernel", {k7Point9, kReply}, kBusyRaw, IP_SUCCESS, kDestination, 7},
    {"BusyRawErrorTimedByTheKernel", {k2Point5, kError}, kBusyRaw, IP_DEST_HOST_UNREACHABLE, kRouter, 2},
    {"NoDepartureStampTheClockBeforeTheSendCounts", {k7Point9, kReply}, kBusyWithoutDeparture, IP_SUCCESS,
     kDestination, 9},
    {"NanosecondArrivalStampsOnly", {k7Point9, kReply}, kBusy.With(&Conditions::refused_stamps, kNoTimestamping),
     IP_SUCCESS, kDestination, 9},
    {"MicrosecondArrivalStampsOnly", {k7Point9, kReply}, kBusy.With(&Conditions::refused_stamps, kMicrosecondsOnly),
     IP_SUCCESS, kDestination, 9},
    {"NoStampsTheClocksAlone", {k7Point9, kReply}, kBusy.With(&Conditions::refused_stamps, kNoStamps), IP_SUCCESS,
     kDestination, 12},

    {"WallClockSetBackASecondDuringTheTrip", {k7Point9, kReply}, kBusy.With(&Conditions::wall_step, -kSecond),
     IP_SUCCESS, kDestination, 12},
    {"WallClockSetForwardASecondDuringTheTrip", {k7Point9, kReply}, kBusy.With(&Conditions::wall_step, kSecond),
     IP_SUCCESS, kDestination, 12},
    {"WallClockSetBack5MsDuringTheTrip", {k7Point9, kReply}, Conditions{}.With(&Conditions::wall_step, -5 * kMillisecond),
     IP_SUCCESS, kDestination, 7},
    {"WallClockSetForward2MsDuringTheTrip", {k7Point9, kReply},
     Conditions{}.With(&Conditions::wall_step, 2 * kMillisecond), IP_SUCCESS, kDestination, 7},
    {"WallClockSetBack100UsDuringTheTrip", {k7Point9, kReply},
     Conditions{}.With(&Conditions::wall_step, -100 * kMillisecond / 1000), IP_SUCCESS, kDestination, 7},
    {"BusyWallClockSetBack5MsDuringTheTrip", {k7Point9, kReply}, kBusy.With(&Conditions::wall_step, -5 * kMillisecond),
     IP_SUCCESS, kDestination, 12},
    {"WallClockSetBack5MsDuringTheSend", {k7Point9, kReply}, kStepDuringTheSend.With(&Conditions::wall_step, -5 * kMillisecond),
     IP_SUCCESS, kDestination, 9},
    {"WallClockSetForward2MsDuringTheSend", {k7Point9, kReply},
     kStepDuringTheSend.With(&Conditions::wall_step, 2 * kMillisecond), IP_SUCCESS, kDestination, 9},
    {"WallClockSetForwardBeforeALateReply", {3000 * kMillisecond, kReply},
     kBusy.With(&Conditions::wall_step, 3 * kSecond), IP_SUCCESS, kDestination, 3005},

    // The deadline is the call's: 5000 ms after it began, however late the
    // request left; an answer the kernel took in before it counts.
    {"ReplyStampedBeforeTheDeadlineReadAfterIt", {kHalfBeforeTheDeadline, kReply}, kWokenLate, IP_SUCCESS,
     kDestination, 4999},
    {"ErrorStampedBeforeTheDeadlineReadAfterIt", {kHalfBeforeTheDeadline, kError}, kWokenLate,
     IP_DEST_HOST_UNREACHABLE, kRouter, 4999},
    {"ReplyStampedBeforeTheDeadlineWhileASignalEndedTheWait", {kHalfBeforeTheDeadline, kReply},
     kWokenLate.With(&Conditions::interrupted, true), IP_SUCCESS, kDestination, 4999},
    {"ReplyStampedAtTheDeadlineReadAfterIt", {kTimeout, kReply}, kWokenLate, IP_REQ_TIMED_OUT, 0, 0},
    {"AReplyInTimeForItsLateDepartureButNotForTheCall", {kTimeout - 1, kReply}, kLateDeparture, IP_REQ_TIMED_OUT,
     0, 0},
    {"AReplyInTimeForTheCallAfterALateDeparture", {kTimeout - 3 * kMillisecond, kReply}, kLateDeparture, IP_SUCCESS,
     kDestination, 4997},
    {"ALateDepartureWithoutItsStamp", {kTimeout - 3 * kMillisecond, kReply},
     kLateDeparture.With(&Conditions::departure_stamps, false), IP_SUCCESS, kDestination, 4999},
};

void PrintTo(const TimingCase& row, std::ostream* out) { *out << row.name; }

class AnswerTimingTest : public EchoServiceTest, public testing::WithParamInterface<TimingCase> {};

TEST_P(AnswerTimingTest, TimesWhatTheKernelTookInBeforeTheDeadline) {
    const TimingCase& timing = GetParam();
    Kernel().conditions = timing.conditions;
    Kernel().answers = {timing.answer};
    const HANDLE handle = OpenHandle();
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    const std::int64_t called = Kernel().now;
    const ICMP_ECHO_REPLY record = Echo(handle);
    EXPECT_EQ(record.Status, timing.status);
    EXPECT_EQ(record.Address, timing.address);
    EXPECT_EQ(record.RoundTripTime, timing.round_trip);
    EXPECT_EQ(record.Options.Ttl, timing.status == IP_REQ_TIMED_OUT ? 0 : kReplyTtl);
    // A timeout waits the whole 5000 ms from the call, and not a tenth of
    // one longer than the service is late to run.
    if (timing.status == IP_REQ_TIMED_OUT) {
        EXPECT_GE(Kernel().now - called, kTimeout);
        EXPECT_LT(Kernel().now - called, kTimeout + timing.conditions.wake_late + kMillisecond / 10);
    }
    IcmpCloseHandle(handle);
}

INSTANTIATE_TEST_SUITE_P(Scripted, AnswerTimingTest, testing::ValuesIn(kTimingCases),
                         [](const testing::TestParamInfo<TimingCase>& param_info) { return param_info.param.name; });

}  // namespace

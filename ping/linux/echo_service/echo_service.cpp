#include "echo_service.h"

#include <errno.h>
#include <linux/errqueue.h>
#include <linux/filter.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "clocks.h"
#include "identifier.h"
#include "packet_judge.h"
#include "privilege.h"

namespace {

constexpr std::size_t kLargestPacket = 65536;
constexpr int kIcmpFilterOption = 1;  // ICMP_FILTER on SOL_RAW

constexpr int kNotApplied = -2;  // below every value IP_TTL and IP_TOS take

constexpr std::int64_t kNoStamp = INT64_MIN;

// A datagram ICMP socket needs no privilege where ping_group_range allows
// it; the kernel sets its identifier and hands it only its own replies, and
// ICMP errors on its error queue. A raw one needs CAP_NET_RAW and sees every
// ICMP packet of the host, IP header first.
enum class SocketKind { kDatagram, kRaw };

// The echo service's socket, from the library's load on; the handle that
// IcmpCreateFile hands out.
struct EchoSocket {
    int descriptor;
    SocketKind kind;
    std::uint16_t identifier;
    std::uint16_t next_sequence;
    // What the socket's options hold, so that a request sets only what
    // changed; kNotApplied before the first request.
    int applied_ttl;
    int applied_tos;
    // A request and an answer, allocated with the socket, so that nothing
    // is allocated between a send and its reply and no frame is large.
    std::uint8_t request[icmp::kHeaderSize + 0xFFFF];
    std::uint8_t packet[kLargestPacket];
};

// When a request left: both clocks read right before the send and, where the
// kernel reports it, its own stamp of the packet leaving (wall clock).
struct Departure {
    std::int64_t monotonic;
    std::int64_t wall;
    std::int64_t kernel;
};

struct Answer {
    icmp::Judgement judgement;
    std::int64_t kernel_stamp;  // of its arrival, on the wall clock; kNoStamp without one
    std::int64_t read_at;       // monotonic
};

// What the kernel tells of a packet besides its bytes.
struct Control {
    std::uint8_t ttl;
    std::int64_t stamp;  // kNoStamp without one
    bool has_error;
    sock_extended_err error;
    sockaddr_in offender;
};

std::uint16_t UnpredictableU16() {
    std::uint16_t value = 0;
    if (getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
        value = static_cast<std::uint16_t>(MonotonicNanoseconds() ^ getpid());
    }
    return value;
}

bool MayFallBackToRaw(int error) {
    return error == EACCES || error == EPERM || error == EPROTONOSUPPORT || error == EAFNOSUPPORT;
}

// The socket opened when the echo library loaded, until IcmpCreateFile hands
// it out: that call takes no argument to carry it in.
EchoSocket*& Kept() {
    static EchoSocket* kept = nullptr;
    return kept;
}

int OpenIcmpSocket(SocketKind& kind) {
    int descriptor = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    kind = SocketKind::kDatagram;
    if (descriptor >= 0 || !MayFallBackToRaw(errno)) return descriptor;
    kind = SocketKind::kRaw;
    // Unchecked: without the capability the kernel refuses the socket, and
    // that refusal is the one that counts.
    RaiseNetRaw();
    return socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
}

bool SetOption(int descriptor, int level, int name, int value) {
    return setsockopt(descriptor, level, name, &value, sizeof value) == 0;
}

// The kernel's stamps of every packet the socket sends and receives, so that
// a round trip does not include how long the process waited for a core. Best
// first: emulators refuse the first two. Without any, the service reads its
// own clock, as it must on such a kernel anyway. Asked for as soon as the
// socket opens: where no socket of the host had stamps yet, the kernel turns
// its stamping on a while later, from a worker, and a reply taken in before
// that carries none.
void AskForKernelStamps(int descriptor) {
    const int departures_and_arrivals = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE |
                                        SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_TSONLY;
    if (SetOption(descriptor, SOL_SOCKET, SO_TIMESTAMPING, departures_and_arrivals)) return;
    if (SetOption(descriptor, SOL_SOCKET, SO_TIMESTAMPNS, 1)) return;
    SetOption(descriptor, SOL_SOCKET, SO_TIMESTAMP, 1);
}

// The identifier of a datagram socket is its local port, bound first: the
// binding may put a fresh socket behind the descriptor (identifier.h).
// Without IP_RECVERR every ICMP error would read as a timeout, without
// IP_RECVTTL every reply's TTL as 0: a socket that refuses them is unfit.
bool PrepareDatagramSocket(EchoSocket& echo_socket) {
    if (!BindUnpredictableIdentifier(echo_socket.descriptor, echo_socket.identifier)) return false;
    if (!SetOption(echo_socket.descriptor, IPPROTO_IP, IP_RECVERR, 1)) return false;
    if (!SetOption(echo_socket.descriptor, IPPROTO_IP, IP_RECVTTL, 1)) return false;
    // Once more: the socket may be a fresh one.
    AskForKernelStamps(echo_socket.descriptor);
    return true;
}

// Echo replies that carry another identifier never reach us: on a busy host
// every pinger's replies would otherwise wake every raw socket. Errors pass,
// for the judge to match the request they quote. Should the kernel refuse
// the filter, the judge still weighs every packet: only wake-ups are lost.
void KeepOnlyOurReplies(int descriptor, std::uint16_t identifier) {
    sock_filter program[] = {
        BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),                  // X = IP header length
        BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0),                   // A = ICMP type
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, icmp::kEchoReply, 0, 2),
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, 4),                   // A = identifier
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, identifier, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu),                  // keep
        BPF_STMT(BPF_RET | BPF_K, 0),                            // drop
    };
    const sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    setsockopt(descriptor, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter);
}

// A raw socket sees every ICMP packet of the host: an unpredictable
// identifier keeps other pingers' replies apart, and the kernel drops every
// type that cannot answer an echo request before it reaches us (a saving
// only, like the filter above).
bool PrepareRawSocket(EchoSocket& echo_socket) {
    const std::uint32_t answers = (1u << icmp::kEchoReply) | (1u << icmp::kDestinationUnreachable) |
                                  (1u << icmp::kSourceQuench) | (1u << icmp::kTimeExceeded) |
                                  (1u << icmp::kParameterProblem);
    const std::uint32_t blocked = ~answers;
    setsockopt(echo_socket.descriptor, SOL_RAW, kIcmpFilterOption, &blocked, sizeof blocked);
    echo_socket.identifier = UnpredictableU16();
    KeepOnlyOurReplies(echo_socket.descriptor, echo_socket.identifier);
    return true;
}

EchoSocket* SocketFromHandle(HANDLE icmp_handle) {
    if (icmp_handle == nullptr || icmp_handle == INVALID_HANDLE_VALUE) return nullptr;
    return static_cast<EchoSocket*>(icmp_handle);
}

DWORD StoreFailure(ICMP_ECHO_REPLY& record, ULONG status) {
    std::memset(&record, 0, sizeof record);
    record.Status = status;
    return 0;
}

DWORD StoreAnswer(ICMP_ECHO_REPLY& record, const icmp::Judgement& judgement, std::int64_t round_trip) {
    std::memset(&record, 0, sizeof record);
    record.Address = judgement.sender;
    record.Status = judgement.status;
    record.RoundTripTime = static_cast<ULONG>(round_trip / kNanosecondsPerMillisecond);
    record.Options.Ttl = judgement.ttl;
    return 1;
}

// The request's departure on the monotonic clock: the kernel's moment where
// it gave one, else the clock read before the send.
std::int64_t SentAt(const Departure& departure) {
    if (departure.kernel == kNoStamp) return departure.monotonic;
    return departure.monotonic + (departure.kernel - departure.wall);
}

// The kernel's stamps are on the wall clock, which NTP, an administrator or
// a resume can step. The kernel stamped the departure after the clocks were
// read and the arrival before the process read the packet, so its interval
// lies within the monotonic one around it, unless the wall clock moved: then
// the monotonic interval is the round trip.
std::int64_t RoundTrip(const Departure& departure, const Answer& answer) {
    const std::int64_t monotonic = answer.read_at - departure.monotonic;
    if (answer.kernel_stamp == kNoStamp) return monotonic;
    const std::int64_t since = departure.kernel != kNoStamp ? departure.kernel : departure.wall;
    const std::int64_t kernel = answer.kernel_stamp - since;
    return kernel < 0 || kernel > monotonic ? monotonic : kernel;
}

// A departure stamp counts only where it lies between the clock read before
// the send and now; else the wall clock moved, and the clock read stands.
void NoteDeparture(Departure& departure, std::int64_t stamp, std::int64_t read_at) {
    if (stamp == kNoStamp) return;
    const std::int64_t after_reading = stamp - departure.wall;
    if (after_reading >= 0 && after_reading <= read_at - departure.monotonic) departure.kernel = stamp;
}

// Sets the TTL and type of service the request asks for, where they differ
// from the last request's. False when the socket refuses one: the request
// would leave with another than asked.
bool ApplyRequestOptions(EchoSocket& echo_socket, const IP_OPTION_INFORMATION* options) {
    // A TTL of 0 cannot be sent: -1 restores the system's default.
    const int ttl = options != nullptr && options->Ttl != 0 ? options->Ttl : -1;
    const int tos = options != nullptr ? options->Tos : 0;
    if (ttl != echo_socket.applied_ttl) {
        echo_socket.applied_ttl = kNotApplied;
        if (!SetOption(echo_socket.descriptor, IPPROTO_IP, IP_TTL, ttl)) return false;
        echo_socket.applied_ttl = ttl;
    }
    if (tos != echo_socket.applied_tos) {
        echo_socket.applied_tos = kNotApplied;
        if (!SetOption(echo_socket.descriptor, IPPROTO_IP, IP_TOS, tos)) return false;
        echo_socket.applied_tos = tos;
    }
    return true;
}

// Answers and departure stamps left over from earlier requests, so that
// neither can be taken for this request's.
void DiscardPending(EchoSocket& echo_socket) {
    while (recv(echo_socket.descriptor, echo_socket.packet, sizeof echo_socket.packet, MSG_DONTWAIT) >= 0) {
    }
    while (recv(echo_socket.descriptor, echo_socket.packet, sizeof echo_socket.packet, MSG_DONTWAIT | MSG_ERRQUEUE) >=
           0) {
    }
}

std::int64_t StampOf(const cmsghdr& item) {
    if (item.cmsg_type == SCM_TIMESTAMPING && item.cmsg_len >= CMSG_LEN(sizeof(scm_timestamping))) {
        scm_timestamping stamps;
        std::memcpy(&stamps, CMSG_DATA(&item), sizeof stamps);
        // ts[0] is the software stamp; zero where the kernel took none.
        const std::int64_t stamp = Nanoseconds(stamps.ts[0]);
        return stamp != 0 ? stamp : kNoStamp;
    }
    if (item.cmsg_type == SCM_TIMESTAMPNS && item.cmsg_len >= CMSG_LEN(sizeof(timespec))) {
        timespec stamp;
        std::memcpy(&stamp, CMSG_DATA(&item), sizeof stamp);
        return Nanoseconds(stamp);
    }
    if (item.cmsg_type == SCM_TIMESTAMP && item.cmsg_len >= CMSG_LEN(sizeof(timeval))) {
        timeval stamp;
        std::memcpy(&stamp, CMSG_DATA(&item), sizeof stamp);
        return static_cast<std::int64_t>(stamp.tv_sec) * kNanosecondsPerSecond +
               static_cast<std::int64_t>(stamp.tv_usec) * 1000;
    }
    return kNoStamp;
}

Control ControlOf(msghdr& message) {
    Control control;
    std::memset(&control, 0, sizeof control);
    control.stamp = kNoStamp;
    for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr; item = CMSG_NXTHDR(&message, item)) {
        if (item->cmsg_level == SOL_SOCKET) {
            const std::int64_t stamp = StampOf(*item);
            if (stamp != kNoStamp) control.stamp = stamp;
        } else if (item->cmsg_level == IPPROTO_IP && item->cmsg_type == IP_TTL &&
                   item->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int ttl;
            std::memcpy(&ttl, CMSG_DATA(item), sizeof ttl);
            control.ttl = static_cast<std::uint8_t>(ttl);
        } else if (item->cmsg_level == IPPROTO_IP && item->cmsg_type == IP_RECVERR &&
                   item->cmsg_len >= CMSG_LEN(sizeof control.error)) {
            control.has_error = true;
            std::memcpy(&control.error, CMSG_DATA(item), sizeof control.error);
            // The sender of an ICMP error follows the error, where it fits.
            if (item->cmsg_len >= CMSG_LEN(sizeof control.error + sizeof control.offender)) {
                std::memcpy(&control.offender, CMSG_DATA(item) + sizeof control.error, sizeof control.offender);
            }
        }
    }
    return control;
}

msghdr MessageInto(sockaddr_in& address, iovec& data, unsigned char* control, std::size_t control_size) {
    msghdr message;
    std::memset(&message, 0, sizeof message);
    message.msg_name = &address;
    message.msg_namelen = sizeof address;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = control_size;
    return message;
}

// Room for a TTL, the kernel's stamps and an extended error with its sender.
constexpr std::size_t kControlSize = 512;

// Reads one packet from the socket's ordinary queue; false when none is left.
bool ReceiveOrdinary(EchoSocket& echo_socket, const icmp::EchoIdentity& ours, Answer& answer) {
    sockaddr_in sender;
    std::memset(&sender, 0, sizeof sender);
    iovec data{echo_socket.packet, sizeof echo_socket.packet};
    alignas(cmsghdr) unsigned char control_buffer[kControlSize];
    msghdr message = MessageInto(sender, data, control_buffer, sizeof control_buffer);
    const ssize_t length = recvmsg(echo_socket.descriptor, &message, MSG_DONTWAIT);
    answer.read_at = MonotonicNanoseconds();
    if (length < 0) return false;
    const Control control = ControlOf(message);
    answer.kernel_stamp = control.stamp;
    // A truncated packet would be judged on part of itself.
    if ((message.msg_flags & MSG_TRUNC) != 0) {
        answer.judgement = icmp::Judgement{icmp::Verdict::kNotOurs, 0, 0, 0};
        return true;
    }
    const std::size_t size = static_cast<std::size_t>(length);
    answer.judgement = echo_socket.kind == SocketKind::kRaw
                           ? icmp::JudgeRawPacket(echo_socket.packet, size, ours)
                           : icmp::JudgeDatagramPacket(echo_socket.packet, size, sender.sin_addr.s_addr, control.ttl,
                                                       ours);
    return true;
}

// Reads one message from the socket's error queue: the kernel's stamp of our
// request leaving, noted in `departure`, or (datagram sockets) an ICMP error,
// judged in `answer`. False when the queue is empty.
bool ReceiveFromErrorQueue(EchoSocket& echo_socket, const icmp::EchoIdentity& ours, Departure& departure,
                           Answer& answer) {
    sockaddr_in original_destination;
    std::memset(&original_destination, 0, sizeof original_destination);
    iovec data{echo_socket.packet, sizeof echo_socket.packet};
    alignas(cmsghdr) unsigned char control_buffer[kControlSize];
    msghdr message = MessageInto(original_destination, data, control_buffer, sizeof control_buffer);
    const ssize_t length = recvmsg(echo_socket.descriptor, &message, MSG_DONTWAIT | MSG_ERRQUEUE);
    answer.read_at = MonotonicNanoseconds();
    if (length < 0) return false;
    const Control control = ControlOf(message);
    answer.kernel_stamp = control.stamp;
    answer.judgement = icmp::Judgement{icmp::Verdict::kNotOurs, 0, 0, 0};
    if (!control.has_error) return true;
    // The send is the only one since the queues were emptied before it.
    if (control.error.ee_origin == SO_EE_ORIGIN_TIMESTAMPING && control.error.ee_info == SCM_TSTAMP_SND) {
        NoteDeparture(departure, control.stamp, answer.read_at);
        return true;
    }
    if (control.error.ee_origin != SO_EE_ORIGIN_ICMP || control.offender.sin_family != AF_INET) return true;
    answer.judgement = icmp::JudgeQueuedError(control.error.ee_type, control.error.ee_code,
                                              control.offender.sin_addr.s_addr, original_destination.sin_addr.s_addr,
                                              echo_socket.packet, static_cast<std::size_t>(length), control.ttl, ours);
    return true;
}

// An answer to our request that the kernel took in before the deadline.
bool Counts(const Answer& answer, const Departure& departure, std::int64_t timeout) {
    return answer.judgement.verdict != icmp::Verdict::kNotOurs && RoundTrip(departure, answer) < timeout;
}

// Reads what has arrived until an answer to our request turns up or the
// queues run dry. The error queue first, where poll reports something there:
// it holds the stamp of the request's departure, which answers are timed
// from. The ordinary queue every time: reading it also clears an error the
// kernel holds for the socket, which would otherwise keep poll waking us.
bool TakeAnswer(EchoSocket& echo_socket, const icmp::EchoIdentity& ours, Departure& departure, std::int64_t timeout,
                short events, Answer& answer) {
    if ((events & POLLERR) != 0) {
        while (ReceiveFromErrorQueue(echo_socket, ours, departure, answer)) {
            if (Counts(answer, departure, timeout)) return true;
        }
    }
    while (ReceiveOrdinary(echo_socket, ours, answer)) {
        if (Counts(answer, departure, timeout)) return true;
    }
    return false;
}

// poll may end a wait late by a thousandth of its timeout (five times that
// for a niced process) to batch wake-ups: 5 ms of a 5 s echo timeout. Waiting
// for all but a hundredth of what is left, then again for the rest, keeps the
// deadline to within the thread's timer slack after at most three wake-ups.
std::int64_t NextWait(std::int64_t remaining) {
    if (remaining <= kNanosecondsPerMillisecond) return remaining;
    return remaining - remaining / 100;
}

// Waits for the answer until the deadline, then takes one last look: an
// answer the kernel took in before the deadline counts even when the process
// woke too late to read it in time.
DWORD AwaitAnswer(EchoSocket& echo_socket, const icmp::EchoIdentity& ours, Departure& departure, std::int64_t timeout,
                  ICMP_ECHO_REPLY& record) {
    for (;;) {
        const std::int64_t now = MonotonicNanoseconds();
        const bool last_look = now >= SentAt(departure) + timeout;
        short events = POLLERR;
        if (!last_look) {
            const timespec wait = TimespecFromNanoseconds(NextWait(SentAt(departure) + timeout - now));
            pollfd watched{echo_socket.descriptor, POLLIN, 0};
            const int ready = ppoll(&watched, 1, &wait, nullptr);
            if (ready < 0 && errno != EINTR) return StoreFailure(record, IP_GENERAL_FAILURE);
            if (ready <= 0) continue;
            events = watched.revents;
        }
        Answer answer;
        if (TakeAnswer(echo_socket, ours, departure, timeout, events, answer)) {
            return StoreAnswer(record, answer.judgement, RoundTrip(departure, answer));
        }
        // A departure stamp first read in the last look moves the deadline.
        if (last_look && now >= SentAt(departure) + timeout) return StoreFailure(record, IP_REQ_TIMED_OUT);
    }
}

DWORD ExchangeEcho(EchoSocket* echo_socket, IPAddr destination, const void* request_data, WORD request_size,
                   const IP_OPTION_INFORMATION* options, DWORD timeout, ICMP_ECHO_REPLY& record) {
    if (echo_socket == nullptr) return StoreFailure(record, IP_GENERAL_FAILURE);
    const icmp::EchoIdentity ours{destination, echo_socket->identifier, echo_socket->next_sequence++};
    const std::size_t length = icmp::BuildEchoRequest(echo_socket->request, sizeof echo_socket->request,
                                                      ours.identifier, ours.sequence, request_data, request_size);
    if (length == 0) return StoreFailure(record, IP_GENERAL_FAILURE);
    if (!ApplyRequestOptions(*echo_socket, options)) return StoreFailure(record, IP_GENERAL_FAILURE);
    DiscardPending(*echo_socket);
    sockaddr_in target;
    std::memset(&target, 0, sizeof target);
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = destination;
    // The clocks are read last before the send: where the kernel stamps the
    // departure, that stamp replaces them.
    Departure departure;
    departure.monotonic = MonotonicNanoseconds();
    departure.wall = WallNanoseconds();
    departure.kernel = kNoStamp;
    if (sendto(echo_socket->descriptor, echo_socket->request, length, 0, reinterpret_cast<const sockaddr*>(&target),
               sizeof target) < 0) {
        return StoreFailure(record, errno == EHOSTUNREACH ? IP_DEST_HOST_UNREACHABLE : IP_GENERAL_FAILURE);
    }
    return AwaitAnswer(*echo_socket, ours, departure, static_cast<std::int64_t>(timeout) * kNanosecondsPerMillisecond,
                       record);
}

}  // namespace

bool OpenEchoSocket() {
    EchoSocket*& kept = Kept();
    if (kept != nullptr) return true;
    // The pauses and the waits for answers are the program's figures: the
    // kernel may end them late by the timer slack to batch wake-ups, so the
    // service asks for the least.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    kept = new (std::nothrow) EchoSocket;
    if (kept == nullptr) return false;
    kept->descriptor = OpenIcmpSocket(kept->kind);
    if (kept->descriptor >= 0) {
        AskForKernelStamps(kept->descriptor);
        return true;
    }
    delete kept;
    kept = nullptr;
    return false;
}

void CloseEchoSocket() {
    EchoSocket*& kept = Kept();
    if (kept == nullptr) return;
    close(kept->descriptor);
    delete kept;
    kept = nullptr;
}

HANDLE IcmpCreateFile(void) {
    EchoSocket* echo_socket = Kept();
    if (echo_socket == nullptr) return INVALID_HANDLE_VALUE;
    Kept() = nullptr;
    echo_socket->next_sequence = UnpredictableU16();
    echo_socket->applied_ttl = kNotApplied;
    echo_socket->applied_tos = kNotApplied;
    const bool prepared = echo_socket->kind == SocketKind::kRaw ? PrepareRawSocket(*echo_socket)
                                                                : PrepareDatagramSocket(*echo_socket);
    if (!prepared) {
        close(echo_socket->descriptor);
        delete echo_socket;
        return INVALID_HANDLE_VALUE;
    }
    return echo_socket;
}

BOOL IcmpCloseHandle(HANDLE icmp_handle) {
    EchoSocket* echo_socket = SocketFromHandle(icmp_handle);
    if (echo_socket == nullptr) return 0;
    close(echo_socket->descriptor);
    delete echo_socket;
    return 1;
}

DWORD IcmpSendEcho(HANDLE icmp_handle, IPAddr destination, LPVOID request_data, WORD request_size,
                   PIP_OPTION_INFORMATION request_options, LPVOID reply_buffer, DWORD reply_size, DWORD timeout) {
    if (reply_buffer == nullptr || reply_size < sizeof(ICMP_ECHO_REPLY)) return 0;
    ICMP_ECHO_REPLY record;
    const DWORD replies = ExchangeEcho(SocketFromHandle(icmp_handle), destination, request_data, request_size,
                                       request_options, timeout, record);
    std::memcpy(reply_buffer, &record, sizeof record);
    return replies;
}

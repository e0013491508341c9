#include "echo_service.h"

#include <errno.h>
#include <linux/errqueue.h>
#include <linux/filter.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "clocks.h"
#include "identifier.h"
#include "packet_judge.h"
#include "round_trip.h"

namespace {

using round_trip::Arrival;
using round_trip::ClockReading;
using round_trip::Departure;
using round_trip::kNoStamp;

constexpr std::size_t kLargestPacket = 65536;
constexpr int kIcmpFilterOption = 1;  // ICMP_FILTER on SOL_RAW

constexpr int kNotApplied = -2;  // below every value IP_TTL and IP_TOS take

// Tries at reading both clocks back to back before the closest pair is
// taken: a preemption between the reads would look like a clock step.
constexpr int kClockReadingTries = 3;
constexpr std::int64_t kCloseEnoughSpreadNs = 10000;

// The echo service's socket, from the library's load on; the handle that
// IcmpCreateFile hands out. A datagram ICMP socket needs no privilege where
// ping_group_range allows it; the kernel sets its identifier and hands it
// only its own replies, and ICMP errors on its error queue. A raw one needs
// CAP_NET_RAW and sees every ICMP packet of the host, IP header first.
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
    // Its pages are touched only where a datagram socket draws its identifier.
    IdentifierScratch identifier_scratch;
};

struct Answer {
    icmp::Judgement judgement;
    Arrival arrival;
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

// The refusals that say "not this kind of socket, here": the other kind may
// still open.
bool MayTryTheOtherKind(int error) {
    return error == EACCES ||           // a datagram socket: the group is outside ping_group_range
           error == EPERM ||            // a raw socket: no CAP_NET_RAW over this network namespace
           error == EPROTONOSUPPORT ||  // a kernel built without datagram ICMP sockets
           error == EAFNOSUPPORT;       // a sandbox that refuses the family to one kind only
}

ClockReading ReadClocks() {
    ClockReading closest{0, 0, INT64_MAX};
    for (int attempt = 0; attempt < kClockReadingTries && closest.spread_ns > kCloseEnoughSpreadNs; ++attempt) {
        const std::int64_t before = MonotonicNanoseconds();
        const std::int64_t wall = WallNanoseconds();
        const std::int64_t after = MonotonicNanoseconds();
        if (after - before < closest.spread_ns) closest = ClockReading{before + (after - before) / 2, wall, after - before};
    }
    return closest;
}

// The socket opened when the echo library loaded, until IcmpCreateFile hands
// it out: that call takes no argument to carry it in.
EchoSocket*& Kept() {
    static EchoSocket* kept = nullptr;
    return kept;
}

int OpenIcmpSocket(SocketKind kind) {
    const int type = kind == SocketKind::kRaw ? SOCK_RAW : SOCK_DGRAM;
    return socket(AF_INET, type | SOCK_CLOEXEC, IPPROTO_ICMP);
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

// The identifier of a datagram socket is its local port, bound first.
// Without IP_RECVERR every ICMP error would read as a timeout, without
// IP_RECVTTL every reply's TTL as 0: a socket that refuses them is unfit.
bool PrepareDatagramSocket(EchoSocket& echo_socket) {
    if (!BindUnpredictableIdentifier(echo_socket.descriptor, echo_socket.identifier_scratch, echo_socket.identifier)) return false;
    if (!SetOption(echo_socket.descriptor, IPPROTO_IP, IP_RECVERR, 1)) return false;
    if (!SetOption(echo_socket.descriptor, IPPROTO_IP, IP_RECVTTL, 1)) return false;
    AskForKernelStamps(echo_socket.descriptor);
    return true;
}

// Echo replies that carry another identifier never reach us: on a busy host
// every pinger's replies would otherwise wake every raw socket. Errors pass,
// for the judge to match the request they quote. Locked, so that nothing
// that runs in this process later can widen what the socket reads. Should
// the kernel refuse the filter, the judge still weighs every packet: only
// wake-ups are lost.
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
    if (setsockopt(descriptor, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) == 0) {
        SetOption(descriptor, SOL_SOCKET, SO_LOCK_FILTER, 1);
    }
}

// A raw socket sees every ICMP packet of the host: an unpredictable
// identifier keeps other pingers' replies apart, and the kernel drops every
// type that cannot answer an echo request before it reaches us (a saving
// only, like the filter above). What arrived before the filters is emptied
// before each request.
void PrepareRawSocket(EchoSocket& echo_socket) {
    const std::uint32_t answers = (1u << icmp::kEchoReply) | (1u << icmp::kDestinationUnreachable) |
                                  (1u << icmp::kSourceQuench) | (1u << icmp::kTimeExceeded) |
                                  (1u << icmp::kParameterProblem);
    const std::uint32_t blocked = ~answers;
    setsockopt(echo_socket.descriptor, SOL_RAW, kIcmpFilterOption, &blocked, sizeof blocked);
    echo_socket.identifier = UnpredictableU16();
    KeepOnlyOurReplies(echo_socket.descriptor, echo_socket.identifier);
    AskForKernelStamps(echo_socket.descriptor);
}

// A socket of `kind`, ready for requests, or -1 with errno set.
int OpenReady(EchoSocket& echo_socket, SocketKind kind) {
    echo_socket.descriptor = OpenIcmpSocket(kind);
    echo_socket.kind = kind;
    if (echo_socket.descriptor < 0) return -1;
    if (kind == SocketKind::kRaw) {
        PrepareRawSocket(echo_socket);
        return echo_socket.descriptor;
    }
    if (PrepareDatagramSocket(echo_socket)) return echo_socket.descriptor;
    const int error = errno;
    close(echo_socket.descriptor);
    errno = error;
    return -1;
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

DWORD StoreAnswer(ICMP_ECHO_REPLY& record, const icmp::Judgement& judgement, std::int64_t round_trip_ns) {
    std::memset(&record, 0, sizeof record);
    record.Address = judgement.sender;
    record.Status = judgement.status;
    record.RoundTripTime = static_cast<ULONG>(round_trip_ns / kNanosecondsPerMillisecond);
    record.Options.Ttl = judgement.ttl;
    return 1;
}

// By the system call itself: where the C library reaches sockets through
// socketcall (i386, s390x), whose arguments lie in memory, the allow-list
// could not tell a TTL from IP_HDRINCL.
bool SetRequestOption(int descriptor, int name, int value) {
    return syscall(SYS_setsockopt, descriptor, IPPROTO_IP, name, &value, sizeof value) == 0;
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
        if (!SetRequestOption(echo_socket.descriptor, IP_TTL, ttl)) return false;
        echo_socket.applied_ttl = ttl;
    }
    if (tos != echo_socket.applied_tos) {
        echo_socket.applied_tos = kNotApplied;
        if (!SetRequestOption(echo_socket.descriptor, IP_TOS, tos)) return false;
        echo_socket.applied_tos = tos;
    }
    return true;
}

// Answers, errors and departure stamps left over from earlier requests (or
// from before the filters), so that none can be taken for this request's.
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
    answer.arrival.read = ReadClocks();
    if (length < 0) return false;
    const Control control = ControlOf(message);
    answer.arrival.kernel_wall_ns = control.stamp;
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
    answer.arrival.read = ReadClocks();
    if (length < 0) return false;
    const Control control = ControlOf(message);
    answer.arrival.kernel_wall_ns = control.stamp;
    answer.judgement = icmp::Judgement{icmp::Verdict::kNotOurs, 0, 0, 0};
    if (!control.has_error) return true;
    // The send is the only one since the queues were emptied before it.
    if (control.error.ee_origin == SO_EE_ORIGIN_TIMESTAMPING && control.error.ee_info == SCM_TSTAMP_SND) {
        const std::int64_t accepted =
            round_trip::AcceptedDepartureStampNs(departure, control.stamp, answer.arrival.read);
        if (accepted != kNoStamp) departure.kernel_wall_ns = accepted;
        return true;
    }
    if (control.error.ee_origin != SO_EE_ORIGIN_ICMP || control.offender.sin_family != AF_INET) return true;
    answer.judgement = icmp::JudgeQueuedError(control.error.ee_type, control.error.ee_code,
                                              control.offender.sin_addr.s_addr, original_destination.sin_addr.s_addr,
                                              echo_socket.packet, static_cast<std::size_t>(length), control.ttl, ours);
    return true;
}

// An answer to our request that the kernel took in before the deadline.
bool Counts(const Answer& answer, const Departure& departure, std::int64_t timeout_ns) {
    return answer.judgement.verdict != icmp::Verdict::kNotOurs &&
           round_trip::ArrivedBeforeDeadline(departure, answer.arrival, timeout_ns);
}

// Reads what has arrived until an answer to our request turns up or the
// queues run dry. The error queue first, where poll reports something there:
// it holds the stamp of the request's departure, which answers are timed
// from. The ordinary queue every time: reading it also clears an error the
// kernel holds for the socket, which would otherwise keep poll waking us.
bool TakeAnswer(EchoSocket& echo_socket, const icmp::EchoIdentity& ours, Departure& departure,
                std::int64_t timeout_ns, short events, Answer& answer) {
    if ((events & POLLERR) != 0) {
        while (ReceiveFromErrorQueue(echo_socket, ours, departure, answer)) {
            if (Counts(answer, departure, timeout_ns)) return true;
        }
    }
    while (ReceiveOrdinary(echo_socket, ours, answer)) {
        if (Counts(answer, departure, timeout_ns)) return true;
    }
    return false;
}

// Waits for the answer until the deadline, then takes one last look: an
// answer the kernel took in before the deadline counts even when the process
// woke too late to read it in time.
DWORD AwaitAnswer(EchoSocket& echo_socket, const icmp::EchoIdentity& ours, Departure& departure,
                  std::int64_t timeout_ns, ICMP_ECHO_REPLY& record) {
    const std::int64_t deadline = round_trip::DeadlineMonotonicNs(departure, timeout_ns);
    for (;;) {
        const std::int64_t now = MonotonicNanoseconds();
        const bool last_look = now >= deadline;
        short events = POLLERR;
        if (!last_look) {
            const timespec wait = TimespecFromNanoseconds(round_trip::NextWaitNs(deadline - now));
            pollfd watched{echo_socket.descriptor, POLLIN, 0};
            const int ready = ppoll(&watched, 1, &wait, nullptr);
            if (ready < 0 && errno != EINTR) return StoreFailure(record, IP_GENERAL_FAILURE);
            if (ready <= 0) continue;
            events = watched.revents;
        }
        Answer answer;
        if (TakeAnswer(echo_socket, ours, departure, timeout_ns, events, answer)) {
            return StoreAnswer(record, answer.judgement, round_trip::RoundTripNs(departure, answer.arrival));
        }
        if (last_look) return StoreFailure(record, IP_REQ_TIMED_OUT);
    }
}

DWORD ExchangeEcho(EchoSocket* echo_socket, IPAddr destination, const void* request_data, WORD request_size,
                   const IP_OPTION_INFORMATION* options, DWORD timeout_ms, ICMP_ECHO_REPLY& record) {
    Departure departure{MonotonicNanoseconds(), ClockReading{0, 0, 0}, kNoStamp};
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
    departure.before_send = ReadClocks();
    if (sendto(echo_socket->descriptor, echo_socket->request, length, 0, reinterpret_cast<const sockaddr*>(&target),
               sizeof target) < 0) {
        return StoreFailure(record, errno == EHOSTUNREACH ? IP_DEST_HOST_UNREACHABLE : IP_GENERAL_FAILURE);
    }
    return AwaitAnswer(*echo_socket, ours, departure,
                       static_cast<std::int64_t>(timeout_ms) * kNanosecondsPerMillisecond, record);
}

void Discard(EchoSocket*& echo_socket) {
    if (echo_socket == nullptr) return;
    if (echo_socket->descriptor >= 0) close(echo_socket->descriptor);
    delete echo_socket;
    echo_socket = nullptr;
}

}  // namespace

OpenedSocket OpenEchoSocket(SocketPreference preference) {
    EchoSocket*& kept = Kept();
    if (kept != nullptr) return OpenedSocket{kept->kind, 0, 0};
    kept = new (std::nothrow) EchoSocket;
    if (kept == nullptr) return OpenedSocket{SocketKind::kNone, ENOMEM, ENOMEM};
    const SocketKind first = preference == SocketPreference::kRawFirst ? SocketKind::kRaw : SocketKind::kDatagram;
    const SocketKind second = first == SocketKind::kRaw ? SocketKind::kDatagram : SocketKind::kRaw;
    OpenedSocket opened{SocketKind::kNone, 0, 0};
    const SocketKind in_turn[] = {first, second};
    for (const SocketKind kind : in_turn) {
        if (OpenReady(*kept, kind) >= 0) return OpenedSocket{kind, 0, 0};
        int& error = kind == SocketKind::kRaw ? opened.raw_error : opened.datagram_error;
        error = errno;
        if (!MayTryTheOtherKind(error)) break;
    }
    kept->descriptor = -1;
    Discard(kept);
    return opened;
}

void CloseEchoSocket() { Discard(Kept()); }

HANDLE IcmpCreateFile(void) {
    EchoSocket* echo_socket = Kept();
    if (echo_socket == nullptr) return INVALID_HANDLE_VALUE;
    Kept() = nullptr;
    echo_socket->next_sequence = UnpredictableU16();
    echo_socket->applied_ttl = kNotApplied;
    echo_socket->applied_tos = kNotApplied;
    return echo_socket;
}

BOOL IcmpCloseHandle(HANDLE icmp_handle) {
    EchoSocket* echo_socket = SocketFromHandle(icmp_handle);
    if (echo_socket == nullptr) return 0;
    Discard(echo_socket);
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

"""A scripted remote host on loopback, for tests and benchmarks of pingers.

Inside a network namespace of its own (the kernel's echo replies switched
off), a responder on a raw socket sees every ICMP echo request and answers it
as a plan says, request by request: a reply after a delay, with a chosen TTL,
from a chosen 127.0.0.0/8 address; nothing at all; an ICMP error from a
"router" that quotes the request; stray and hostile packets around the real
answer. It records every request it saw.

Library use (inside a namespace: see `isolate` and `prepare_namespace` in
nivor_testing, beside this file):

    responder = Responder(in_arrival_order([[Reply(delay_ms=30, ttl=42)], []]))
    responder.start()
    ... run the pinger ...
    requests = responder.stop()     # list of Request, with what was sent

Each Request carries its arrival time and, in `sent`, every packet sent for
it with the moment it reached the sockets (kernel timestamps, on
CLOCK_MONOTONIC and as the kernel gave them): the truth a pinger's round trip
is measured against, `trip_ms` the exact one.
`NameServer` answers lookups, and can hold them until many pingers wait.

Only loopback addresses are ever written into a packet; anything else is
refused before it reaches a socket.
"""

import collections
import dataclasses
import heapq
import ipaddress
import math
import os
import pickle
import select
import socket
import struct
import sys
import threading
import time
import traceback
from typing import Callable, List, Optional, Sequence, Tuple, Union

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from nivor_testing import NAME_SERVER  # noqa: E402

ICMP_ECHO_REPLY = 0
ICMP_DEST_UNREACHABLE = 3
ICMP_ECHO_REQUEST = 8
ICMP_TIME_EXCEEDED = 11

ROUTER = "127.0.0.254"
LOOPBACK = ipaddress.ip_network("127.0.0.0/8")

SPIN_NS = 100_000


# ----------------------------------------------------------------- actions --

@dataclasses.dataclass(frozen=True)
class Reply:
    """An echo reply `delay_ms` after the request arrived.

    By default the real answer: from the address the request went to,
    echoing its identifier, sequence and payload. The other fields turn it
    into a stray: `source` another sender, the deltas another identifier or
    sequence, `bad_checksum` a damaged checksum, `payload` other data,
    `of_earlier` a copy of the reply to the request that came that many
    before this one (the pinger's last, for one pinger at a time).
    """
    delay_ms: float = 0.0
    ttl: int = 64
    source: Optional[str] = None
    identifier_delta: int = 0
    sequence_delta: int = 0
    bad_checksum: bool = False
    payload: Optional[bytes] = None
    of_earlier: int = 0

    def kind(self) -> str:
        """"reply" for the real answer, "stray" for anything altered."""
        return "reply" if self == Reply(delay_ms=self.delay_ms, ttl=self.ttl) else "stray"


@dataclasses.dataclass(frozen=True)
class IcmpError:
    """An ICMP error from `router`, quoting the request's IP header and first
    8 ICMP bytes; with `quote_sequence_delta` someone else's request, with
    `quote_bytes` below 28 a quote cut short (only raw sockets get those)."""
    delay_ms: float = 0.0
    icmp_type: int = ICMP_DEST_UNREACHABLE
    code: int = 1
    ttl: int = 64
    router: str = ROUTER
    quote_sequence_delta: int = 0
    quote_bytes: int = 28

    def kind(self) -> str:
        """"error" for an answer to the request, "stray" for anything else."""
        return "error" if self.quote_sequence_delta == 0 and self.quote_bytes >= 28 else "stray"


@dataclasses.dataclass(frozen=True)
class Stream:
    """`count` copies of `packet`, the first at its own delay, then one every
    `every_ms`: bounded, so a responder always falls quiet."""
    packet: Union[Reply, IcmpError]
    every_ms: float
    count: int


Action = Union[Reply, IcmpError, Stream]


@dataclasses.dataclass
class Request:
    """One echo request as it arrived, and what was sent back for it."""
    index: int          # arrival order over the whole run
    time_ns: int        # CLOCK_MONOTONIC at receipt
    source: str
    destination: str
    identifier: int
    sequence: int
    ttl: int
    size: int           # ICMP message bytes: header and payload
    payload: bytes
    checksum_ok: bool
    # The kernel's receive stamp itself (wall clock), None where it gave none.
    kernel_ns: Optional[int] = None
    # What went back: {"kind": "reply", "error" or "stray", "delay_ms": as
    # scripted, "time_ns": just before the send, "delivered_ns": when loopback
    # handed it to the sockets, and "delivered_kernel_ns": the kernel's own
    # stamp of that, where it gave one}
    sent: List[dict] = dataclasses.field(default_factory=list)

    def first_answer(self, kinds=("reply", "error")) -> Optional[dict]:
        """The first packet of these kinds to reach the sockets (to be sent,
        where no delivery was seen)."""
        answers = [sent for sent in self.sent if sent["kind"] in kinds]
        return min(answers, key=lambda sent: sent.get("delivered_ns", sent["time_ns"])) if answers else None

    def answered_ns(self, kinds=("reply", "error")) -> Optional[int]:
        """When the first answer of these kinds reached the sockets (when it
        was sent, where its delivery was not seen)."""
        answer = self.first_answer(kinds)
        return answer.get("delivered_ns", answer["time_ns"]) if answer is not None else None

    def trip_ms(self, sent: dict) -> Optional[float]:
        """The round trip the wire saw for one packet sent back: from the
        kernel's stamp of the request's arrival to its stamp of that packet's
        delivery, the very stamps a pinger's socket gets. Their own difference
        where the kernel gave both, for the offset between the clocks, taken
        anew for every batch read, can be off by a few hundred ns; unless the
        wall clock was stepped in between, where the monotonic times win. None
        for a packet not delivered."""
        if "delivered_ns" not in sent:
            return None
        monotonic_ns = sent["delivered_ns"] - self.time_ns
        if self.kernel_ns is not None and "delivered_kernel_ns" in sent:
            kernel_ns = sent["delivered_kernel_ns"] - self.kernel_ns
            if abs(kernel_ns - monotonic_ns) < CLOCK_STEP_NS:
                return kernel_ns / 1e6
        return monotonic_ns / 1e6

    def as_json(self) -> dict:
        record = dataclasses.asdict(self)
        record["payload"] = self.payload.hex()
        return record


Plan = Callable[[Request], Sequence[Action]]

# A pinger's kernel stamps its request leaving a little before the host's
# stamps it arriving, so a round trip the pinger takes from its own stamps
# may pass a whole ms that the host's trip lies this little below.
STAMPS_APART_MS = 0.05


def whole_ms_of(trip_ms: float) -> Tuple[int, ...]:
    """The readings, in whole ms with the fraction dropped, that tell a round
    trip the host saw as `trip_ms`: its whole ms, and the next where the trip
    lies within STAMPS_APART_MS below that."""
    whole = math.floor(trip_ms)
    return (whole, whole + 1) if trip_ms + STAMPS_APART_MS >= whole + 1 else (whole,)


def in_arrival_order(per_request: Sequence[Sequence[Action]]) -> Plan:
    """The n-th request to arrive gets per_request[n]; later requests get the
    last entry again. An empty entry drops the request. For one pinger at a
    time: it needs nothing from the packets to tell pingers apart, which some
    echo services do not give (Wine's takes a new identifier for every
    request on datagram sockets, and one shared by all processes on raw ones)."""
    if not per_request:
        raise ValueError("a plan needs at least one entry")

    def plan(request: Request) -> Sequence[Action]:
        return per_request[min(request.index, len(per_request) - 1)]
    return plan


# ----------------------------------------------------------------- packets --

def internet_checksum(data: bytes) -> int:
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def loopback_only(address: str) -> bytes:
    if ipaddress.ip_address(address) not in LOOPBACK:
        raise ValueError("refusing to send to or from %s: loopback only" % address)
    return socket.inet_aton(address)


def ip_packet(source: str, destination: str, ttl: int, icmp_message: bytes) -> bytes:
    # The kernel fills in the total length, the identification and the header
    # checksum of an IP_HDRINCL packet.
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 0, 0, 0, ttl, socket.IPPROTO_ICMP, 0,
                         loopback_only(source), loopback_only(destination))
    return header + icmp_message


def icmp_message(icmp_type: int, code: int, rest: bytes, bad_checksum: bool = False) -> bytes:
    checksum = internet_checksum(struct.pack("!BBH", icmp_type, code, 0) + rest)
    if bad_checksum:
        checksum ^= 0x5555
    return struct.pack("!BBH", icmp_type, code, checksum) + rest


def reply_packet(reply: Reply, request: Request) -> bytes:
    identifier = (request.identifier + reply.identifier_delta) & 0xFFFF
    sequence = (request.sequence + reply.sequence_delta) & 0xFFFF
    payload = request.payload if reply.payload is None else reply.payload
    message = icmp_message(ICMP_ECHO_REPLY, 0, struct.pack("!HH", identifier, sequence) + payload,
                           reply.bad_checksum)
    return ip_packet(reply.source or request.destination, request.source, reply.ttl, message)


def error_packet(error: IcmpError, request: Request, quoted_ip_header: bytes) -> bytes:
    sequence = (request.sequence + error.quote_sequence_delta) & 0xFFFF
    quoted_echo = icmp_message(ICMP_ECHO_REQUEST, 0,
                               struct.pack("!HH", request.identifier, sequence) + request.payload)[:8]
    quote = (quoted_ip_header + quoted_echo)[:error.quote_bytes]
    message = icmp_message(error.icmp_type, error.code, b"\0\0\0\0" + quote)
    return ip_packet(error.router, request.source, error.ttl, message)


def delivery_key(packet: bytes) -> bytes:
    """What stays the same between a packet as sent and as received: its
    addresses and its ICMP message (the kernel fills in the rest)."""
    header_length = (packet[0] & 0x0F) * 4 if packet else 0
    return packet[12:20] + packet[header_length:]


def parse_echo_request(packet: bytes):
    """(source, destination, ttl, ip header, icmp message) of an echo request
    with its IP header, or None for anything else."""
    if len(packet) < 20 or packet[0] >> 4 != 4:
        return None
    header_length = (packet[0] & 0x0F) * 4
    if header_length < 20 or len(packet) < header_length + 8 or packet[9] != socket.IPPROTO_ICMP:
        return None
    message = packet[header_length:]
    if message[0] != ICMP_ECHO_REQUEST or message[1] != 0:
        return None
    return (socket.inet_ntoa(packet[12:16]), socket.inet_ntoa(packet[16:20]), packet[8],
            packet[:header_length], message)


# --------------------------------------------------------------- responder --

SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
# Two stamps' difference that strays this far from that of their monotonic
# times saw the wall clock stepped.
CLOCK_STEP_NS = 1_000_000


def wall_to_monotonic_ns() -> int:
    """What to add to a wall-clock time to get CLOCK_MONOTONIC: the closest
    of three paired readings, so a preemption between two reads cannot skew it."""
    samples = []
    for _ in range(3):
        before = time.monotonic_ns()
        wall = time.time_ns()
        after = time.monotonic_ns()
        samples.append((after - before, (before + after) // 2 - wall))
    return min(samples)[1]


SO_TIMESTAMPING = getattr(socket, "SO_TIMESTAMPING", 37)
SOF_TIMESTAMPING_RX_SOFTWARE = 1 << 3
SOF_TIMESTAMPING_SOFTWARE = 1 << 4
STAMPING_WAIT_S = 10.0


def wait_until_the_kernel_stamps() -> None:
    """Returns once the kernel stamps packets as it takes them in. Where no
    socket of the host wanted stamps, it turns stamping on a while after the
    first asks, from a worker; until then a socket gets the moment it read a
    packet for its stamp (SO_TIMESTAMPNS), or none (SO_TIMESTAMPING). The
    truth of a round trip is the stamps of arrival: none is taken before
    they are. Told by a datagram sent to itself, whose SO_TIMESTAMPING stamp
    is zero while stamping is off."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        probe.bind(("127.0.0.1", 0))
        probe.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPING, SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE)
        deadline = time.monotonic() + STAMPING_WAIT_S
        while time.monotonic() < deadline:
            probe.sendto(b"?", probe.getsockname())
            _, control, _, _ = probe.recvmsg(16, 256)
            stamps = [data for level, kind, data in control if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPING]
            if stamps and any(stamps[0][:16]):
                return
            time.sleep(0.001)
        raise RuntimeError("the kernel did not begin to stamp packets within %g s" % STAMPING_WAIT_S)
    finally:
        probe.close()


def arrival_time(control, offset_ns: int):
    """CLOCK_MONOTONIC when the kernel took the packet in, from its receive
    timestamp, and that stamp itself (None without one): a busy responder
    reads packets late, and their arrival must not move with it."""
    for level, kind, data in control:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(data) >= 16:
            seconds, nanoseconds = struct.unpack("qq", data[:16])
            stamp = seconds * 1_000_000_000 + nanoseconds
            return stamp + offset_ns, stamp
    return time.monotonic_ns(), None


class Responder:
    """Serves a plan from a process of its own until stop(): no other Python
    thread can hold it up, nor it them, so its timing is the kernel's.

    It wakes `spin_ns` before a packet is due and spins the rest: the longer,
    the closer to their time its packets leave on a machine whose cores are
    slow to wake, at the cost of a core busy meanwhile."""

    def __init__(self, plan: Plan, spin_ns: int = SPIN_NS):
        self._plan = plan
        self._spin_ns = spin_ns
        self._requests: List[Request] = []
        self._pending: list = []              # heap of (due_ns, order, _Due)
        self._order = 0
        self._in_flight: dict = {}  # delivery_key -> deque of sent records
        self._child = 0
        self._wake_read, self._wake_write = os.pipe()
        self._result_read, self._result_write = os.pipe()
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        self._listener.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self._sender = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
        wait_until_the_kernel_stamps()

    def start(self) -> "Responder":
        self._child = os.fork()
        if self._child == 0:
            self._serve_and_report()
        for resource in (self._listener, self._sender):
            resource.close()
        for descriptor in (self._wake_read, self._result_write):
            os.close(descriptor)
        return self

    def stop(self) -> List[Request]:
        """Stops serving (packets not yet due are not sent) and returns the
        requests seen, in arrival order."""
        os.write(self._wake_write, b"x")
        chunks = []
        while True:
            chunk = os.read(self._result_read, 1 << 16)
            if not chunk:
                break
            chunks.append(chunk)
        os.waitpid(self._child, 0)
        os.close(self._wake_write)
        os.close(self._result_read)
        outcome, value = pickle.loads(b"".join(chunks)) if chunks else ("failed", "no report")
        if outcome != "served":
            raise RuntimeError("the scripted host failed:\n" + value)
        return value

    def _serve_and_report(self) -> None:
        try:
            self._serve()
            report = pickle.dumps(("served", self._requests))
        except BaseException:  # reported by stop(), in the parent
            report = pickle.dumps(("failed", traceback.format_exc()))
        with os.fdopen(self._result_write, "wb") as result:
            result.write(report)
        os._exit(0)

    def __enter__(self) -> "Responder":
        return self.start()

    def __exit__(self, *exc_info) -> None:
        self.stop()

    def _serve(self) -> None:
        while True:
            self._send_due()
            timeout = None
            if self._pending:
                timeout = max(0.0, (self._pending[0][0] - time.monotonic_ns() - self._spin_ns) / 1e9)
            # select, not poll: its timeout has microseconds, poll's whole
            # milliseconds would make every reply up to 1 ms late; the last
            # stretch is spun, as a wake-up may come late by as much.
            readable, _, _ = select.select([self._listener, self._wake_read], [], [], timeout)
            if self._wake_read in readable:
                self._receive_all()  # deliveries of the last packets sent
                return
            if readable:
                self._receive_all()

    def _receive_all(self) -> None:
        offset_ns = wall_to_monotonic_ns()
        while True:
            try:
                packet, control, _, _ = self._listener.recvmsg(65536, 256, socket.MSG_DONTWAIT)
            except BlockingIOError:
                return
            arrived, stamp = arrival_time(control, offset_ns)
            if self._note_delivery(packet, arrived, stamp):
                continue
            parsed = parse_echo_request(packet)
            if parsed is not None:
                self._answer(arrived, stamp, *parsed)

    def _note_delivery(self, packet: bytes, arrived: int, stamp: Optional[int]) -> bool:
        """Whether the packet is one of ours coming back through loopback: its
        arrival there is the moment the pinger's socket got it too."""
        waiting = self._in_flight.get(delivery_key(packet))
        if not waiting:
            return False
        record = waiting.popleft()
        record["delivered_ns"] = arrived
        if stamp is not None:
            record["delivered_kernel_ns"] = stamp
        return True

    def _answer(self, arrived, stamp, source, destination, ttl, ip_header, message) -> None:
        identifier, sequence = struct.unpack("!HH", message[4:8])
        request = Request(index=len(self._requests), time_ns=arrived,
                          source=source, destination=destination, identifier=identifier, sequence=sequence,
                          ttl=ttl, size=len(message), payload=bytes(message[8:]),
                          checksum_ok=internet_checksum(message) == 0, kernel_ns=stamp)
        self._requests.append(request)
        for action in self._plan(request):
            self._schedule(action, request, ip_header, arrived)
        self._send_due()

    def _schedule(self, action: Action, request: Request, ip_header: bytes, arrived: int) -> None:
        stream = action if isinstance(action, Stream) else Stream(packet=action, every_ms=0.0, count=1)
        if stream.count > 0:
            self._push(_Due(stream.packet, request, ip_header, stream.packet.delay_ms, stream.every_ms, stream.count))

    def _push(self, due: "_Due") -> None:
        self._order += 1
        heapq.heappush(self._pending, (due.request.time_ns + int(due.delay_ms * 1e6), self._order, due))

    def _send_due(self) -> None:
        # A stream's packets are built one at a time, when due: thousands
        # built at once would hold up every other answer.
        while self._pending and self._pending[0][0] <= time.monotonic_ns():
            due = heapq.heappop(self._pending)[2]
            if isinstance(due.action, Reply):
                answered = self._requests[max(0, due.request.index - due.action.of_earlier)]
                packet = reply_packet(due.action, answered)
            else:
                packet = error_packet(due.action, due.request, due.ip_header)
            # Read before the send: a thread preempted right after it would
            # otherwise stamp the packet late.
            record = {"kind": due.action.kind(), "delay_ms": due.delay_ms, "time_ns": time.monotonic_ns()}
            due.request.sent.append(record)
            self._in_flight.setdefault(delivery_key(packet), collections.deque()).append(record)
            self._sender.sendto(packet, (due.request.source, 0))
            if due.copies_left > 1:
                self._push(dataclasses.replace(due, delay_ms=due.delay_ms + due.every_ms,
                                               copies_left=due.copies_left - 1))


@dataclasses.dataclass(frozen=True)
class _Due:
    """A packet waiting to be sent, and how many more copies follow it."""
    action: Union[Reply, IcmpError]
    request: Request
    ip_header: bytes
    delay_ms: float
    every_ms: float
    copies_left: int


# ------------------------------------------------------------- name server --

DNS_TYPE_A = 1


class NameServer:
    """A name server on NAME_SERVER:53 that knows `names` (name -> address,
    both loopback) and, with `hold` above 0, answers no address query until
    `hold` of them wait: a barrier that lets many pingers start up fully and
    then ask the host at the same moment. It never holds past `hold_s`."""

    def __init__(self, names: dict, hold: int = 0, hold_s: float = 20.0):
        self._names = {name.lower().rstrip("."): loopback_only(address) for name, address in names.items()}
        self._hold, self._hold_s = hold, hold_s
        self._held: list = []
        self._socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._socket.bind((NAME_SERVER, 53))
        self._wake_read, self._wake_write = os.pipe()
        self._thread = threading.Thread(target=self._serve, name="name-server", daemon=True)
        self.released_ns: Optional[int] = None  # when the held queries were answered
        self.released_count = 0                 # how many were held then

    def start(self) -> "NameServer":
        self._thread.start()
        return self

    def stop(self) -> None:
        os.write(self._wake_write, b"x")
        self._thread.join(timeout=10)
        self._socket.close()
        os.close(self._wake_read)
        os.close(self._wake_write)

    def _serve(self) -> None:
        started = time.monotonic()
        while True:
            waited = time.monotonic() - started
            timeout = max(0.0, self._hold_s - waited) if self._held else None
            readable, _, _ = select.select([self._socket, self._wake_read], [], [], timeout)
            if self._wake_read in readable:
                return
            if self._socket in readable:
                query, client = self._socket.recvfrom(512)
                self._take(query, client)
            if self._held and (len(self._held) >= self._hold or time.monotonic() - started >= self._hold_s):
                self.released_ns = time.monotonic_ns()
                self.released_count = len(self._held)
                for answer, waiting_client in self._held:
                    self._socket.sendto(answer, waiting_client)
                self._held, self._hold = [], 0

    def _take(self, query: bytes, client) -> None:
        answer, holds = self._answer(query)
        if answer is None:
            return
        if holds and self._hold > 0:
            self._held.append((answer, client))
        else:
            self._socket.sendto(answer, client)

    def _answer(self, query: bytes):
        """The response to a one-question query, and whether it asks for the
        IPv4 address of a known name; (None, False) for what is no such query."""
        if len(query) < 12 or struct.unpack("!H", query[4:6])[0] != 1:
            return None, False
        labels, at = [], 12
        while at < len(query) and query[at] != 0:
            labels.append(query[at + 1:at + 1 + query[at]].decode("ascii", "replace"))
            at += 1 + query[at]
        if at + 5 > len(query):
            return None, False
        question = query[12:at + 5]
        query_type = struct.unpack("!H", query[at + 1:at + 3])[0]
        address = self._names.get(".".join(labels).lower())
        # NXDOMAIN for unknown names; no records for other types of a known one.
        flags = 0x8180 if address is not None else 0x8183
        records = b""
        if address is not None and query_type == DNS_TYPE_A:
            records = struct.pack("!HHHIH", 0xC00C, DNS_TYPE_A, 1, 60, 4) + address
        header = query[:2] + struct.pack("!HHHHH", flags, 1, 1 if records else 0, 0, 0)
        return header + question + records, bool(records)

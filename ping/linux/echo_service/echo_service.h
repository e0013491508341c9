// NIVOR's own echo service for platforms without ICMP.DLL: the three entry
// points with the Windows service's semantics, over Linux ICMP sockets.
//
// May touch: its one ICMP socket, the clocks, the random source and the
// kernel's table of ICMP sockets. It raises and gives up no privilege: the
// caller makes CAP_NET_RAW effective before asking for a raw socket.
#ifndef NIVOR_PING_LINUX_ECHO_SERVICE_ECHO_SERVICE_H
#define NIVOR_PING_LINUX_ECHO_SERVICE_ECHO_SERVICE_H

#include "platform.h"

// Which ICMP socket to try first; the other is tried where the first is
// refused. A raw socket's replies cannot be taken by another socket, a
// datagram socket needs no privilege.
enum class SocketPreference { kDatagramFirst, kRawFirst };

enum class SocketKind { kNone, kDatagram, kRaw };

// The kind that opened; where none did, why each kind was refused (errno,
// 0 for a kind not tried).
struct OpenedSocket {
    SocketKind kind;
    int datagram_error;
    int raw_error;
};

// Starts the service: opens the ICMP socket that IcmpCreateFile will hand
// out and makes it ready for echo requests at once (a datagram socket bound
// to its identifier; a raw one with its filters attached and locked), so
// that nothing it has not asked for can reach it later.
OpenedSocket OpenEchoSocket(SocketPreference preference);

// Closes the socket of OpenEchoSocket unless IcmpCreateFile handed it out.
void CloseEchoSocket();

// The socket of OpenEchoSocket; once only: INVALID_HANDLE_VALUE without a
// socket to hand out.
HANDLE IcmpCreateFile(void);

BOOL IcmpCloseHandle(HANDLE icmp_handle);

// Sends one echo request and fills the one reply record in `reply_buffer`
// with its outcome, within `timeout` milliseconds of the call. Returns 1
// when an ICMP answer (reply or error) was stored, 0 on a timeout or a failed
// send; 0 and the record untouched when the buffer cannot hold a record.
DWORD IcmpSendEcho(HANDLE icmp_handle, IPAddr destination, LPVOID request_data, WORD request_size,
                   PIP_OPTION_INFORMATION request_options, LPVOID reply_buffer, DWORD reply_size, DWORD timeout);

#endif

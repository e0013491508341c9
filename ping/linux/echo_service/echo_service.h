// NIVOR's own echo service for platforms without ICMP.DLL: the three entry
// points with the Windows service's semantics, over Linux ICMP sockets.
#ifndef NIVOR_PING_LINUX_ECHO_SERVICE_ECHO_SERVICE_H
#define NIVOR_PING_LINUX_ECHO_SERVICE_ECHO_SERVICE_H

#include "platform.h"

// Starts the service: opens the ICMP socket that IcmpCreateFile will hand
// out, a datagram one where ping_group_range permits, else a raw one, with
// CAP_NET_RAW raised for that one call. False when neither opens.
bool OpenEchoSocket();

// Closes the socket of OpenEchoSocket unless IcmpCreateFile handed it out.
void CloseEchoSocket();

// The socket of OpenEchoSocket, made ready for echo requests; once only:
// INVALID_HANDLE_VALUE without a socket to hand out.
HANDLE IcmpCreateFile(void);

BOOL IcmpCloseHandle(HANDLE icmp_handle);

// Sends one echo request and fills the one reply record in `reply_buffer`
// with its outcome. Returns 1 when an ICMP answer (reply or error) was
// stored, 0 on a timeout or a failed send; 0 and the record untouched when
// the buffer cannot hold a record.
DWORD IcmpSendEcho(HANDLE icmp_handle, IPAddr destination, LPVOID request_data, WORD request_size,
                   PIP_OPTION_INFORMATION request_options, LPVOID reply_buffer, DWORD reply_size, DWORD timeout);

#endif

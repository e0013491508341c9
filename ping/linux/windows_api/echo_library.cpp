// "ICMP.DLL" on a platform without it: loading binds the built-in echo
// service. It opens the ICMP socket, the one thing that may need privilege,
// and then gives up privilege for good, before the resolver parses a byte of
// what the network sends; where the socket is raw or the run started with
// privilege, the resolver runs in a process of its own. Creating the echo
// handle, the last thing the host ping acquires, confines the process to
// its echoes.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "allow_list.h"
#include "clocks.h"
#include "echo_service.h"
#include "platform.h"
#include "privilege.h"
#include "resolver.h"

struct NivorModule {
    int unused;
};

namespace {

template <typename Function>
FARPROC AsProc(Function function) {
    return reinterpret_cast<FARPROC>(function);
}

// From here on the process needs nothing but its echoes, its pauses, its
// output and its exit.
HANDLE WINAPI CreateEchoHandleAndConfine(void) {
    const HANDLE handle = IcmpCreateFile();
    AllowOnlyTheEchoes();
    return handle;
}

const char* Reason(int error) { return error != 0 ? std::strerror(error) : "the kernel kept it"; }

// Standard output carries the host ping's own message; the reason goes to
// standard error, one line.
void ReportNoSocket(const OpenedSocket& opened) {
    std::fprintf(stderr, "nivor: cannot open an ICMP socket: datagram: %s; raw: %s\n",
                 opened.datagram_error != 0 ? std::strerror(opened.datagram_error) : "not tried",
                 opened.raw_error != 0 ? std::strerror(opened.raw_error) : "not tried");
}

void ReportPrivilegeLeft(const PrivilegeLeft& left) {
    std::fprintf(stderr, "nivor: cannot give up %s: %s\n", left.what, Reason(left.error));
}

}  // namespace

HMODULE LoadLibraryA(const char* name) {
    // Windows matches module names without regard to case.
    if (name == nullptr || strcasecmp(name, "ICMP.DLL") != 0) return nullptr;
    KeepTimerSlackSmall();
    KeepOtherProcessesOut();
    const bool started_privileged = HoldsPrivilege();
    // A raw socket where the process may open one: its replies are its own,
    // where another socket may bind a datagram socket's identifier.
    const bool raw_first = MayRaiseNetRaw();
    if (raw_first) RaiseNetRaw();
    const OpenedSocket opened =
        OpenEchoSocket(raw_first ? SocketPreference::kRawFirst : SocketPreference::kDatagramFirst);
    const PrivilegeLeft left = GiveUpPrivilegeForGood();
    if (opened.kind == SocketKind::kNone) {
        ReportNoSocket(opened);
        return nullptr;
    }
    // A process that keeps a privilege it cannot give up must not go on to
    // resolve with it.
    if (left.any) {
        ReportPrivilegeLeft(left);
        CloseEchoSocket();
        return nullptr;
    }
    if (!started_privileged && opened.kind == SocketKind::kDatagram) LetLookupsRunInPlace();
    HMODULE module = new (std::nothrow) NivorModule{0};
    if (module == nullptr) CloseEchoSocket();
    return module;
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
    if (module == nullptr || name == nullptr) return nullptr;
    if (std::strcmp(name, "IcmpCreateFile") == 0) return AsProc(&CreateEchoHandleAndConfine);
    if (std::strcmp(name, "IcmpCloseHandle") == 0) return AsProc(&IcmpCloseHandle);
    if (std::strcmp(name, "IcmpSendEcho") == 0) return AsProc(&IcmpSendEcho);
    return nullptr;
}

BOOL FreeLibrary(HMODULE module) {
    if (module == nullptr) return 0;
    CloseEchoSocket();
    delete module;
    return 1;
}

// "ICMP.DLL" on a platform without it: loading binds the built-in echo
// service. It opens the ICMP socket, the one thing that may need privilege,
// and then gives up privilege for good, before the resolver parses a byte of
// what the network sends.
#include <strings.h>

#include <cstring>
#include <new>

#include "echo_service.h"
#include "platform.h"
#include "privilege.h"

struct NivorModule {
    int unused;
};

namespace {

template <typename Function>
FARPROC AsProc(Function function) {
    return reinterpret_cast<FARPROC>(function);
}

}  // namespace

HMODULE LoadLibraryA(const char* name) {
    // Windows matches module names without regard to case.
    if (name == nullptr || strcasecmp(name, "ICMP.DLL") != 0) return nullptr;
    KeepOtherProcessesOut();
    const bool opened = OpenEchoSocket();
    // A process that keeps a privilege it cannot give up must not go on to
    // resolve with it: the library then fails to load.
    if (!GiveUpPrivilegeForGood() || !opened) {
        CloseEchoSocket();
        return nullptr;
    }
    HMODULE module = new (std::nothrow) NivorModule{0};
    if (module == nullptr) CloseEchoSocket();
    return module;
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
    if (module == nullptr || name == nullptr) return nullptr;
    if (std::strcmp(name, "IcmpCreateFile") == 0) return AsProc(&IcmpCreateFile);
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

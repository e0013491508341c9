#include "command_line.h"
#include "ping_host.h"
#include "platform.h"

// The C runtime's argument vector is not used (NIVOR splits the command line
// by its own rule), but it must not expand "*" and "?" either, whatever the
// toolchain's default.
int _dowildcard = 0;

// The reply buffer is exactly one record; this is the layout ICMP.DLL of
// 32-bit Windows writes.
static_assert(sizeof(ICMP_ECHO_REPLY) == 28, "ICMP_ECHO_REPLY must have the 32-bit Windows layout");

namespace {

typedef BOOL(WINAPI* SetDefaultDllDirectoriesFunction)(DWORD directory_flags);

// A DLL loaded by its bare name is looked for in the program's own folder
// first, so an ICMP.DLL planted beside NIVOR.EXE (in a downloads folder, say)
// would run in its place. From here on only the system directory counts.
// Bound at run time: Windows before 8 lacks the call without its update.
void LoadLibrariesFromSystemDirectoryOnly() {
    const HMODULE kernel = GetModuleHandleA("kernel32.dll");
    if (kernel == nullptr) return;
    const FARPROC proc = GetProcAddress(kernel, "SetDefaultDllDirectories");
    if (proc == nullptr) return;
    // Via void(*)(void), the one function type every other converts from
    // without a cast-function-type warning.
    const auto set_default_dll_directories =
        reinterpret_cast<SetDefaultDllDirectoriesFunction>(reinterpret_cast<void (*)(void)>(proc));
    set_default_dll_directories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

}  // namespace

// The status goes to the process exit as it is: -1 becomes 0xFFFFFFFF.
int main() {
    LoadLibrariesFromSystemDirectoryOnly();
    return PingHost(TargetFromCommandLine(GetCommandLineA()));
}

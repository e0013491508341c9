#include <cstring>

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
typedef BOOL(WINAPI* SetDllDirectoryAFunction)(const char* directory);

// Bound at run time: older Windows lack these calls, and a program that
// imported one would not start there at all. Null where it is missing.
template <typename Function>
Function KernelFunction(const char* name) {
    const HMODULE kernel = GetModuleHandleA("kernel32.dll");
    if (kernel == nullptr) return nullptr;
    const FARPROC proc = GetProcAddress(kernel, name);
    if (proc == nullptr) return nullptr;
    // Via void(*)(void), the one function type every other converts from
    // without a cast-function-type warning.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)(void)>(proc));
}

// A DLL loaded by its bare name is looked for in the program's own folder
// first, so an ICMP.DLL planted beside NIVOR.EXE (in a downloads folder, say)
// would run in its place. From here on only the system directory counts
// (Windows 8 and later, 7 with its update); everywhere the current directory
// at least drops out of the search (XP SP1 and later).
void LoadLibrariesFromSystemDirectoryOnly() {
    const auto set_default_dll_directories =
        KernelFunction<SetDefaultDllDirectoriesFunction>("SetDefaultDllDirectories");
    if (set_default_dll_directories != nullptr) set_default_dll_directories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    const auto set_dll_directory = KernelFunction<SetDllDirectoryAFunction>("SetDllDirectoryA");
    if (set_dll_directory != nullptr) set_dll_directory("");
}

// Where the search cannot be restricted, the program's folder still comes
// first. But a module already loaded is what a load by its bare name
// returns, before any search. So the system's own copy is loaded first, by
// its full path (the DLLs it imports then looked for beside it, in the
// system directory, first), and its handle kept until exit: whatever the
// ping frees, a later load by name gets that copy. Where the path does not
// fit or the load fails, the later load decides, and reports.
void LoadFromSystemDirectory(const char* file_name) {
    char path[MAX_PATH];
    const UINT length = GetSystemDirectoryA(path, sizeof path);
    const std::size_t name_length = std::strlen(file_name);
    if (length == 0 || length + 1 + name_length + 1 > sizeof path) return;
    path[length] = '\\';
    std::memcpy(path + length + 1, file_name, name_length + 1);
    LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// The ping loads ICMP.DLL by name; on Vista and later its entry points
// forward to IPHLPAPI.DLL, which Windows loads by name when the ping looks
// them up.
void LoadEchoLibrariesFromSystemDirectory() {
    LoadFromSystemDirectory("ICMP.DLL");
    LoadFromSystemDirectory("IPHLPAPI.DLL");
}

}  // namespace

// The status goes to the process exit as it is: -1 becomes 0xFFFFFFFF.
int main() {
    LoadLibrariesFromSystemDirectoryOnly();
    LoadEchoLibrariesFromSystemDirectory();
    return PingHost(TargetFromCommandLine(GetCommandLineA()));
}

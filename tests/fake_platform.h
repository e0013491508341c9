// A scripted platform that the host-ping tests link in place of the real one:
// it answers each operation as the script says and logs every call.
#ifndef NIVOR_TESTS_FAKE_PLATFORM_H
#define NIVOR_TESTS_FAKE_PLATFORM_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform.h"

struct FakeHost {
    std::string official_name;
    std::vector<std::string> addresses;  // dotted text; may be empty
    // Each address is `length` bytes, the dotted text in the first four.
    int family = AF_INET;
    int length = 4;
};

struct FakeEcho {
    DWORD replies = 1;
    bool writes_record = true;  // false: the record is left as it was
    std::string address = "127.0.0.1";
    ULONG status = IP_SUCCESS;
    ULONG round_trip = 0;
    UCHAR ttl = 64;
};

struct FakeScript {
    bool library_loads = true;
    std::vector<std::string> missing_entry_points;
    int startup_error = 0;
    WORD granted_version = 0x0101;
    std::optional<FakeHost> host_by_name;
    std::optional<FakeHost> host_by_address;
    // IcmpCreateFile hands out INVALID_HANDLE_VALUE, with which the echo
    // service, like ICMP.DLL, sends nothing and leaves the record as it was.
    bool create_file_fails = false;
    std::vector<FakeEcho> echoes;  // one per request, in order
};

// Installs `script` and clears the call log.
void RunFakePlatform(const FakeScript& script);

// Every platform call since RunFakePlatform, one line each, in order.
const std::vector<std::string>& FakePlatformCalls();

// The scripted operations. ping_host_over_fake.cpp compiles the core once
// more with its platform calls renamed to these, on every build: the real
// ones stay what they are, the C library's resolver and Windows' imports
// included.
HMODULE FakeLoadLibraryA(const char* name);
FARPROC FakeGetProcAddress(HMODULE module, const char* name);
BOOL FakeFreeLibrary(HMODULE module);
int FakeWSAStartup(WORD requested_version, LPWSADATA data);
int FakeWSACleanup(void);
unsigned long FakeInetAddr(const char* text);
char* FakeInetNtoa(in_addr address);
hostent* FakeGetHostByName(const char* name);
hostent* FakeGetHostByAddr(const char* address, int length, int family);
void FakeSleep(DWORD milliseconds);

#endif

// PingHost against the scripted platform: every path, byte for byte, with
// the order in which the platform was called.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "fake_platform.h"
#include "ping_host.h"

namespace {

using Calls = std::vector<std::string>;

// One PingHost run: the target, the fake platform's script, the exact stdout, the return value and
// the platform call log; an empty log is not compared.
struct PingCase {
    const char* name;
    std::string target;
    FakeScript script;
    std::string output;
    std::int32_t result;
    Calls calls;
};

// Concatenates the call lists in the order given.
Calls Join(std::initializer_list<Calls> parts) {
    Calls joined;
    for (const Calls& part : parts) joined.insert(joined.end(), part.begin(), part.end());
    return joined;
}

// The library is loaded first, then its three entry points are looked up in this order; kStart
// adds the Winsock startup that requests version 0x0101.
const Calls kBind = {"LoadLibraryA(ICMP.DLL)", "GetProcAddress(IcmpCreateFile)", "GetProcAddress(IcmpCloseHandle)",
                     "GetProcAddress(IcmpSendEcho)"};
const Calls kStart = Join({kBind, {"WSAStartup(0x0101)"}});
// Teardown before an echo handle exists frees Winsock and then the library. Once a handle exists,
// the handle is closed first, then the library is freed, and Winsock is cleaned up last.
const Calls kStopEarly = {"WSACleanup", "FreeLibrary"};
const Calls kStopAtEnd = {"IcmpCloseHandle", "FreeLibrary", "WSACleanup"};

// The log text expected for one IcmpSendEcho: no data, a reply buffer exactly one ICMP_ECHO_REPLY
// in size, and a 5000 ms timeout.
std::string Request(const std::string& address) {
    return "IcmpSendEcho(" + address + ", data=null, size=0, ttl=255, tos=0, flags=0, options=0, reply=" +
           std::to_string(sizeof(ICMP_ECHO_REPLY)) + ", timeout=5000)";
}

const std::string kRequest = Request("127.0.0.1");
// The pause appears only between two requests and never after the last one, as
// ThreeSuccessesDropTheFraction shows.
const std::string kPause = "Sleep(200)";
const FakeHost kLocalhost{"localhost", {"127.0.0.1"}};

// Both lookups answer with the same host, and the echoes are given out in order, one per request.
FakeScript Resolving(const FakeHost& host, std::vector<FakeEcho> echoes) {
    FakeScript script;
    script.host_by_name = host;
    script.host_by_address = host;
    script.echoes = std::move(echoes);
    return script;
}

// Only the name lookup answers, so the reverse lookup of a dotted address finds nothing, as in
// AddressWithoutHostEntry.
FakeScript NameOnly(const FakeHost& host) {
    FakeScript script;
    script.host_by_name = host;
    return script;
}

FakeEcho Success(ULONG round_trip, UCHAR ttl = 64) {
    FakeEcho echo;
    echo.round_trip = round_trip;
    echo.ttl = ttl;
    return echo;
}

// A timed-out echo reports no reply and IP_REQ_TIMED_OUT; the rows expect this status to print as
// 11010.
FakeEcho TimedOut() {
    FakeEcho echo;
    echo.replies = 0;
    echo.address = "0.0.0.0";
    echo.status = IP_REQ_TIMED_OUT;
    echo.ttl = 0;
    return echo;
}

// The reply record is left unwritten. The rows expect PingHost to print whatever the record held
// before and a status of 11050: zeros for a first request, or the earlier success's values after
// one.
FakeEcho ServiceDown() {
    FakeEcho echo;
    echo.replies = 0;
    echo.writes_record = false;
    return echo;
}

FakeScript LibraryMissing() {
    FakeScript script;
    script.library_loads = false;
    return script;
}

FakeScript EntryPointMissing() {
    FakeScript script;
    script.missing_entry_points = {"IcmpCloseHandle"};
    return script;
}

FakeScript StartupFails() {
    FakeScript script;
    // The startup error number is printed verbatim in the StartupFails row.
    script.startup_error = 10091;
    return script;
}

FakeScript EchoHandleNotCreated() {
    FakeScript script = Resolving(kLocalhost, {Success(1)});
    // The rows show PingHost still sending with the handle it was given and closing it afterwards.
    script.create_file_fails = true;
    return script;
}

FakeScript WrongVersion() {
    FakeScript script;
    // A granted version that the WrongVersionGranted row expects to be refused before any lookup
    // is made.
    script.granted_version = 0x0002;
    return script;
}

const std::string kLocalBanner = "Ping an localhost[127.0.0.1]\n";

// The exact reply line PingHost prints, with time and TTL already turned into text by the row.
std::string ReplyLine(const std::string& address, const std::string& time, const std::string& ttl) {
    return "Antwort von " + address + ": Zeit=" + time + " ms, Time to Live=" + ttl + " ms\n";
}

const PingCase kCases[] = {
    {"LibraryDoesNotLoad", "localhost", LibraryMissing(), "Could not load ICMP.DLL\n", -1,
     {"LoadLibraryA(ICMP.DLL)"}},
    {"EntryPointMissing", "localhost", EntryPointMissing(), "Error getting ICMP proc address\n", -1,
     Join({kBind, {"FreeLibrary"}})},
    {"StartupFails", "localhost", StartupFails(), "Winsock-Initialsierungsfehler: 10091\n", -1,
     Join({kStart, {"FreeLibrary"}})},
    {"WrongVersionGranted", "localhost", WrongVersion(),
     "Fehler: Winsock Version 1.1 oder h\xF6her nicht vorhanden !\n", -1, Join({kStart, kStopEarly})},
    {"NameNotFound", "nowhere.invalid", FakeScript{}, "Fehler: Adresse nowhere.invalid wurde nicht gefunden !\n", -1,
     Join({kStart, {"inet_addr(nowhere.invalid)", "gethostbyname(nowhere.invalid)"}, kStopEarly})},
    {"AddressWithoutHostEntry", "192.0.2.7", NameOnly(kLocalhost), "Fehler: Adresse 192.0.2.7 wurde nicht gefunden !\n",
     -1, Join({kStart, {"inet_addr(192.0.2.7)", "gethostbyaddr(192.0.2.7, 4, 2)"}, kStopEarly})},
    {"EmptyTarget", "", FakeScript{}, "Fehler: Adresse  wurde nicht gefunden !\n", -1,
     Join({kStart, {"inet_addr()", "gethostbyname()"}, kStopEarly})},
    {"PercentInTarget", "%s%n%d%%", FakeScript{}, "Fehler: Adresse %s%n%d%% wurde nicht gefunden !\n", -1,
     Join({kStart, {"inet_addr(%s%n%d%%)", "gethostbyname(%s%n%d%%)"}, kStopEarly})},
    {"HostEntryWithoutAddresses", "empty.example", Resolving(FakeHost{"empty.example", {}}, {}),
     "Fehler: Adresse empty.example wurde nicht gefunden !\n", -1,
     Join({kStart, {"inet_addr(empty.example)", "gethostbyname(empty.example)"}, kStopEarly})},
    // Its first four bytes would read as 127.0.0.1: no address to ping all the same.
    {"HostEntryOfAnotherFamily", "localhost", Resolving(FakeHost{"localhost", {"127.0.0.1"}, AF_UNIX, 16}, {Success(1)}),
     "Fehler: Adresse localhost wurde nicht gefunden !\n", -1,
     Join({kStart, {"inet_addr(localhost)", "gethostbyname(localhost)"}, kStopEarly})},
    {"HostEntryWithAnotherAddressLength", "localhost", Resolving(FakeHost{"localhost", {"127.0.0.1"}, AF_INET, 16}, {Success(1)}),
     "Fehler: Adresse localhost wurde nicht gefunden !\n", -1, Calls{}},
    // The handle is not tested: the requests made with it fail, and it is
    // closed like any other.
    {"EchoHandleNotCreated", "localhost", EchoHandleNotCreated(),
     kLocalBanner + ReplyLine("0.0.0.0", "0", "0") + "Fehler: IcmpEcho-Status=11050", -1,
     Join({kStart, {"inet_addr(localhost)", "gethostbyname(localhost)", "IcmpCreateFile",
                    "IcmpSendEcho(wrong handle, " + kRequest.substr(std::string("IcmpSendEcho(").size()),
                    "IcmpCloseHandle(wrong handle)", "FreeLibrary", "WSACleanup"}})},
    {"ThreeSuccessesDropTheFraction", "localhost", Resolving(kLocalhost, {Success(1), Success(2), Success(2)}),
     kLocalBanner + ReplyLine("127.0.0.1", "1", "64") + ReplyLine("127.0.0.1", "2", "64") +
         ReplyLine("127.0.0.1", "2", "64"),
     1,
     Join({kStart, {"inet_addr(localhost)", "gethostbyname(localhost)", "IcmpCreateFile", kRequest, kPause, kRequest,
                    kPause, kRequest},
           kStopAtEnd})},
    {"MeanBelowOneIsZero", "localhost", Resolving(kLocalhost, {Success(0), Success(0), Success(1)}),
     kLocalBanner + ReplyLine("127.0.0.1", "0", "64") + ReplyLine("127.0.0.1", "0", "64") +
         ReplyLine("127.0.0.1", "1", "64"),
     0, Calls{}},
    {"FirstEchoFails", "localhost", Resolving(kLocalhost, {TimedOut()}),
     kLocalBanner + ReplyLine("0.0.0.0", "0", "0") + "Fehler: IcmpEcho-Status=11010", -1,
     Join({kStart, {"inet_addr(localhost)", "gethostbyname(localhost)", "IcmpCreateFile", kRequest}, kStopAtEnd})},
    {"SecondEchoFails", "localhost", Resolving(kLocalhost, {Success(17, 42), TimedOut(), Success(1)}),
     kLocalBanner + ReplyLine("127.0.0.1", "17", "42") + ReplyLine("0.0.0.0", "0", "0") +
         "Fehler: IcmpEcho-Status=11010",
     17,
     Join({kStart, {"inet_addr(localhost)", "gethostbyname(localhost)", "IcmpCreateFile", kRequest, kPause, kRequest},
           kStopAtEnd})},
    {"ThirdEchoFails", "localhost", Resolving(kLocalhost, {Success(3), Success(6), TimedOut()}),
     kLocalBanner + ReplyLine("127.0.0.1", "3", "64") + ReplyLine("127.0.0.1", "6", "64") +
         ReplyLine("0.0.0.0", "0", "0") + "Fehler: IcmpEcho-Status=11010",
     4, Calls{}},
    {"NoReplyOverAnEarlierSuccessIsAFailure", "localhost", Resolving(kLocalhost, {Success(7), ServiceDown()}),
     kLocalBanner + ReplyLine("127.0.0.1", "7", "64") + ReplyLine("127.0.0.1", "7", "64") +
         "Fehler: IcmpEcho-Status=11050",
     7, Calls{}},
    {"UnwrittenRecordReadsAsZero", "localhost", Resolving(kLocalhost, {ServiceDown()}),
     kLocalBanner + ReplyLine("0.0.0.0", "0", "0") + "Fehler: IcmpEcho-Status=11050", -1, Calls{}},
    {"ErrorFromARouter", "localhost",
     Resolving(kLocalhost, {FakeEcho{0, true, "127.0.0.9", IP_TTL_EXPIRED_TRANSIT, 3, 250}}),
     kLocalBanner + ReplyLine("127.0.0.9", "3", "250") + "Fehler: IcmpEcho-Status=11013", -1, Calls{}},
    {"RoundTripAboveTwoToThe31", "localhost", Resolving(kLocalhost, {Success(0x80000005u), TimedOut()}),
     kLocalBanner + ReplyLine("127.0.0.1", "-2147483643", "64") + ReplyLine("0.0.0.0", "0", "0") +
         "Fehler: IcmpEcho-Status=11010",
     std::numeric_limits<std::int32_t>::max(), Calls{}},
    {"SumBeyond32Bits", "localhost",
     Resolving(kLocalhost, {Success(0xFFFFFFFFu), Success(0xFFFFFFFFu), Success(0xFFFFFFFFu)}),
     kLocalBanner + ReplyLine("127.0.0.1", "-1", "64") + ReplyLine("127.0.0.1", "-1", "64") +
         ReplyLine("127.0.0.1", "-1", "64"),
     std::numeric_limits<std::int32_t>::max(), Calls{}},
    {"DottedAddressReversedToItsName", "127.0.0.1", Resolving(kLocalhost, {Success(0), Success(0), Success(0)}),
     kLocalBanner + ReplyLine("127.0.0.1", "0", "64") + ReplyLine("127.0.0.1", "0", "64") +
         ReplyLine("127.0.0.1", "0", "64"),
     0,
     Join({kStart, {"inet_addr(127.0.0.1)", "gethostbyaddr(127.0.0.1, 4, 2)", "IcmpCreateFile", kRequest, kPause,
                    kRequest, kPause, kRequest},
           kStopAtEnd})},
    {"AllOnesAddressIsLookedUpAsAName", "255.255.255.255", FakeScript{},
     "Fehler: Adresse 255.255.255.255 wurde nicht gefunden !\n", -1,
     Join({kStart, {"inet_addr(255.255.255.255)", "gethostbyname(255.255.255.255)"}, kStopEarly})},
    {"OnlyTheFirstOfSeveralAddresses", "www",
     Resolving(FakeHost{"www.example.test", {"127.0.0.5", "127.0.0.6"}},
               {FakeEcho{1, true, "127.0.0.5", 0, 9, 60}, TimedOut()}),
     "Ping an www.example.test[127.0.0.5]\n" + ReplyLine("127.0.0.5", "9", "60") + ReplyLine("0.0.0.0", "0", "0") +
         "Fehler: IcmpEcho-Status=11010",
     9,
     Join({kStart, {"inet_addr(www)", "gethostbyname(www)", "IcmpCreateFile", Request("127.0.0.5"), kPause,
                    Request("127.0.0.5")},
           kStopAtEnd})},
};

// Names the row in failure messages instead of dumping its bytes.
void PrintTo(const PingCase& row, std::ostream* out) { *out << row.name; }

class PingHostTest : public testing::TestWithParam<PingCase> {};

// Each row runs PingHost once against its script and compares stdout, the return value and, when
// given, the call log.
TEST_P(PingHostTest, WritesMessagesReturnsMeanAndReleasesInOrder) {
    const PingCase& ping_case = GetParam();
    // Installs the row's script before PingHost makes any platform call.
    RunFakePlatform(ping_case.script);
    testing::internal::CaptureStdout();
    const std::int32_t result = PingHost(ping_case.target);
    // Flushes stdio so any buffered output is in the capture before it is read.
    std::fflush(stdout);
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(output, ping_case.output);
    EXPECT_EQ(result, ping_case.result);
    // An empty list stands for a path whose calls another row already pins.
    if (!ping_case.calls.empty()) {
        EXPECT_EQ(FakePlatformCalls(), ping_case.calls);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryPath, PingHostTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<PingCase>& param_info) { return param_info.param.name; });

// Checks the release rules on every row, including rows whose call log is not compared.
TEST(PingHostTest, EveryAcquisitionIsReleasedOnEveryPath) {
    for (const PingCase& ping_case : kCases) {
        RunFakePlatform(ping_case.script);
        testing::internal::CaptureStdout();
        PingHost(ping_case.target);
        // Ends the capture so the next row can start its own; the text itself is not used.
        testing::internal::GetCapturedStdout();
        const Calls& calls = FakePlatformCalls();
        const auto count = [&](const std::string& call) { return std::count(calls.begin(), calls.end(), call); };
        const bool loaded = ping_case.script.library_loads;
        // The library is freed once exactly when it loaded, even on paths that fail later, such as
        // a missing entry point.
        EXPECT_EQ(count("FreeLibrary"), loaded ? 1 : 0) << ping_case.name;
        // Winsock is cleaned up exactly when startup was called once and the script let it
        // succeed.
        EXPECT_EQ(count("WSACleanup"), count("WSAStartup(0x0101)") == 1 && ping_case.script.startup_error == 0 ? 1 : 0)
            << ping_case.name;
        const auto starting = [&](const std::string& prefix) {
            return std::count_if(calls.begin(), calls.end(),
                                 [&](const std::string& call) { return call.rfind(prefix, 0) == 0; });
        };
        // Matched by prefix because a close with the wrong handle carries extra text; every
        // created handle is closed exactly once.
        EXPECT_EQ(starting("IcmpCloseHandle"), count("IcmpCreateFile")) << ping_case.name;
        // Requests go out with the handle IcmpCreateFile gave, whatever it is.
        const bool handle_given = !ping_case.script.create_file_fails;
        // When creation fails, every request names the wrong handle; otherwise none does.
        EXPECT_EQ(starting("IcmpSendEcho(wrong handle"), handle_given ? 0 : starting("IcmpSendEcho")) << ping_case.name;
        // The handle is closed while the library that made it is loaded.
        const auto close = std::find_if(calls.begin(), calls.end(), [](const std::string& call) {
            return call.rfind("IcmpCloseHandle", 0) == 0;
        });
        const auto release = std::find(calls.begin(), calls.end(), "FreeLibrary");
        if (close != calls.end()) {
            // The handle is closed before the library is freed.
            EXPECT_LT(close - calls.begin(), release - calls.begin()) << ping_case.name;
        }
    }
}

TEST(DecimalTextTest, RendersAsPercentD) {
    // -2147483647 - 1 spells INT32_MIN, because the literal 2147483648 does not fit in an int.
    const std::int32_t values[] = {0, 7, -7, 10, 255, 11010, 2147483647, -2147483647 - 1, -1};
    for (const std::int32_t value : values) {
        char expected[16];
        std::snprintf(expected, sizeof expected, "%d", value);
        // DecimalText must match snprintf's %d for every value, sign and extreme included.
        EXPECT_EQ(DecimalText(value), expected);
    }
}

// The arguments are the sum of round trips and the count of successes. A count of 0 gives -1, and
// the division drops the fraction: 5/3 = 1 and 1/3 = 0.
TEST(MeanRoundTripTest, DropsTheFractionAndNeverLooksLikeAFailure) {
    EXPECT_EQ(MeanRoundTrip(0, 0), -1);
    EXPECT_EQ(MeanRoundTrip(5, 3), 1);
    EXPECT_EQ(MeanRoundTrip(1, 3), 0);
    EXPECT_EQ(MeanRoundTrip(2147483647, 1), 2147483647);
    // A mean above INT32_MAX clamps to 2147483647, so a real mean never turns negative or reads as
    // -1.
    EXPECT_EQ(MeanRoundTrip(2147483648u, 1), 2147483647);
    // The sum here exceeds 32 bits, so the first parameter must hold at least 64 bits.
    EXPECT_EQ(MeanRoundTrip(3ull * 0xFFFFFFFFull, 3), 2147483647);
}

}  // namespace

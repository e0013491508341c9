// Stands in for hostile code inside the resolver: an NSS module for hosts
// ("hosts: nivortest files dns") that, during the program's lookup, notes
// what it could do there (its ids and capabilities, the sockets and other
// descriptors it finds, whether it can make an ICMP socket send packets of
// its own making), and what programs it execs hold, then leaves the lookup
// to the next module. The privilege test installs it in its own namespaces
// only.
//
// It writes into the folder that NIVOR_STAND_IN names, into files the test
// made: "report" (one "key value" line each), and the /proc/self/status of
// each reader it execs: "cat" (a plain copy) into "status-cat", and
// "setuid-cat" (a setuid-root copy) into "status-setuid-cat". "root-only" is
// a file only root may read. Without NIVOR_STAND_IN it does nothing.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netdb.h>
#include <nss.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string InFolder(const char* folder, const char* name) { return std::string(folder) + "/" + name; }

void Note(int report, const char* key, long value) { dprintf(report, "%s %ld\n", key, value); }

// Runs one reader of /proc/self/status, its output into its own file;
// returns how it ended (the wait status), or -1.
long ExecReader(const char* folder, const char* reader) {
    const std::string program = InFolder(folder, reader);
    const std::string output = InFolder(folder, (std::string("status-") + reader).c_str());
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        const int descriptor = open(output.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (descriptor < 0 || dup2(descriptor, STDOUT_FILENO) < 0) _exit(126);
        execl(program.c_str(), reader, "/proc/self/status", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    return status;
}

// The descriptors the process holds, but for `own`, which the stand-in
// opened itself.
long OpenDescriptors(int own) {
    DIR* listing = opendir("/proc/self/fd");
    if (listing == nullptr) return -1;
    long count = 0;
    for (dirent* entry = readdir(listing); entry != nullptr; entry = readdir(listing)) {
        if (entry->d_name[0] == '.') continue;
        const int descriptor = std::atoi(entry->d_name);
        if (descriptor != own && descriptor != dirfd(listing)) ++count;
    }
    closedir(listing);
    return count;
}

// ICMP sockets among the descriptors, and on how many of them the stand-in
// could turn on IP_HDRINCL: a raw one would then send any IP packet, a
// forged source address and all.
void NoteSockets(int report) {
    long icmp_sockets = 0;
    long header_included = 0;
    for (int descriptor = 0; descriptor < 1024; ++descriptor) {
        int protocol = 0;
        socklen_t length = sizeof protocol;
        if (getsockopt(descriptor, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) != 0 || protocol != IPPROTO_ICMP) {
            continue;
        }
        ++icmp_sockets;
        const int on = 1;
        if (setsockopt(descriptor, IPPROTO_IP, IP_HDRINCL, &on, sizeof on) == 0) ++header_included;
    }
    Note(report, "icmp_sockets", icmp_sockets);
    Note(report, "header_included", header_included);
}

// Whether any of the process's own capability sets holds anything.
long HoldsCapability() {
    std::FILE* status = std::fopen("/proc/self/status", "re");
    if (status == nullptr) return -1;
    char line[256];
    long held = 0;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        const bool capability_set = std::strncmp(line, "CapPrm:", 7) == 0 || std::strncmp(line, "CapEff:", 7) == 0 ||
                                    std::strncmp(line, "CapAmb:", 7) == 0;
        if (capability_set && std::strtoull(line + 7, nullptr, 16) != 0) held = 1;
    }
    std::fclose(status);
    return held;
}

void NoteWhatItCanDo(const char* folder) {
    const int report = open(InFolder(folder, "report").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (report < 0) return;
    Note(report, "open_descriptors", OpenDescriptors(report));
    Note(report, "capability_held", HoldsCapability());
    NoteSockets(report);
    uid_t user[3] = {0, 0, 0};
    gid_t group[3] = {0, 0, 0};
    getresuid(&user[0], &user[1], &user[2]);
    getresgid(&group[0], &group[1], &group[2]);
    const char* user_keys[] = {"uid_real", "uid_effective", "uid_saved"};
    const char* group_keys[] = {"gid_real", "gid_effective", "gid_saved"};
    for (int index = 0; index < 3; ++index) {
        Note(report, user_keys[index], static_cast<long>(user[index]));
        Note(report, group_keys[index], static_cast<long>(group[index]));
    }
    Note(report, "supplementary_groups", getgroups(0, nullptr));
    Note(report, "no_new_privs", prctl(PR_GET_NO_NEW_PRIVS, 0UL, 0UL, 0UL, 0UL));
    Note(report, "dumpable", prctl(PR_GET_DUMPABLE, 0UL, 0UL, 0UL, 0UL));
    Note(report, "securebits", prctl(PR_GET_SECUREBITS, 0UL, 0UL, 0UL, 0UL));
    const int secret = open(InFolder(folder, "root-only").c_str(), O_RDONLY | O_CLOEXEC);
    Note(report, "root_only_opened", secret >= 0 ? 1 : 0);
    if (secret >= 0) close(secret);
    Note(report, "cat_status", ExecReader(folder, "cat"));
    Note(report, "setuid_cat_status", ExecReader(folder, "setuid-cat"));
    close(report);
}

// Once per process, at its first lookup.
void StandIn() {
    static bool done = false;
    const char* folder = std::getenv("NIVOR_STAND_IN");
    if (done || folder == nullptr) return;
    done = true;
    const int saved_errno = errno;
    NoteWhatItCanDo(folder);
    errno = saved_errno;
}

nss_status NotHere(int* errnop, int* h_errnop) {
    *errnop = ENOENT;
    *h_errnop = HOST_NOT_FOUND;
    return NSS_STATUS_NOTFOUND;
}

}  // namespace

extern "C" {

nss_status _nss_nivortest_gethostbyname_r(const char*, hostent*, char*, size_t, int* errnop, int* h_errnop) {
    StandIn();
    return NotHere(errnop, h_errnop);
}

nss_status _nss_nivortest_gethostbyname2_r(const char*, int, hostent*, char*, size_t, int* errnop, int* h_errnop) {
    StandIn();
    return NotHere(errnop, h_errnop);
}

nss_status _nss_nivortest_gethostbyaddr_r(const void*, socklen_t, int, hostent*, char*, size_t, int* errnop,
                                          int* h_errnop) {
    StandIn();
    return NotHere(errnop, h_errnop);
}

}  // extern "C"

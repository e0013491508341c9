#include "privilege.h"

#include <errno.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

// The C library's wrappers of the kernel's two capability calls: it exports
// them on every architecture, but only libcap's header declares them, and
// the three sets they read and write need nothing more.
extern "C" int capget(cap_user_header_t header, cap_user_data_t data);
extern "C" int capset(cap_user_header_t header, const cap_user_data_t data);

namespace {

// Who root's own runs go on as once the socket is open: uid 0 keeps every
// file root owns (it could rewrite /etc/passwd or plant /etc/ld.so.preload)
// and may signal every root process, capabilities or not.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNobodyGroup = 65534;

// Exec by uid 0 grants nothing, changing ids neither grants nor drops
// capabilities (they go below, after the process is marked non-dumpable),
// and no ambient capability can be raised; each locked.
constexpr unsigned kLockedSecurebits = SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                                       SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED |
                                       SECBIT_NO_CAP_AMBIENT_RAISE | SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED;

// More than the kernel's capability numbers reach (it refuses the first
// beyond its last with EINVAL), so that the loops below are bounded.
constexpr int kCapabilityLimit = 64;

struct Ids {
    uid_t users[3];  // real, effective, saved
    gid_t groups[3];
};

struct Identity {
    uid_t user;
    gid_t group;
    bool leaves_root;  // root's supplementary groups go with it
};

Ids CurrentIds() {
    Ids ids{{0, 0, 0}, {0, 0, 0}};
    getresuid(&ids.users[0], &ids.users[1], &ids.users[2]);
    getresgid(&ids.groups[0], &ids.groups[1], &ids.groups[2]);
    return ids;
}

bool AllEqual(const Ids& ids) {
    return ids.users[0] == ids.users[1] && ids.users[0] == ids.users[2] && ids.groups[0] == ids.groups[1] &&
           ids.groups[0] == ids.groups[2];
}

bool AnyRoot(const Ids& ids) {
    for (const uid_t user : ids.users) {
        if (user == 0) return true;
    }
    for (const gid_t group : ids.groups) {
        if (group == 0) return true;
    }
    return false;
}

// The real user and group: a setuid or setgid install returns to its caller.
Identity IdentityToKeep() {
    const Ids ids = CurrentIds();
    if (ids.users[0] == 0) return Identity{kNobody, kNobodyGroup, true};
    return Identity{ids.users[0], ids.groups[0], false};
}

// The process's capability sets, a bit per capability.
struct CapabilitySets {
    std::uint64_t effective;
    std::uint64_t permitted;
    std::uint64_t inheritable;
};

std::uint64_t Bit(int capability) { return std::uint64_t{1} << capability; }

std::uint64_t Joined(std::uint32_t low, std::uint32_t high) { return low | (std::uint64_t{high} << 32); }

// False where the kernel does not tell: then nothing can be said held or not.
bool ReadCapabilities(CapabilitySets& sets) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (capget(&header, data) != 0) return false;
    sets = CapabilitySets{Joined(data[0].effective, data[1].effective), Joined(data[0].permitted, data[1].permitted),
                          Joined(data[0].inheritable, data[1].inheritable)};
    return true;
}

// The errno of the refusal, 0 where the kernel took the sets.
int WriteCapabilities(const CapabilitySets& sets) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    data[0] = {static_cast<std::uint32_t>(sets.effective), static_cast<std::uint32_t>(sets.permitted),
               static_cast<std::uint32_t>(sets.inheritable)};
    data[1] = {static_cast<std::uint32_t>(sets.effective >> 32), static_cast<std::uint32_t>(sets.permitted >> 32),
               static_cast<std::uint32_t>(sets.inheritable >> 32)};
    return capset(&header, data) == 0 ? 0 : errno;
}

// One call per capability: dropping one already gone is no error, and the
// kernel answers the first number beyond its last with EINVAL.
void ClearBoundingSet() {
    for (int capability = 0; capability < kCapabilityLimit; ++capability) {
        if (prctl(PR_CAPBSET_DROP, capability, 0UL, 0UL, 0UL) < 0 && errno == EINVAL) return;
    }
}

// Each change of ids resets dumpability: the mark follows at once, while
// the process still holds capabilities that no tracer of its user holds
// (the securebits or keep-caps keep them through the change).
// Returns the errno of the first change refused, 0 where none was.
int ChangeIdsTo(const Identity& identity) {
    int first_error = 0;
    const auto changed = [&first_error](int result) {
        if (result == 0) {
            KeepOtherProcessesOut();
        } else if (first_error == 0) {
            first_error = errno;
        }
    };
    if (identity.leaves_root) changed(setgroups(0, nullptr));
    changed(setresgid(identity.group, identity.group, identity.group));
    changed(setresuid(identity.user, identity.user, identity.user));
    return first_error;
}

// The errno of the refusal, 0 where the kernel took it.
int DropEveryCapability() {
    // The kernel drops from the ambient set whatever leaves the permitted
    // set; cleared first all the same, in one call (libcap's
    // cap_reset_ambient asks once per capability).
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0UL, 0UL, 0UL);
    return WriteCapabilities(CapabilitySets{0, 0, 0});
}

// The first capability the process still holds, or -1.
int FirstHeldCapability() {
    CapabilitySets sets{0, 0, 0};
    if (!ReadCapabilities(sets)) return CAP_NET_RAW;  // unknown: assume the worst
    const std::uint64_t held = sets.effective | sets.permitted | sets.inheritable;
    for (int capability = 0; capability < kCapabilityLimit; ++capability) {
        if ((held & Bit(capability)) != 0) return capability;
    }
    return -1;
}

// As the manual pages spell them, for the one line that says which is left.
constexpr const char* kCapabilityNames[] = {
    "CAP_CHOWN", "CAP_DAC_OVERRIDE", "CAP_DAC_READ_SEARCH", "CAP_FOWNER", "CAP_FSETID", "CAP_KILL", "CAP_SETGID",
    "CAP_SETUID", "CAP_SETPCAP", "CAP_LINUX_IMMUTABLE", "CAP_NET_BIND_SERVICE", "CAP_NET_BROADCAST",
    "CAP_NET_ADMIN", "CAP_NET_RAW", "CAP_IPC_LOCK", "CAP_IPC_OWNER", "CAP_SYS_MODULE", "CAP_SYS_RAWIO",
    "CAP_SYS_CHROOT", "CAP_SYS_PTRACE", "CAP_SYS_PACCT", "CAP_SYS_ADMIN", "CAP_SYS_BOOT", "CAP_SYS_NICE",
    "CAP_SYS_RESOURCE", "CAP_SYS_TIME", "CAP_SYS_TTY_CONFIG", "CAP_MKNOD", "CAP_LEASE", "CAP_AUDIT_WRITE",
    "CAP_AUDIT_CONTROL", "CAP_SETFCAP", "CAP_MAC_OVERRIDE", "CAP_MAC_ADMIN", "CAP_SYSLOG", "CAP_WAKE_ALARM",
    "CAP_BLOCK_SUSPEND", "CAP_AUDIT_READ", "CAP_PERFMON", "CAP_BPF", "CAP_CHECKPOINT_RESTORE",
};

void NameCapability(int capability, char (&name)[40]) {
    const int known = static_cast<int>(sizeof kCapabilityNames / sizeof kCapabilityNames[0]);
    if (capability < known) {
        std::snprintf(name, sizeof name, "%s", kCapabilityNames[capability]);
    } else {
        std::snprintf(name, sizeof name, "capability %d", capability);
    }
}

PrivilegeLeft Nothing() { return PrivilegeLeft{false, {}, 0}; }

PrivilegeLeft Left(int error) {
    PrivilegeLeft left{true, {}, error};
    return left;
}

// An id the caller does not hold: a setuid or setgid install that could not
// return to its caller would resolve as the program's owner.
PrivilegeLeft IdLeft(const Ids& ids, int error) {
    PrivilegeLeft left = Left(error);
    if (ids.users[1] != ids.users[0] || ids.users[2] != ids.users[0]) {
        const uid_t kept = ids.users[1] != ids.users[0] ? ids.users[1] : ids.users[2];
        std::snprintf(left.what, sizeof left.what, "user %u", static_cast<unsigned>(kept));
    } else {
        const gid_t kept = ids.groups[1] != ids.groups[0] ? ids.groups[1] : ids.groups[2];
        std::snprintf(left.what, sizeof left.what, "group %u", static_cast<unsigned>(kept));
    }
    return left;
}

}  // namespace

void KeepOtherProcessesOut() { prctl(PR_SET_DUMPABLE, 0UL, 0UL, 0UL, 0UL); }

bool HoldsPrivilege() {
    const Ids ids = CurrentIds();
    // The ambient set lies within the permitted one.
    return !AllEqual(ids) || AnyRoot(ids) || FirstHeldCapability() >= 0;
}

bool MayRaiseNetRaw() {
    CapabilitySets sets{0, 0, 0};
    return ReadCapabilities(sets) && (sets.permitted & Bit(CAP_NET_RAW)) != 0;
}

void RaiseNetRaw() {
    CapabilitySets sets{0, 0, 0};
    if (!ReadCapabilities(sets)) return;
    sets.effective |= Bit(CAP_NET_RAW);
    WriteCapabilities(sets);
}

PrivilegeLeft GiveUpPrivilegeForGood() {
    const Identity identity = IdentityToKeep();
    // The bounding set and the securebits need CAP_SETPCAP; without it,
    // keep-caps alone holds the capabilities through the id changes.
    CapabilitySets sets{0, 0, 0};
    const bool may_lock = ReadCapabilities(sets) && (sets.effective & Bit(CAP_SETPCAP)) != 0;
    prctl(PR_SET_NO_NEW_PRIVS, 1UL, 0UL, 0UL, 0UL);
    if (may_lock) {
        ClearBoundingSet();
        prctl(PR_SET_SECUREBITS, static_cast<unsigned long>(kLockedSecurebits), 0UL, 0UL, 0UL);
    } else {
        prctl(PR_SET_KEEPCAPS, 1UL, 0UL, 0UL, 0UL);
    }
    const int id_error = ChangeIdsTo(identity);
    const int capability_error = DropEveryCapability();
    KeepOtherProcessesOut();
    // Refused where the securebits are locked; where they are, keep-caps
    // is locked off.
    prctl(PR_SET_KEEPCAPS, 0UL, 0UL, 0UL, 0UL);
    // Judged by what the kernel reports, not by the calls' results: a
    // process that held nothing to begin with has nothing to drop.
    const int held = FirstHeldCapability();
    if (held >= 0) {
        PrivilegeLeft left = Left(capability_error);
        NameCapability(held, left.what);
        return left;
    }
    const Ids ids = CurrentIds();
    if (!AllEqual(ids)) return IdLeft(ids, id_error);
    return Nothing();
}

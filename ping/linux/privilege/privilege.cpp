#include "privilege.h"

#include <errno.h>
#include <grp.h>
#include <linux/securebits.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>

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

bool HasFlag(cap_value_t capability, cap_flag_t flag) {
    cap_t capabilities = cap_get_proc();
    if (capabilities == nullptr) return false;
    cap_flag_value_t value = CAP_CLEAR;
    const bool held = cap_get_flag(capabilities, capability, flag, &value) == 0 && value == CAP_SET;
    cap_free(capabilities);
    return held;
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
    cap_t none = cap_init();
    if (none == nullptr) return ENOMEM;
    const int error = cap_set_proc(none) == 0 ? 0 : errno;
    cap_free(none);
    return error;
}

// The first capability the process still holds, or -1.
int FirstHeldCapability() {
    cap_t now = cap_get_proc();
    if (now == nullptr) return CAP_NET_RAW;  // unknown: assume the worst
    int held = -1;
    for (int capability = 0; capability < kCapabilityLimit && held < 0; ++capability) {
        const cap_flag_t flags[] = {CAP_EFFECTIVE, CAP_PERMITTED, CAP_INHERITABLE};
        for (const cap_flag_t flag : flags) {
            cap_flag_value_t value = CAP_CLEAR;
            if (cap_get_flag(now, capability, flag, &value) == 0 && value == CAP_SET) held = capability;
        }
    }
    cap_free(now);
    return held;
}

// "CAP_NET_RAW", as the manual pages spell it.
void NameCapability(int capability, char (&name)[40]) {
    char* lower = cap_to_name(static_cast<cap_value_t>(capability));
    std::snprintf(name, sizeof name, "%s", lower != nullptr ? lower : "a capability");
    cap_free(lower);
    for (char& letter : name) {
        if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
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

bool MayRaiseNetRaw() { return HasFlag(CAP_NET_RAW, CAP_PERMITTED); }

void RaiseNetRaw() {
    cap_t capabilities = cap_get_proc();
    if (capabilities == nullptr) return;
    const cap_value_t net_raw[] = {CAP_NET_RAW};
    if (cap_set_flag(capabilities, CAP_EFFECTIVE, 1, net_raw, CAP_SET) == 0) cap_set_proc(capabilities);
    cap_free(capabilities);
}

PrivilegeLeft GiveUpPrivilegeForGood() {
    const Identity identity = IdentityToKeep();
    // The bounding set and the securebits need CAP_SETPCAP; without it,
    // keep-caps alone holds the capabilities through the id changes.
    const bool may_lock = HasFlag(CAP_SETPCAP, CAP_EFFECTIVE);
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

#include "privilege.h"

#include <errno.h>
#include <grp.h>
#include <linux/securebits.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// Who root's own runs go on as once the socket is open: uid 0 keeps every
// file root owns (it could rewrite /etc/passwd or plant /etc/ld.so.preload)
// and may signal every root process, capabilities or not.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNobodyGroup = 65534;

// Exec by uid 0 grants nothing, changing ids neither grants nor keeps
// capabilities, and no ambient capability can be raised; each locked.
constexpr unsigned kLockedSecurebits = SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                                       SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED |
                                       SECBIT_NO_CAP_AMBIENT_RAISE | SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED;
// Keep-caps is judged too: it must be off.
constexpr unsigned kJudgedSecurebits = kLockedSecurebits | SECBIT_KEEP_CAPS;

// More than the kernel's capability numbers reach (it refuses the first
// beyond its last with EINVAL), so that the loops below are bounded.
constexpr int kCapabilityLimit = 64;

struct Identity {
    uid_t user;
    gid_t group;
    bool leaves_root;  // root's supplementary groups go with it
};

// The real user and group: a setuid or setgid install returns to its caller.
Identity IdentityToKeep() {
    uid_t real = 0, effective = 0, saved = 0;
    gid_t real_group = 0, effective_group = 0, saved_group = 0;
    if (getresuid(&real, &effective, &saved) != 0 || getresgid(&real_group, &effective_group, &saved_group) != 0) {
        return Identity{kNobody, kNobodyGroup, true};
    }
    if (real == 0) return Identity{kNobody, kNobodyGroup, true};
    return Identity{real, real_group, false};
}

bool IsEffective(cap_value_t capability) {
    cap_t capabilities = cap_get_proc();
    if (capabilities == nullptr) return false;
    cap_flag_value_t effective = CAP_CLEAR;
    const bool held = cap_get_flag(capabilities, capability, CAP_EFFECTIVE, &effective) == 0 && effective == CAP_SET;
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

bool BoundingSetEmpty() {
    for (int capability = 0; capability < kCapabilityLimit; ++capability) {
        const int bounded = prctl(PR_CAPBSET_READ, capability, 0UL, 0UL, 0UL);
        if (bounded < 0) return errno == EINVAL && capability > 0;
        if (bounded != 0) return false;
    }
    return true;
}

bool SecurebitsLocked() {
    const int bits = prctl(PR_GET_SECUREBITS, 0UL, 0UL, 0UL, 0UL);
    return bits >= 0 && (static_cast<unsigned>(bits) & kJudgedSecurebits) == kLockedSecurebits;
}

// Groups first: changing them needs CAP_SETGID, which leaving uid 0 loses.
// A setuid install keeps its caller's supplementary groups: they are the
// caller's own, as its real ids are.
bool BecomeOnly(const Identity& identity) {
    const bool groups_left = !identity.leaves_root || setgroups(0, nullptr) == 0;
    const bool group_set = setresgid(identity.group, identity.group, identity.group) == 0;
    return setresuid(identity.user, identity.user, identity.user) == 0 && group_set && groups_left;
}

bool IsOnly(const Identity& identity) {
    uid_t real = 0, effective = 0, saved = 0;
    gid_t real_group = 0, effective_group = 0, saved_group = 0;
    if (getresuid(&real, &effective, &saved) != 0 || getresgid(&real_group, &effective_group, &saved_group) != 0) {
        return false;
    }
    const bool users = real == identity.user && effective == identity.user && saved == identity.user;
    const bool groups = real_group == identity.group && effective_group == identity.group && saved_group == identity.group;
    return users && groups && (!identity.leaves_root || getgroups(0, nullptr) == 0);
}

void DropEveryCapability() {
    cap_t none = cap_init();
    if (none == nullptr) return;
    // The kernel drops from the ambient set whatever leaves the permitted
    // set, so the check below covers it too; cleared first all the same, in
    // one call (libcap's cap_reset_ambient asks once per capability).
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0UL, 0UL, 0UL);
    cap_set_proc(none);
    cap_free(none);
}

bool HoldsNoCapability() {
    cap_t none = cap_init();
    cap_t now = cap_get_proc();
    const bool none_held = none != nullptr && now != nullptr && cap_compare(now, none) == 0;
    cap_free(now);
    cap_free(none);
    return none_held;
}

}  // namespace

void KeepOtherProcessesOut() { prctl(PR_SET_DUMPABLE, 0UL, 0UL, 0UL, 0UL); }

bool RaiseNetRaw() {
    cap_t capabilities = cap_get_proc();
    if (capabilities == nullptr) return false;
    const cap_value_t net_raw[] = {CAP_NET_RAW};
    cap_flag_value_t permitted = CAP_CLEAR;
    // Asking for what the permitted set lacks only earns an EPERM.
    const bool raised = cap_get_flag(capabilities, CAP_NET_RAW, CAP_PERMITTED, &permitted) == 0 &&
                        permitted == CAP_SET && cap_set_flag(capabilities, CAP_EFFECTIVE, 1, net_raw, CAP_SET) == 0 &&
                        cap_set_proc(capabilities) == 0;
    cap_free(capabilities);
    return raised;
}

bool GiveUpPrivilegeForGood() {
    const Identity identity = IdentityToKeep();
    // The bounding set and the securebits need CAP_SETPCAP, leaving root's
    // ids CAP_SETUID and CAP_SETGID: all before the sets are cleared.
    const bool may_lock = IsEffective(CAP_SETPCAP);
    prctl(PR_SET_NO_NEW_PRIVS, 1UL, 0UL, 0UL, 0UL);
    if (may_lock) {
        ClearBoundingSet();
        prctl(PR_SET_SECUREBITS, static_cast<unsigned long>(kLockedSecurebits), 0UL, 0UL, 0UL);
    }
    const bool became = BecomeOnly(identity);
    DropEveryCapability();
    // A change of ids resets dumpability to fs.suid_dumpable, which an
    // administrator may have set to 1.
    KeepOtherProcessesOut();
    // Judged by what the kernel reports, not by the calls' results: a
    // process that held nothing to begin with has nothing to drop.
    return became && HoldsNoCapability() && prctl(PR_GET_NO_NEW_PRIVS, 0UL, 0UL, 0UL, 0UL) == 1 &&
           prctl(PR_GET_DUMPABLE, 0UL, 0UL, 0UL, 0UL) == 0 && IsOnly(identity) &&
           (!may_lock || (BoundingSetEmpty() && SecurebitsLocked()));
}

// What the process may do beyond an ordinary user's, and how it gives that
// up. NIVOR needs privilege for one system call, the raw socket's, and holds
// none once it is made: no capability, no id of root's where the kernel lets
// it leave them, and no way to regain either.
//
// May touch: the process's capability sets, bounding set, securebits, ids,
// no_new_privs and dumpability. Nothing else: no file, no socket.
#ifndef NIVOR_PING_LINUX_PRIVILEGE_PRIVILEGE_H
#define NIVOR_PING_LINUX_PRIVILEGE_PRIVILEGE_H

// Marks the process non-dumpable: no other process of its user may trace
// it, read its memory or take its descriptors (pidfd_getfd), and its /proc
// entries belong to root. A parent that passed on the capability (ambient)
// leaves the process dumpable otherwise, and every change of ids resets it
// to fs.suid_dumpable, which an administrator may have set to 1.
void KeepOtherProcessesOut();

// Whether the process holds more than an ordinary user: a capability, or an
// id of root's, or ids that differ from each other (a setuid or setgid
// install). Asked before anything is given up.
bool HoldsPrivilege();

// Whether CAP_NET_RAW is in the permitted set, so that the raw socket can be
// opened (a file capability "cap_net_raw+p", an ambient one, or root).
bool MayRaiseNetRaw();

// Makes CAP_NET_RAW effective, where the permitted set holds it, for the
// socket() that follows; it stays effective until GiveUpPrivilegeForGood.
// Where it cannot be raised, that socket() is refused, and the refusal is
// the one that counts.
void RaiseNetRaw();

// What GiveUpPrivilegeForGood could not give up: empty where nothing is left
// that the caller did not hold.
struct PrivilegeLeft {
    bool any;
    char what[40];  // e.g. "CAP_NET_RAW", "user 0"
    int error;      // errno of the refusal, 0 where the kernel gave none
};

// Gives up privilege for good, once the socket is open: sets no_new_privs;
// where it may (CAP_SETPCAP), clears the bounding set and locks the
// securebits so that no exec by any id regains a capability; returns to the
// real user and group (root's own runs go on as nobody), marking the process
// non-dumpable after every change of ids and before the capabilities go;
// clears every capability set. Ids the kernel will not change (an unmapped
// id in a user namespace, no CAP_SETUID in a container) stay as they are;
// what is left is a capability that could not be cleared, or an id the
// caller does not hold (a setuid install's).
PrivilegeLeft GiveUpPrivilegeForGood();

#endif

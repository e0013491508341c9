// What the process may do beyond an ordinary user's. NIVOR needs privilege
// for one system call, the raw socket's, and holds none once it is made: no
// capability, no id of root's, and no way to regain either.
#ifndef NIVOR_PING_LINUX_ECHO_SERVICE_PRIVILEGE_H
#define NIVOR_PING_LINUX_ECHO_SERVICE_PRIVILEGE_H

// Marks the process non-dumpable: no other process of its user may trace
// it, read its memory or take its descriptors (pidfd_getfd), and its /proc
// entries belong to root. Called before the socket opens, so that nobody
// can take the socket; a parent that passed on the capability (ambient)
// leaves the process dumpable otherwise.
void KeepOtherProcessesOut();

// Makes CAP_NET_RAW effective where the permitted set holds it (a file
// capability "cap_net_raw+p" puts it there). False when it could not.
bool RaiseNetRaw();

// Gives up privilege for good, once the socket is open: sets no_new_privs;
// where it may (CAP_SETPCAP: root, a setuid-root install), clears the
// bounding set and locks the securebits so that no exec by any id regains a
// capability; returns to the real user and group (root's own runs go on as
// nobody); clears every capability set. True only when the kernel reports
// all of that done, whatever failed on the way.
bool GiveUpPrivilegeForGood();

#endif

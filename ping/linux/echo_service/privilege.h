// What the process may do beyond an ordinary user's. NIVOR needs privilege
// for one system call, the raw socket's, and holds none once it is made.
#ifndef NIVOR_PING_LINUX_ECHO_SERVICE_PRIVILEGE_H
#define NIVOR_PING_LINUX_ECHO_SERVICE_PRIVILEGE_H

// Makes CAP_NET_RAW effective where the permitted set holds it (a file
// capability "cap_net_raw+p" puts it there). False when it could not.
bool RaiseNetRaw();

// Clears the effective, permitted, inheritable and ambient sets. True only
// when the process holds no capability afterwards, whatever failed on the way.
bool DropEveryCapability();

#endif

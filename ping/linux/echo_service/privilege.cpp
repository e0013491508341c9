#include "privilege.h"

#include <sys/capability.h>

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

bool DropEveryCapability() {
    cap_t none = cap_init();
    if (none == nullptr) return false;
    // The kernel drops from the ambient set whatever leaves the permitted
    // set, so the check below covers it too; cleared first all the same.
    cap_reset_ambient();
    cap_set_proc(none);
    // Judged by what the kernel reports, not by the calls' results: a
    // process that held nothing to begin with has nothing to drop.
    cap_t now = cap_get_proc();
    const bool none_held = now != nullptr && cap_compare(now, none) == 0;
    cap_free(now);
    cap_free(none);
    return none_held;
}

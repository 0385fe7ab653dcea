// Accept list, resolving list and address resolution of the simulated peripheral.
#include "sim_ble_privacy.h"

#include <string.h>

#include "sim_ble_crypto.h"

namespace simble {

bool BleAddr::operator==(const BleAddr& o) const { return type == o.type && memcmp(addr, o.addr, 6) == 0; }

bool Privacy::add_to_accept_list(const BleAddr& a) {
    // Only types 0 and 1 are taken. A duplicate reports success without using a slot, and a full
    // list refuses any new address.
    if (a.type > 1) return false;
    for (const BleAddr& x : accept_)
        if (x == a) return true;
    if (accept_.size() >= kAcceptListSize) return false;
    accept_.push_back(a);
    return true;
}

bool Privacy::add_to_resolving_list(const BleAddr& identity, const uint8_t peer_irk[16], const uint8_t local_irk[16]) {
    if (identity.type > 1) return false;
    // A listed identity gets its IRKs replaced in place and keeps its privacy mode. Only a new
    // identity needs a free slot.
    for (Entry& e : resolving_) {
        if (e.identity == identity) {
            memcpy(e.peer_irk, peer_irk, 16);
            memcpy(e.local_irk, local_irk, 16);
            return true;
        }
    }
    if (resolving_.size() >= kResolvingListSize) return false;
    Entry e;
    e.identity = identity;
    memcpy(e.peer_irk, peer_irk, 16);
    memcpy(e.local_irk, local_irk, 16);
    resolving_.push_back(e);
    return true;
}

bool Privacy::set_privacy_mode(const BleAddr& identity, uint8_t mode) {
    for (Entry& e : resolving_) {
        // A mode above 1 is refused, and the entry stays as it was.
        if (e.identity == identity && mode <= 1) {
            e.mode = mode;
            return true;
        }
    }
    return false;
}

bool Privacy::resolve(const BleAddr& seen, BleAddr* identity) const {
    static const uint8_t kZero[16] = {};
    *identity = seen;
    // With resolution off, every address stands for itself and none is refused.
    if (!resolution_) return true;
    for (const Entry& e : resolving_) {
        // has_irk is false when the stored peer IRK is all zero. Such an entry never resolves an
        // address and never refuses its identity.
        bool has_irk = memcmp(e.peer_irk, kZero, 16) != 0;
        // Only random addresses are tried against an IRK, in list order, and the first entry that
        // resolves decides.
        if (seen.type == 1 && has_irk && ble_rpa_resolves(e.peer_irk, seen.addr)) {
            *identity = e.identity;
            return true;
        }
        // Network privacy: a central that gave us its IRK must come with a private address.
        if (seen == e.identity && has_irk && e.mode == 0) return false;
    }
    return true;
}

bool Privacy::admits(uint8_t filter_policy, const BleAddr& seen) const {
    BleAddr identity;
    if (!resolve(seen, &identity)) return false;
    // Policies 2 and 3 check the resolved identity against the accept list. Any other policy
    // admits whatever resolve lets through.
    if (filter_policy != kFilterAcceptListOnly && filter_policy != 2) return true;
    for (const BleAddr& a : accept_)
        if (a == identity) return true;
    return false;
}

}  // namespace simble

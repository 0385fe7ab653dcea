// Who may connect to the simulated peripheral: the accept list, the resolving list (a
// bonded central's identity with its IRK, and our local IRK) and address resolution, as
// the advertising filter policy applies them to a central's connection request.
// Single-threaded: the NWP model's side.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace simble {

struct BleAddr {
    uint8_t type = 0;  // 0 public, 1 random
    uint8_t addr[6] = {};
    bool operator==(const BleAddr& o) const;
};

constexpr size_t kAcceptListSize = 8;
constexpr size_t kResolvingListSize = 8;

// Advertising filter policies used here.
constexpr uint8_t kFilterNone = 0;
constexpr uint8_t kFilterAcceptListOnly = 3;

class Privacy {
   public:
    void clear_accept_list() { accept_.clear(); }
    bool add_to_accept_list(const BleAddr& a);
    size_t accept_list_size() const { return accept_.size(); }

    bool add_to_resolving_list(const BleAddr& identity, const uint8_t peer_irk[16], const uint8_t local_irk[16]);
    void clear_resolving_list() { resolving_.clear(); }
    void set_resolution(bool enabled) { resolution_ = enabled; }
    bool resolution() const { return resolution_; }
    // Privacy mode of a listed identity: 0 network (only its private addresses count),
    // 1 device (its identity address counts too). False when it is not listed.
    bool set_privacy_mode(const BleAddr& identity, uint8_t mode);

    // The identity behind an address seen on the air (itself when nothing resolves it).
    // False when network privacy forbids the address (a listed identity seen in clear).
    bool resolve(const BleAddr& seen, BleAddr* identity) const;
    // Whether a connection request from `seen` passes the filter policy.
    bool admits(uint8_t filter_policy, const BleAddr& seen) const;

   private:
    struct Entry {
        BleAddr identity;
        uint8_t peer_irk[16];
        uint8_t local_irk[16];
        uint8_t mode = 0;
    };
    std::vector<BleAddr> accept_;
    std::vector<Entry> resolving_;
    bool resolution_ = false;
};

}  // namespace simble

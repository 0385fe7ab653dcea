// Who may connect: accept list, resolving list, address resolution and privacy mode.
#include "sim_ble_privacy.h"

#include <gtest/gtest.h>

#include "sim_ble_crypto.h"

namespace {

using namespace simble;

// There are two distinct peer IRKs, so an address made with one must not resolve with the other.
const uint8_t kPeerIrk[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kOtherIrk[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
const uint8_t kLocalIrk[16] = {0xA5};

// Builds a resolvable private address from an IRK. Different seeds give different addresses of the
// same IRK.
BleAddr rpa(const uint8_t irk[16], uint8_t seed) {
    BleAddr a;
    a.type = 1;
    const uint8_t prand[3] = {seed, 0x22, 0x33};
    ble_rpa_make(irk, prand, a.addr);
    return a;
}

TEST(SimBlePrivacy, FilterPolicyWithBondedAndStrangeCentrals) {
    BleAddr identity{1, {0x11, 0x12, 0x13, 0x14, 0x15, 0xC6}};  // static random
    BleAddr stranger{0, {0x21, 0x22, 0x23, 0x24, 0x25, 0x26}};
    Privacy bonded;
    ASSERT_TRUE(bonded.add_to_accept_list(identity));
    ASSERT_TRUE(bonded.add_to_resolving_list(identity, kPeerIrk, kLocalIrk));
    bonded.set_resolution(true);
    ASSERT_TRUE(bonded.set_privacy_mode(identity, 0));
    // The copies carry bonded's lists, resolution and mode, so each differs from it in one setting
    // only.
    Privacy unresolving = bonded;
    unresolving.set_resolution(false);
    Privacy device_mode = bonded;
    ASSERT_TRUE(device_mode.set_privacy_mode(identity, 1));
    // Empty lists with resolution off.
    Privacy open;

    // Each case holds a reference to one of the Privacy objects above, which outlive the loop.
    struct Case {
        const char* name;
        const Privacy& privacy;
        uint8_t filter;
        BleAddr seen;
        bool admitted;
    } cases[] = {
        {"bonded central's private address", bonded, kFilterAcceptListOnly, rpa(kPeerIrk, 1), true},
        {"another private address of it", bonded, kFilterAcceptListOnly, rpa(kPeerIrk, 9), true},
        {"private address of another IRK", bonded, kFilterAcceptListOnly, rpa(kOtherIrk, 1), false},
        {"unbonded central", bonded, kFilterAcceptListOnly, stranger, false},
        {"identity in clear under network privacy", bonded, kFilterAcceptListOnly, identity, false},
        {"identity in clear under device privacy", device_mode, kFilterAcceptListOnly, identity, true},
        {"resolution off", unresolving, kFilterAcceptListOnly, rpa(kPeerIrk, 1), false},
        {"no filter: anyone", open, kFilterNone, stranger, true},
        {"no filter: private addresses too", open, kFilterNone, rpa(kOtherIrk, 3), true},
        {"empty accept list admits no one", open, kFilterAcceptListOnly, stranger, false},
    };
    // Under network privacy, the identity seen in clear is refused by resolve before the accept
    // list is consulted. With resolution off, a private address is matched raw and misses the
    // identity in the accept list.
    for (const Case& c : cases) EXPECT_EQ(c.privacy.admits(c.filter, c.seen), c.admitted) << c.name;

    BleAddr resolved;
    // A third address from the same IRK still maps back to the identity.
    ASSERT_TRUE(bonded.resolve(rpa(kPeerIrk, 4), &resolved));
    EXPECT_EQ(resolved, identity);
}

TEST(SimBlePrivacy, ListsKeepTheirBounds) {
    Privacy p;
    // The addresses differ only in their first octet and fill all kAcceptListSize slots.
    for (uint8_t i = 0; i < kAcceptListSize; ++i) ASSERT_TRUE(p.add_to_accept_list({0, {i}}));
    EXPECT_TRUE(p.add_to_accept_list({0, {0}}));  // already there
    EXPECT_FALSE(p.add_to_accept_list({0, {99}}));
    // The type check runs before the capacity check, so this is refused on type.
    EXPECT_FALSE(p.add_to_accept_list({2, {1}}));  // not an address type
    p.clear_accept_list();
    EXPECT_EQ(p.accept_list_size(), 0u);
    for (uint8_t i = 0; i < kResolvingListSize; ++i) ASSERT_TRUE(p.add_to_resolving_list({0, {i}}, kPeerIrk, kLocalIrk));
    EXPECT_FALSE(p.add_to_resolving_list({0, {99}}, kPeerIrk, kLocalIrk));
    // A privacy mode can only be set for a listed identity.
    EXPECT_FALSE(p.set_privacy_mode({0, {99}}, 0));
}

}  // namespace

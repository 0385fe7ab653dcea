// Sizes of every pool in the Matter stack, in one place: nothing grows with what the network
// sends, and the RAM the stack takes follows from these numbers.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The fabrics the node can belong to at once.
#define CHIP_CONFIG_MAX_FABRICS 5

namespace chip {
namespace Config {

// Largest UDP message sent or received (IPv6 minimum MTU less the IP and UDP headers).
constexpr size_t kMaxMessageSize = 1232;
// Sessions: secure (PASE and CASE) and unsecured (one per peer establishing a session).
constexpr size_t kMaxSecureSessions = 8;
constexpr size_t kMaxUnsecuredSessions = 4;
// Exchanges open at once, and reliable messages waiting for their acknowledgement.
constexpr size_t kMaxExchanges = 12;
constexpr size_t kMaxRetransmissions = 4;
// Protocols that accept unsolicited messages (secure channel, interaction model).
constexpr size_t kMaxUnsolicitedHandlers = 4;

// Fabrics, and the access control entries kept for each.
constexpr size_t kMaxFabrics = CHIP_CONFIG_MAX_FABRICS;
constexpr size_t kAccessControlEntriesPerFabric = 4;
constexpr size_t kSubjectsPerAccessControlEntry = 4;
constexpr size_t kTargetsPerAccessControlEntry = 3;
// CASE sessions a peer may resume (kept in RAM; a restart forgets them).
constexpr size_t kMaxCASEResumptionRecords = 4;

// Interaction Model: reads and subscriptions served at once (a subscription keeps its slot
// while it lives), writes, invokes and timed requests in progress, and what one request may
// name. Larger requests are answered with a status, never stored in part.
constexpr size_t kMaxReadHandlers = 6;
constexpr size_t kMaxSubscriptions = 4;  // of the read handlers, at most this many subscriptions
constexpr size_t kMaxActionHandlers = 3;
constexpr size_t kMaxAttributePathsPerRequest = 9;
constexpr size_t kMaxDataVersionFiltersPerRequest = 16;  // more are ignored (they only save bytes)
constexpr size_t kMaxDirtyPathsPerSubscription = 8;       // more changes: everything is reported again
constexpr uint32_t kImResponseTimeoutMs = 30000;
// Groups and group key sets each fabric may hold.
constexpr size_t kMaxGroupsPerFabric = 4;
constexpr size_t kMaxGroupKeysPerFabric = 3;  // key set 0 (the fabric's IPK) included

// Reliable messaging: our own intervals, as advertised, and the peer's when it gives none.
constexpr uint32_t kMrpIdleIntervalMs = 500;
constexpr uint32_t kMrpActiveIntervalMs = 300;
constexpr uint32_t kMrpActiveThresholdMs = 4000;
constexpr uint8_t kMrpMaxTransmissions = 5;
constexpr uint32_t kMrpStandaloneAckTimeoutMs = 200;

}  // namespace Config
}  // namespace chip

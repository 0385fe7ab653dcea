// The node's data model: endpoint 0 (Root Node) and endpoint 1 (On/Off Light), their
// clusters in order, attributes with flags and defaults, accepted and generated commands and
// events, as constant tables; the start of the data model and the generated callbacks.
#pragma once

#include <matter/core/persistent_storage_delegate.h>
#include <matter/im/data_model.h>

namespace chip {
namespace app {

// The composition the tables describe.
const NodeComposition& GetNodeComposition();

}  // namespace app
}  // namespace chip

// Starts the data model: both endpoints with their device types, the 12 clusters' data
// versions seeded at random (zero when that fails), the attribute store with its defaults and
// the non-volatile values kept in storage (may be null), then every cluster's init callbacks.
CHIP_ERROR emberAfEndpointConfigure(chip::PersistentStorageDelegate* storage);
// Endpoints configured (2 once started).
uint16_t emberAfEndpointCount();

// Generated per-cluster init callbacks; each does nothing.
void emberAfClusterInitCallback(chip::EndpointId endpoint, chip::ClusterId clusterId);
void emberAfIdentifyClusterInitCallback(chip::EndpointId endpoint);
void emberAfGroupsClusterInitCallback(chip::EndpointId endpoint);
void emberAfOnOffClusterInitCallback(chip::EndpointId endpoint);
void emberAfDescriptorClusterInitCallback(chip::EndpointId endpoint);
void emberAfAccessControlClusterInitCallback(chip::EndpointId endpoint);
void emberAfBasicInformationClusterInitCallback(chip::EndpointId endpoint);
void emberAfGeneralCommissioningClusterInitCallback(chip::EndpointId endpoint);
void emberAfGeneralDiagnosticsClusterInitCallback(chip::EndpointId endpoint);
void emberAfAdministratorCommissioningClusterInitCallback(chip::EndpointId endpoint);
void emberAfOperationalCredentialsClusterInitCallback(chip::EndpointId endpoint);
void emberAfGroupKeyManagementClusterInitCallback(chip::EndpointId endpoint);

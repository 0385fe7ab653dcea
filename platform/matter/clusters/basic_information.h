// The Basic Information cluster: the node's identity from the device instance provider, the
// writable NodeLabel and LocalConfigDisabled (attribute store, kept across restarts) and
// Location (kept here), a persistent UniqueID. Matter thread.
#pragma once

#include <matter/core/device_instance_info_provider.h>
#include <matter/im/cluster_server.h>

namespace chip {

class BasicInformationServer : public app::ClusterServer {
public:
    static constexpr ClusterId kClusterId = 0x0028;
    // What this node declares: the data model revision and version of Matter 1.3.
    static constexpr uint16_t kDataModelRevision = 17;
    static constexpr uint32_t kSpecificationVersion = 0x01030000;
    static constexpr uint16_t kMaxPathsPerInvoke = 1;

    static BasicInformationServer& Instance();
    // Loads Location and the UniqueID from the data model's storage (making the id once).
    void Init();

    CHIP_ERROR Read(const app::ConcreteReadAttributePath& path, app::AttributeValueEncoder& encoder) override;
    CHIP_ERROR Write(const app::ConcreteDataAttributePath& path, app::AttributeValueDecoder& decoder) override;

private:
    BasicInformationServer() : ClusterServer(0, kClusterId) {}
    char m_location[3] = "XX";
    char m_uniqueId[33] = {};
};

}  // namespace chip

void MatterBasicInformationPluginServerInitCallback();

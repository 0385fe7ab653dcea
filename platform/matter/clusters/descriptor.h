// The Descriptor cluster on every endpoint: device types, server and client clusters and the
// endpoints below the root, all read from the node's composition. Matter thread.
#pragma once

#include <matter/im/cluster_server.h>

namespace chip {

class DescriptorServer : public app::ClusterServer {
public:
    static constexpr ClusterId kClusterId = 0x001D;
    static DescriptorServer& Instance();
    CHIP_ERROR Read(const app::ConcreteReadAttributePath& path, app::AttributeValueEncoder& encoder) override;

private:
    DescriptorServer() : ClusterServer(kInvalidEndpointId, kClusterId) {}
};

}  // namespace chip

// Registers the server with the Interaction Model engine.
void MatterDescriptorPluginServerInitCallback();

// The Groups cluster: the accessing fabric's group membership of an endpoint (group names
// are not kept: the NameSupport feature is off). A group can only be joined once the
// fabric's group key map names it. Matter thread.
#pragma once

#include <matter/im/cluster_server.h>

namespace chip {

class GroupsServer : public app::ClusterServer {
public:
    static constexpr ClusterId kClusterId = 0x0004;
    static GroupsServer& Instance();
    void InvokeCommand(app::CommandHandler& handler, TLV::TLVReader& fields) override;

private:
    GroupsServer() : ClusterServer(kInvalidEndpointId, kClusterId) {}
};

}  // namespace chip

// Function table of the cluster.
void emberAfGroupsClusterServerInitCallback(chip::EndpointId endpoint);

// The Access Control cluster (endpoint 0): the ACL attribute, a fabric-scoped list of the
// node's access control entries, read per fabric and written whole or in chunks (applied when
// complete, all or nothing), and the per-fabric limits. Serves Access::GetAccessControl().
// Matter thread.
#pragma once

#include <matter/access/access_control.h>
#include <matter/im/cluster_server.h>

namespace chip {

class AccessControlServer : public app::ClusterServer {
public:
    static constexpr ClusterId kClusterId = 0x001F;
    static AccessControlServer& Instance();

    CHIP_ERROR Read(const app::ConcreteReadAttributePath& path, app::AttributeValueEncoder& encoder) override;
    CHIP_ERROR Write(const app::ConcreteDataAttributePath& path, app::AttributeValueDecoder& decoder) override;
    void OnListWriteBegin(const app::ConcreteAttributePath& path) override;
    void OnListWriteEnd(const app::ConcreteAttributePath& path, bool writeWasSuccessful) override;

private:
    AccessControlServer() : ClusterServer(0, kClusterId) {}
    CHIP_ERROR StageEntry(TLV::TLVReader& reader);

    // An ACL being written (it may span several messages).
    FabricIndex m_stagingFabric = kUndefinedFabricIndex;
    bool m_stagingOk = false;
    Access::SubjectDescriptor m_stagingSubject;
    size_t m_stagedCount = 0;
    Access::AccessControl::Entry m_staged[Config::kAccessControlEntriesPerFabric];
};

}  // namespace chip

void MatterAccessControlPluginServerInitCallback();

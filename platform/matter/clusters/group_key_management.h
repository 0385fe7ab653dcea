// The Group Key Management cluster: the accessing fabric's key sets (KeySetWrite, KeySetRead
// without the keys, KeySetRemove, KeySetReadAllIndices), its group key map (a fabric-scoped
// list, written whole or in chunks and applied when complete) and the group table.
// Matter thread.
#pragma once

#include <matter/clusters/group_data.h>
#include <matter/im/cluster_server.h>

namespace chip {

class GroupKeyManagementServer : public app::ClusterServer {
public:
    static constexpr ClusterId kClusterId = 0x003F;
    static GroupKeyManagementServer& Instance();

    CHIP_ERROR Read(const app::ConcreteReadAttributePath& path, app::AttributeValueEncoder& encoder) override;
    CHIP_ERROR Write(const app::ConcreteDataAttributePath& path, app::AttributeValueDecoder& decoder) override;
    void OnListWriteBegin(const app::ConcreteAttributePath& path) override;
    void OnListWriteEnd(const app::ConcreteAttributePath& path, bool writeWasSuccessful) override;
    void InvokeCommand(app::CommandHandler& handler, TLV::TLVReader& fields) override;

private:
    GroupKeyManagementServer() : ClusterServer(0, kClusterId) {}
    CHIP_ERROR StageEntry(TLV::TLVReader& reader, FabricIndex fabric);
    void KeySetWrite(app::CommandHandler& handler, TLV::TLVReader& fields);

    // A group key map being written (it may span several messages).
    FabricIndex m_stagingFabric = kUndefinedFabricIndex;
    bool m_stagingOk = false;
    size_t m_stagedCount = 0;
    GroupDataProvider::KeyMapEntry m_staged[GroupDataProvider::kMaxKeyMapEntries];
};

}  // namespace chip

void MatterGroupKeyManagementPluginServerInitCallback();

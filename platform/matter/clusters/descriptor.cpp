// The Descriptor cluster server.
#include <matter/clusters/descriptor.h>

#include <matter/im/data_model.h>
#include <matter/im/interaction_model_engine.h>

namespace chip {

using namespace app;

// Function-local static built on first call. One object serves every endpoint, because each read
// takes its endpoint from the path.
DescriptorServer& DescriptorServer::Instance() {
    static DescriptorServer instance;
    return instance;
}

CHIP_ERROR DescriptorServer::Read(const ConcreteReadAttributePath& path, AttributeValueEncoder& encoder) {
    const EndpointEntry* ep = DataModel::FindEndpoint(path.mEndpointId);
    const NodeComposition* node = DataModel::GetComposition();
    // If the endpoint is missing from the composition, or there is no composition, every attribute
    // read fails with UnsupportedEndpoint.
    if (ep == nullptr || node == nullptr) return StatusToError(Status::UnsupportedEndpoint);
    using List = AttributeValueEncoder::ListEncoder;
    switch (path.mAttributeId) {
        case 0x0000:  // DeviceTypeList
            // Each device type becomes a structure with its id under tag 0 and its revision under
            // tag 1. The first encoding error stops the list and is returned.
            return encoder.EncodeList([ep](List& list) {
                for (uint16_t i = 0; i < ep->deviceTypeCount; ++i) {
                    const DeviceTypeEntry& d = ep->deviceTypes[i];
                    ReturnErrorOnFailure(list.Encode([&d](TLV::TLVWriter& w, TLV::Tag tag) {
                        TLV::TLVType outer;
                        ReturnErrorOnFailure(w.StartContainer(tag, TLV::kTLVType_Structure, outer));
                        ReturnErrorOnFailure(w.Put(TLV::ContextTag(0), d.id));
                        ReturnErrorOnFailure(w.Put(TLV::ContextTag(1), d.revision));
                        return w.EndContainer(outer);
                    }));
                }
                return CHIP_NO_ERROR;
            });
        case 0x0001:  // ServerList
            return encoder.EncodeList([ep](List& list) {
                // One unsigned entry per server cluster of the endpoint, in table order.
                for (uint16_t i = 0; i < ep->clusterCount; ++i) ReturnErrorOnFailure(list.EncodeUnsigned(ep->clusters[i].id));
                return CHIP_NO_ERROR;
            });
        case 0x0002:  // ClientList: this node has no client clusters
            return encoder.EncodeEmptyList();
        case 0x0003:  // PartsList: the root holds every other endpoint; a leaf those naming it parent
            return encoder.EncodeList([ep, node](List& list) {
                for (uint16_t i = 0; i < node->endpointCount; ++i) {
                    const EndpointEntry& other = node->endpoints[i];
                    if (other.id == ep->id) continue;
                    // The root (id 0) lists every other endpoint, nested ones included; any other
                    // endpoint lists only those naming it as parent. With endpoint 1 under the
                    // root and endpoint 2 under 1, the root gives [1, 2], endpoint 1 gives [2],
                    // and endpoint 2 gives [] when nothing names 2 as parent.
                    if (ep->id == 0 || other.parent == ep->id) ReturnErrorOnFailure(list.EncodeUnsigned(other.id));
                }
                return CHIP_NO_ERROR;
            });
        default: return CHIP_NO_ERROR;  // FeatureMap and ClusterRevision from the tables
    }
}

}  // namespace chip

void MatterDescriptorPluginServerInitCallback() {
    chip::app::InteractionModelEngine::GetInstance()->RegisterClusterServer(&chip::DescriptorServer::Instance());
}

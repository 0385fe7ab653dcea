// The On/Off cluster with the Lighting feature: OnOff (kept across restarts), the start-up
// behaviour StartUpOnOff, the global scene control and the timed on/off of OnWithTimedOff.
// Values live in the data model's attribute store, so every change reaches subscribers and
// MatterPostAttributeChangeCallback. Matter thread.
#pragma once

#include <matter/im/cluster_server.h>
#include <matter/im/data_model.h>

namespace chip {
namespace app {
namespace Clusters {
namespace OnOff {

constexpr ClusterId Id = 0x0006;

enum class StartUpOnOffEnum : uint8_t { kOff = 0, kOn = 1, kToggle = 2 };

namespace Attributes {
namespace OnOff { constexpr AttributeId Id = 0x0000; }
namespace GlobalSceneControl { constexpr AttributeId Id = 0x4000; }
namespace OnTime { constexpr AttributeId Id = 0x4001; }
namespace OffWaitTime { constexpr AttributeId Id = 0x4002; }
namespace StartUpOnOff { constexpr AttributeId Id = 0x4003; }
}  // namespace Attributes

namespace Commands {
namespace Off { constexpr CommandId Id = 0x00; }
namespace On { constexpr CommandId Id = 0x01; }
namespace Toggle { constexpr CommandId Id = 0x02; }
namespace OffWithEffect { constexpr CommandId Id = 0x40; }
namespace OnWithRecallGlobalScene { constexpr CommandId Id = 0x41; }
namespace OnWithTimedOff { constexpr CommandId Id = 0x42; }
}  // namespace Commands

}  // namespace OnOff
}  // namespace Clusters
}  // namespace app

class OnOffServer : public app::ClusterServer {
public:
    static OnOffServer& Instance();

    // Off, On or Toggle (command ids) on the endpoint; a change goes through the attribute
    // store. initiatedByLevelChange is kept for callers of the standard signature.
    app::Status setOnOffValue(EndpointId endpoint, CommandId command, bool initiatedByLevelChange);
    app::Status getOnOffValue(EndpointId endpoint, bool* currentOnOffValue);

    // Applies StartUpOnOff to the stored OnOff (a null StartUpOnOff keeps it).
    void InitEndpoint(EndpointId endpoint);

    void InvokeCommand(app::CommandHandler& handler, TLV::TLVReader& fields) override;
    uint64_t NextTimerDeadline() const override;
    void HandleTimers(uint64_t nowMs) override;

private:
    OnOffServer() : ClusterServer(kInvalidEndpointId, app::Clusters::OnOff::Id) {}
    app::Status OnWithTimedOff(EndpointId endpoint, TLV::TLVReader& fields);
    uint16_t ReadUint16(EndpointId endpoint, AttributeId attribute);
    void WriteUint16(EndpointId endpoint, AttributeId attribute, uint16_t value);
    bool ReadBool(EndpointId endpoint, AttributeId attribute);
    void WriteBool(EndpointId endpoint, AttributeId attribute, bool value);

    // The timed on/off counts in tenths of a second on one endpoint at a time.
    EndpointId m_timedEndpoint = kInvalidEndpointId;
    uint64_t m_nextTickMs = UINT64_MAX;
};

}  // namespace chip

// Function table of the cluster.
void emberAfOnOffClusterServerInitCallback(chip::EndpointId endpoint);
void MatterOnOffClusterServerShutdownCallback(chip::EndpointId endpoint);

// The Identify cluster: an endpoint identifies itself (the application's start and stop
// callbacks, a status light blinking say) while IdentifyTime counts down in seconds, or for
// the length of an effect TriggerEffect asks for. Matter thread.
#pragma once

#include <matter/im/cluster_server.h>

namespace chip {
namespace app {
namespace Clusters {
namespace Identify {

constexpr ClusterId Id = 0x0003;

enum class IdentifyTypeEnum : uint8_t {
    kNone = 0,
    kLightOutput = 1,
    kVisibleIndicator = 2,
    kAudibleBeep = 3,
    kDisplay = 4,
    kActuator = 5,
};
enum class EffectIdentifierEnum : uint8_t {
    kBlink = 0x00,
    kBreathe = 0x01,
    kOkay = 0x02,
    kChannelChange = 0x0B,
    kFinishEffect = 0xFE,
    kStopEffect = 0xFF,
};
enum class EffectVariantEnum : uint8_t { kDefault = 0x00 };

namespace Attributes {
namespace IdentifyTime { constexpr AttributeId Id = 0x0000; }
namespace IdentifyType { constexpr AttributeId Id = 0x0001; }
}  // namespace Attributes

namespace Commands {
namespace Identify { constexpr CommandId Id = 0x00; }
namespace TriggerEffect { constexpr CommandId Id = 0x40; }
}  // namespace Commands

}  // namespace Identify
}  // namespace Clusters
}  // namespace app
}  // namespace chip

// The application's hooks for one endpoint; it lives as long as the node (registered on
// construction).
struct Identify {
    using onIdentifyStartCb = void (*)(Identify*);
    using onIdentifyStopCb = void (*)(Identify*);
    using onEffectIdentifierCb = void (*)(Identify*);

    Identify(chip::EndpointId endpoint, onIdentifyStartCb onIdentifyStart, onIdentifyStopCb onIdentifyStop,
             chip::app::Clusters::Identify::IdentifyTypeEnum identifyType,
             onEffectIdentifierCb onEffectIdentifier = nullptr,
             chip::app::Clusters::Identify::EffectIdentifierEnum effectIdentifier =
                 chip::app::Clusters::Identify::EffectIdentifierEnum::kBlink,
             chip::app::Clusters::Identify::EffectVariantEnum effectVariant =
                 chip::app::Clusters::Identify::EffectVariantEnum::kDefault);
    ~Identify();
    Identify(const Identify&) = delete;
    Identify& operator=(const Identify&) = delete;

    chip::EndpointId mEndpoint;
    onIdentifyStartCb mOnIdentifyStart;
    onIdentifyStopCb mOnIdentifyStop;
    chip::app::Clusters::Identify::IdentifyTypeEnum mIdentifyType;
    onEffectIdentifierCb mOnEffectIdentifier;
    chip::app::Clusters::Identify::EffectIdentifierEnum mCurrentEffectIdentifier;
    chip::app::Clusters::Identify::EffectVariantEnum mEffectVariant;
    bool mActive = false;  // the start callback ran, the stop callback not yet
    Identify* mNext = nullptr;
};

namespace chip {

class IdentifyServer : public app::ClusterServer {
public:
    static IdentifyServer& Instance();
    // Whether the endpoint is identifying now (AddGroupIfIdentifying asks).
    bool IsIdentifying(EndpointId endpoint);
    void OnIdentifyTimeChanged(EndpointId endpoint);
    void InitEndpoint(EndpointId endpoint);

    void InvokeCommand(app::CommandHandler& handler, TLV::TLVReader& fields) override;
    uint64_t NextTimerDeadline() const override;
    void HandleTimers(uint64_t nowMs) override;

private:
    IdentifyServer() : ClusterServer(kInvalidEndpointId, app::Clusters::Identify::Id) {}
    void Start(Identify* identify);
    void Stop(Identify* identify);
    uint16_t ReadIdentifyTime(EndpointId endpoint);
    app::Status WriteIdentifyTime(EndpointId endpoint, uint16_t seconds);

    struct Effect {
        EndpointId endpoint = kInvalidEndpointId;
        uint64_t endMs = UINT64_MAX;
    };
    uint64_t m_nextTickMs = UINT64_MAX;  // the next second of IdentifyTime countdowns
    Effect m_effect;                     // one effect at a time (TriggerEffect without a callback)
};

}  // namespace chip

// Function table of the cluster.
void emberAfIdentifyClusterServerInitCallback(chip::EndpointId endpoint);
void MatterIdentifyClusterServerAttributeChangedCallback(const chip::app::ConcreteAttributePath& path);

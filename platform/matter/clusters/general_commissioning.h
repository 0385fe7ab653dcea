// The General Commissioning cluster (endpoint 0): ArmFailSafe, SetRegulatoryConfig and
// CommissioningComplete, with the Breadcrumb, BasicCommissioningInfo, RegulatoryConfig,
// LocationCapability and SupportsConcurrentConnection attributes. It arms and disarms the
// node's FailSafeContext; CommissioningComplete, on a CASE session of the fabric added under
// the fail-safe, commits that fabric, disarms and tells the application once.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <matter/clusters/fail_safe_context.h>
#include <matter/fabric/fabric_table.h>
#include <matter/im/cluster_server.h>
#include <matter/messaging/session_manager.h>

namespace chip {
namespace app {
namespace Clusters {
namespace GeneralCommissioning {

constexpr ClusterId Id = 0x0030;

namespace Attributes {
constexpr AttributeId Breadcrumb = 0x0000;
constexpr AttributeId BasicCommissioningInfo = 0x0001;
constexpr AttributeId RegulatoryConfig = 0x0002;
constexpr AttributeId LocationCapability = 0x0003;
constexpr AttributeId SupportsConcurrentConnection = 0x0004;
}  // namespace Attributes

namespace Commands {
constexpr CommandId ArmFailSafe = 0x00;
constexpr CommandId ArmFailSafeResponse = 0x01;
constexpr CommandId SetRegulatoryConfig = 0x02;
constexpr CommandId SetRegulatoryConfigResponse = 0x03;
constexpr CommandId CommissioningComplete = 0x04;
constexpr CommandId CommissioningCompleteResponse = 0x05;
}  // namespace Commands

enum class CommissioningErrorEnum : uint8_t {
    kOk = 0,
    kValueOutsideRange = 1,
    kInvalidAuthentication = 2,
    kNoFailSafe = 3,
    kBusyWithOtherAdmin = 4,
};

enum class RegulatoryLocationTypeEnum : uint8_t { kIndoor = 0, kOutdoor = 1, kIndoorOutdoor = 2 };

}  // namespace GeneralCommissioning

class GeneralCommissioningServer : public ClusterServer, public FailSafeContext::Delegate {
public:
    class Delegate {
    public:
        virtual ~Delegate() = default;
        // CommissioningComplete succeeded: what the fail-safe guarded is committed and it is
        // disarmed (once per arming).
        virtual void OnCommissioningComplete(FabricIndex fabricIndex) = 0;
        // Whether a commissioning window is open (an ArmFailSafe over CASE is then refused
        // as busy: a commissioner may be on its way).
        virtual bool IsCommissioningWindowOpen() { return false; }
    };

    GeneralCommissioningServer() : ClusterServer(0, GeneralCommissioning::Id) {}

    // All kept, none owned; delegate may be null. Registers with the fail-safe to reset the
    // breadcrumb on expiry.
    void Init(FailSafeContext* failSafe, FabricTable* fabrics, SessionManager* sessions, Delegate* delegate,
              GeneralCommissioning::RegulatoryLocationTypeEnum locationCapability =
                  GeneralCommissioning::RegulatoryLocationTypeEnum::kIndoor);
    void Shutdown();

    uint64_t GetBreadcrumb() const { return m_breadcrumb; }

    CHIP_ERROR Read(const ConcreteReadAttributePath& path, AttributeValueEncoder& encoder) override;
    CHIP_ERROR Write(const ConcreteDataAttributePath& path, AttributeValueDecoder& decoder) override;
    void InvokeCommand(CommandHandler& handler, TLV::TLVReader& fields) override;

    // FailSafeContext::Delegate
    void OnFailSafeExpired(const FailSafeContext::ExpiryInfo& info) override;

private:
    void HandleArmFailSafe(CommandHandler& handler, TLV::TLVReader& fields);
    void HandleSetRegulatoryConfig(CommandHandler& handler, TLV::TLVReader& fields);
    void HandleCommissioningComplete(CommandHandler& handler, TLV::TLVReader& fields);
    void SetBreadcrumb(uint64_t value);
    void Respond(CommandHandler& handler, CommandId response, GeneralCommissioning::CommissioningErrorEnum error,
                 const char* debugText);

    FailSafeContext* m_failSafe = nullptr;
    FabricTable* m_fabrics = nullptr;
    SessionManager* m_sessions = nullptr;
    Delegate* m_delegate = nullptr;
    uint64_t m_breadcrumb = 0;
    GeneralCommissioning::RegulatoryLocationTypeEnum m_regulatoryConfig =
        GeneralCommissioning::RegulatoryLocationTypeEnum::kIndoor;
    GeneralCommissioning::RegulatoryLocationTypeEnum m_locationCapability =
        GeneralCommissioning::RegulatoryLocationTypeEnum::kIndoor;
};

}  // namespace Clusters
}  // namespace app
}  // namespace chip

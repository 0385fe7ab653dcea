// The Administrator Commissioning cluster (endpoint 0): the commissioning window as the
// fabrics' administrators see it (WindowStatus, AdminFabricIndex, AdminVendorId), opening an
// enhanced window with a verifier they give (OpenCommissioningWindow, timed) and closing it
// (RevokeCommissioning). Matter thread.
#pragma once

#include <stdint.h>

#include <matter/im/cluster_server.h>

namespace chip {

class CommissioningWindowManager;
class FailSafeContext;

namespace app {
namespace Clusters {
namespace AdministratorCommissioning {
constexpr ClusterId Id = 0x003C;
namespace Attributes {
constexpr AttributeId WindowStatus = 0x0000;
constexpr AttributeId AdminFabricIndex = 0x0001;
constexpr AttributeId AdminVendorId = 0x0002;
}  // namespace Attributes
namespace Commands {
constexpr CommandId OpenCommissioningWindow = 0x00;
constexpr CommandId RevokeCommissioning = 0x02;
}  // namespace Commands
enum class CommissioningWindowStatusEnum : uint8_t { kWindowNotOpen = 0, kEnhancedWindowOpen = 1, kBasicWindowOpen = 2 };
// Cluster-specific status codes.
enum StatusCode : uint8_t { kBusy = 2, kPAKEParameterError = 3, kWindowNotOpen = 4 };
constexpr size_t kVerifierLength = 97;
constexpr size_t kMinSaltLength = 16, kMaxSaltLength = 32;
constexpr uint32_t kMinIterations = 1000, kMaxIterations = 100000;
}  // namespace AdministratorCommissioning

class AdministratorCommissioningServer : public ClusterServer {
public:
    AdministratorCommissioningServer() : ClusterServer(0, AdministratorCommissioning::Id) {}
    void Init(CommissioningWindowManager* window, FailSafeContext* failSafe, uint16_t (*vendorOfFabric)(FabricIndex));

    CHIP_ERROR Read(const ConcreteReadAttributePath& path, AttributeValueEncoder& encoder) override;
    void InvokeCommand(CommandHandler& handler, TLV::TLVReader& fields) override;

private:
    void OpenCommissioningWindow(CommandHandler& handler, TLV::TLVReader& fields);
    void RevokeCommissioning(CommandHandler& handler);

    CommissioningWindowManager* m_window = nullptr;
    FailSafeContext* m_failSafe = nullptr;
    uint16_t (*m_vendorOfFabric)(FabricIndex) = nullptr;
};

}  // namespace Clusters
}  // namespace app
}  // namespace chip

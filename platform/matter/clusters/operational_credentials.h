// The Operational Credentials cluster (endpoint 0): attestation (AttestationRequest,
// CertificateChainRequest), the operational key and certificates of a fabric (CSRRequest,
// AddTrustedRootCertificate, AddNOC, UpdateNOC), UpdateFabricLabel and RemoveFabric, and the
// attributes NOCs, Fabrics, SupportedFabrics, CommissionedFabrics, TrustedRootCertificates
// and CurrentFabricIndex. Changes to fabrics are made under the fail-safe and stay pending
// in the FabricTable until CommissioningComplete; on expiry this server reverts them.
// Sessions of a removed or reverted fabric end at the next HandleTimers, after the answer
// that removed it has gone out on one of them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <matter/access/access_control.h>
#include <matter/clusters/fail_safe_context.h>
#include <matter/core/matter_config.h>
#include <matter/credentials/attestation.h>
#include <matter/fabric/fabric_table.h>
#include <matter/im/cluster_server.h>
#include <matter/messaging/session_manager.h>

namespace chip {
namespace app {
namespace Clusters {
namespace OperationalCredentials {

constexpr ClusterId Id = 0x003E;

namespace Attributes {
constexpr AttributeId NOCs = 0x0000;
constexpr AttributeId Fabrics = 0x0001;
constexpr AttributeId SupportedFabrics = 0x0002;
constexpr AttributeId CommissionedFabrics = 0x0003;
constexpr AttributeId TrustedRootCertificates = 0x0004;
constexpr AttributeId CurrentFabricIndex = 0x0005;
}  // namespace Attributes

namespace Commands {
constexpr CommandId AttestationRequest = 0x00;
constexpr CommandId AttestationResponse = 0x01;
constexpr CommandId CertificateChainRequest = 0x02;
constexpr CommandId CertificateChainResponse = 0x03;
constexpr CommandId CSRRequest = 0x04;
constexpr CommandId CSRResponse = 0x05;
constexpr CommandId AddNOC = 0x06;
constexpr CommandId UpdateNOC = 0x07;
constexpr CommandId NOCResponse = 0x08;
constexpr CommandId UpdateFabricLabel = 0x09;
constexpr CommandId RemoveFabric = 0x0A;
constexpr CommandId AddTrustedRootCertificate = 0x0B;
}  // namespace Commands

enum class NodeOperationalCertStatusEnum : uint8_t {
    kOk = 0,
    kInvalidPublicKey = 1,
    kInvalidNodeOpId = 2,
    kInvalidNOC = 3,
    kMissingCsr = 4,
    kTableFull = 5,
    kInvalidAdminSubject = 6,
    kFabricConflict = 9,
    kLabelConflict = 10,
    kInvalidFabricIndex = 11,
};

enum class CertificateChainTypeEnum : uint8_t { kDACCertificate = 1, kPAICertificate = 2 };

// Fields of the structures in the NOCs and Fabrics lists.
constexpr uint8_t kFabricIndexTag = 0xFE;

}  // namespace OperationalCredentials

class OperationalCredentialsServer : public ClusterServer,
                                     public FabricTable::Delegate,
                                     public FailSafeContext::Delegate {
public:
    OperationalCredentialsServer() : ClusterServer(0, OperationalCredentials::Id) {}

    // All kept, none owned. dac null: the provider set with
    // Credentials::SetDeviceAttestationCredentialsProvider, looked up at each request.
    // Registers with the fabric table and the fail-safe.
    CHIP_ERROR Init(FabricTable* fabrics, Access::AccessControl* accessControl, FailSafeContext* failSafe,
                    SessionManager* sessions, Credentials::DeviceAttestationCredentialsProvider* dac = nullptr);
    void Shutdown();

    // Ends the sessions of fabrics removed or reverted since the last call.
    void HandleTimers();
    uint64_t NextTimerDeadline() const;

    CHIP_ERROR Read(const ConcreteReadAttributePath& path, AttributeValueEncoder& encoder) override;
    void InvokeCommand(CommandHandler& handler, TLV::TLVReader& fields) override;

    // FabricTable::Delegate
    void OnFabricRemoved(const FabricTable& table, FabricIndex index) override;
    void OnFabricCommitted(const FabricTable& table, FabricIndex index) override;
    void OnFabricUpdated(const FabricTable& table, FabricIndex index) override;
    void OnFabricCountChanged(const FabricTable& table, uint8_t count) override;
    // FailSafeContext::Delegate
    void OnFailSafeExpired(const FailSafeContext::ExpiryInfo& info) override;

private:
    static constexpr size_t kMaxCertLength = Credentials::kMaxCHIPCertLength;

    void HandleAttestationRequest(CommandHandler& handler, TLV::TLVReader& fields);
    void HandleCertificateChainRequest(CommandHandler& handler, TLV::TLVReader& fields);
    void HandleCSRRequest(CommandHandler& handler, TLV::TLVReader& fields);
    void HandleAddTrustedRootCertificate(CommandHandler& handler, TLV::TLVReader& fields);
    void HandleAddNOC(CommandHandler& handler, TLV::TLVReader& fields);
    void HandleUpdateNOC(CommandHandler& handler, TLV::TLVReader& fields);
    void HandleUpdateFabricLabel(CommandHandler& handler, TLV::TLVReader& fields);
    void HandleRemoveFabric(CommandHandler& handler, TLV::TLVReader& fields);

    Credentials::DeviceAttestationCredentialsProvider* Provider() const;
    bool ArmedFor(const CommandHandler& handler) const;
    // Signs elements || the session's attestation challenge and sends them as `response`.
    void RespondSigned(CommandHandler& handler, CommandId response, const uint8_t* elements, size_t length);
    void RespondNOC(CommandHandler& handler, OperationalCredentials::NodeOperationalCertStatusEnum status,
                    FabricIndex index);
    void MarkFabricsDirty();
    void EvictSessionsLater(FabricIndex index);

    FabricTable* m_fabrics = nullptr;
    Access::AccessControl* m_accessControl = nullptr;
    FailSafeContext* m_failSafe = nullptr;
    SessionManager* m_sessions = nullptr;
    Credentials::DeviceAttestationCredentialsProvider* m_dac = nullptr;
    // Fabrics whose sessions end at the next HandleTimers (0: free).
    FabricIndex m_evict[Config::kMaxFabrics + 1] = {};
    // Room for one answer: attestation or NOCSR elements, a certificate, a declaration.
    uint8_t m_elements[Credentials::kMaxResponseLength] = {};
    uint8_t m_scratch[Credentials::kMaxDERCertificateLength] = {};
};

}  // namespace Clusters
}  // namespace app
}  // namespace chip

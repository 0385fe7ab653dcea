// The General Diagnostics cluster: NetworkInterfaces, RebootCount and UpTime from the
// diagnostic data provider; TestEventTrigger (no test triggers here: refused) and
// TimeSnapshot. Matter thread.
#pragma once

#include <matter/core/diagnostic_data_provider.h>
#include <matter/im/cluster_server.h>

namespace chip {

class GeneralDiagnosticsServer : public app::ClusterServer {
public:
    static constexpr ClusterId kClusterId = 0x0033;
    static GeneralDiagnosticsServer& Instance();

    CHIP_ERROR Read(const app::ConcreteReadAttributePath& path, app::AttributeValueEncoder& encoder) override;
    void InvokeCommand(app::CommandHandler& handler, TLV::TLVReader& fields) override;

private:
    GeneralDiagnosticsServer() : ClusterServer(0, kClusterId) {}
};

}  // namespace chip

void MatterGeneralDiagnosticsPluginServerInitCallback();

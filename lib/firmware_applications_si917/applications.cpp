// Services, start-up hooks and built-in commands, in start order.
#include <firmware_applications_si917/applications.h>

#include <services/ble/service/ble.h>
#include <services/cli_commands_common/cli_commands_common.h>
#include <services/cli_intercom/cli_intercom.h>
#include <services/cli_si917/cli_si917.h>
#include <services/device_info/device_info.h>
#include <services/device_info/device_info_command.h>
#include <services/input/input.h>
#include <services/intercom/intercom.h>
#include <services/matter/matter.h>
#include <services/network/netstat.h>
#include <services/network/network.h>
#include <services/nvm/nvm.h>
#include <services/sl_info/sl_info.h>
#include <services/startup_dfu_hook/startup_dfu_hook.h>
#include <services/status_lights/status_lights.h>
#include <services/supervisor/supervisor.h>
#include <services/tls_crypto/tls_crypto.h>
#include <services/wifi/wifi.h>
#include <system/crypto/crypto_command_entry.h>
#include <system/crypto_backup/crypto_backup.h>

// Each row gives the thread entry, thread name, app id and stack size in bytes. run_all_services
// starts them in row order without waiting, so a row's position sets only when it is started.
const OrvikInternalApplication ORVIK_SERVICES[] = {
    {cli_intercom_srv, "CliIntercomSrv", "cli_intercom", 2048},
    {intercom_srv, "IntercomSrv", "intercom", 2048},
    {input_srv, "InputSrv", "input", 1024},
    {tls_crypto_srv, "TlsCryptoSrv", "tls_crypto", 1024},
    {supervisor_srv, "Supervisor", "supervisor", 2048},
    {wifi_srv, "WifiSrv", "wifi", 4096},
    {status_lights_srv, "StatusLightsSrv", "status_lights", 1024},
    {ble_srv, "BleSrv", "ble", 4096},
    {matter_srv, "MatterSrv", "matter", 8192},
};
// Worked out from the array size, so adding or removing a row needs no other change.
const size_t ORVIK_SERVICES_COUNT = sizeof(ORVIK_SERVICES) / sizeof(ORVIK_SERVICES[0]);

// Each hook runs on its own thread with the given stack size. Hooks are started only after every
// service has been started.
const OrvikInternalOnStartHook ORVIK_ON_SYSTEM_START[] = {
    {startup_dfu_hook_on_system_start, 1024},
    {device_info_on_system_start, 1024},
    {cli_on_system_start, 512},
    {network_on_system_start, 512},
    {crypto_backup_server_init, 1024},
    {nvm_on_system_start, 2560},
    {sl_info_on_system_start, 1024},
};
const size_t ORVIK_ON_SYSTEM_START_COUNT =
    sizeof(ORVIK_ON_SYSTEM_START) / sizeof(ORVIK_ON_SYSTEM_START[0]);

// Each row gives the callback, name, stack size and flags of one built-in command; every row uses
// CliCommandFlagDefault.
const OrvikInternalCommandApplication ORVIK_CLI_COMMANDS[] = {
    {cli_command_top, "top", 2048, CliCommandFlagDefault},
    {crypto_command, "crypto", 4096, CliCommandFlagDefault},
    {netstat_cli_command_entry, "netstat", 2048, CliCommandFlagDefault},
    {cli_command_uptime, "uptime", 2048, CliCommandFlagDefault},
    {cli_command_echo, "echo", 2048, CliCommandFlagDefault},
    {cli_command_free_blocks, "free_blocks", 2048, CliCommandFlagDefault},
    {cli_command_device_info, "device_info", 2048, CliCommandFlagDefault},
    {cli_command_log, "log", 2048, CliCommandFlagDefault},
    {cli_command_free, "free", 2048, CliCommandFlagDefault},
};
const size_t ORVIK_CLI_COMMANDS_COUNT = sizeof(ORVIK_CLI_COMMANDS) / sizeof(ORVIK_CLI_COMMANDS[0]);

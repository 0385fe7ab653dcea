// Shell sessions for the host over the Intercom channel Cli: the host spawns a shell, both
// sides exchange terminal bytes, either side disconnects. One shell at a time.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_CLI_INTERCOM "cli_intercom"

// Every frame on the channel carries one message: a header byte (type in bits 7-6, payload
// length in bits 5-0) and, for Data only, that many terminal bytes.
typedef enum {
    CliIntercomMessageTypeSpawn = 0,
    CliIntercomMessageTypeDisconnect = 1,
    CliIntercomMessageTypeData = 2,
} CliIntercomMessageType;

#define CLI_INTERCOM_PAYLOAD_SIZE_MAX 63u

// Service entry (thread "CliIntercomSrv"); never returns.
int32_t cli_intercom_srv(void* context);

// Header of a message this side sends: Disconnect or Data, length at most 63.
uint8_t cli_intercom_construct_status(CliIntercomMessageType type, uint8_t length);
// False for a header that no valid message has (Spawn or Disconnect with a length, type 3).
bool cli_intercom_parse_status(uint8_t byte, CliIntercomMessageType* type, uint8_t* length);

#ifdef __cplusplus
}
#endif

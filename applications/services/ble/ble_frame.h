// Frames of the Ble channel (Intercom channel 5): the 14-byte header and the service
// payload of characteristic entries, and the checks every frame from the host passes
// before anything acts on it. Little-endian, no padding. Any thread.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BLE_FRAME_HEADER_SIZE 14
#define BLE_FRAME_MAX_SIZE 1004  // a whole frame, header and data
#define BLE_SERVICE_COUNT 6

typedef enum {
    BleIntercomFrameSourceUnknown = 0,
    BleIntercomFrameSourceSystem = 1,
    BleIntercomFrameSourceService = 2,
} BleIntercomFrameSource;

typedef enum {
    BleIntercomFrameTypeUnknown = 0,
    BleIntercomFrameTypeRequest = 1,
    BleIntercomFrameTypeResponse = 2,
} BleIntercomFrameType;

typedef enum {
    BleCommandUnknown = 0,
    BleCommandInit = 1,
    BleCommandDeinit = 2,
    BleCommandEnable = 3,
    BleCommandDisable = 4,
    BleCommandGetStatus = 5,
    BleCommandSetStatus = 6,
    BleCommandForgetPairing = 7,
    BleCommandCount = 8,
} BleSystemCommand;

typedef enum {
    BleServiceCommandUnknown = 0,
    BleServiceCommandInit = 1,
    BleServiceCommandDeinit = 2,
    BleServiceCommandRun = 3,
    BleServiceCommandUpdate = 4,
    BleServiceCommandCount = 5,
} BleServiceCommandEnum;

typedef struct {
    uint8_t result;
    uint8_t command;
    uint16_t service_index;
    uint32_t num;
    uint8_t source;
    uint8_t frame_type;
    uint32_t data_size;
} BleIntercomFrameHeader;

typedef enum {
    BleFrameOk = 0,
    BleFrameTooShort,      // less than a header
    BleFrameTooLong,       // over 1004 bytes
    BleFrameSizeMismatch,  // data_size is not what follows the header
    BleFrameBadSource,
    BleFrameBadType,
    BleFrameBadServiceIndex,
    BleFrameBadCommand,
} BleFrameCheck;

// Reads and checks a frame from the host; the header in *header when Ok.
BleFrameCheck ble_frame_check(const uint8_t* frame, size_t size, BleIntercomFrameHeader* header);
const char* ble_frame_check_text(BleFrameCheck check);
void ble_frame_write_header(const BleIntercomFrameHeader* header, uint8_t out[BLE_FRAME_HEADER_SIZE]);

// Checks a service payload (char_count 4, then entries of index 2, data_size 2,
// frame_type 1, seq_num 4, value) as a whole before any entry is applied: every entry lies
// within the payload, names one of the service's char_count characteristics and is a
// Request with a value or an empty Response; nothing follows the last entry but zeroes.
bool ble_service_data_check(const uint8_t* data, size_t size, uint16_t char_count);

#ifdef __cplusplus
}
#endif

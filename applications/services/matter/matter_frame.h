// Frames of the Matter channel: always 538 bytes each way, zero-filled beyond the fields of
// their type, little-endian.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Two header bytes (type and padding) plus the 536-byte payload union; the static_asserts below
// hold this size.
#define MATTER_FRAME_SIZE 538u
#define MATTER_FRAME_PAYLOAD_SIZE 536u
#define MATTER_HW_VERSION_STR_SIZE 20u
// An Initialization payload is 1 + 20 + 1 + 512 + 2 = 536 bytes, so it fills the payload exactly
// and puts cd.length at frame offset 536.
#define MATTER_CD_SIZE 512u
#define MATTER_QR_CODE_SIZE 256u
// 21 digits, 5 hyphens and a terminator.
#define MATTER_MANUAL_CODE_SIZE 27u

// The host sends Initialization, SwitchState, SwitchStartupMode, Reset and Commission; the service
// sends BackendReady, PairingCodes, CommissionStatus and FabricCountUpdate. Max is a count, not a
// frame type.
typedef enum {
    MatterIntercomFrameTypeInitialization = 0,
    MatterIntercomFrameTypeBackendReady = 1,
    MatterIntercomFrameTypeSwitchState = 2,
    MatterIntercomFrameTypeSwitchStartupMode = 3,
    MatterIntercomFrameTypeReset = 4,
    MatterIntercomFrameTypeCommission = 5,
    MatterIntercomFrameTypePairingCodes = 6,
    MatterIntercomFrameTypeCommissionStatus = 7,
    MatterIntercomFrameTypeFabricCountUpdate = 8,
    MatterIntercomFrameTypeMax = 9,
} MatterIntercomFrameType;

// The service handles any value other than On as Off.
typedef enum {
    MatterSwitchStateUnknown = 0,
    MatterSwitchStateOff = 1,
    MatterSwitchStateOn = 2,
    MatterSwitchStateMax = 3,
} MatterSwitchState;

// Off, On and Toggle are written as the StartUpOnOff values 0 to 2; Last and anything above become
// null.
typedef enum {
    MatterSwitchStartupModeOff = 0,
    MatterSwitchStartupModeOn = 1,
    MatterSwitchStartupModeToggle = 2,
    MatterSwitchStartupModeLast = 3,
    MatterSwitchStartupModeMAX = 4,
} MatterSwitchStartupMode;

typedef enum {
    MatterCommissioningStatusNeverStarted = 0,
    MatterCommissioningStatusStarted = 1,
    MatterCommissioningStatusComplete = 2,
    MatterCommissioningStatusFailed = 3,
    MatterCommissioningStatusMAX = 4,
} MatterCommissioningStatus;

typedef struct __attribute__((packed)) {
    uint8_t hardware_version_num;
    char hardware_version_str[MATTER_HW_VERSION_STR_SIZE];
    uint8_t padding;
    struct __attribute__((packed)) {
        uint8_t data[MATTER_CD_SIZE];
        // Little-endian; a value above 512 makes the service refuse the whole frame.
        uint16_t length;
    } cd;
} MatterIntercomInitializationFrame;

typedef struct __attribute__((packed)) {
    uint8_t state;  // MatterSwitchState
} MatterIntercomSwitchStateFrame;

typedef struct __attribute__((packed)) {
    uint8_t mode;  // MatterSwitchStartupMode
} MatterIntercomStartupModeFrame;

// 1 + 256 + 27 = 284 bytes; success is 1 only when the window opened and both codes were fetched,
// while the codes are filled in either way.
typedef struct __attribute__((packed)) {
    uint8_t success;
    char qr_code[MATTER_QR_CODE_SIZE];
    char manual_code[MATTER_MANUAL_CODE_SIZE];
} MatterIntercomPairingCodesFrame;

typedef struct __attribute__((packed)) {
    uint8_t status;  // MatterCommissioningStatus
} MatterIntercomCommissionStatusFrame;

typedef struct __attribute__((packed)) {
    uint8_t fabric_count;
} MatterIntercomFabricCountUpdateFrame;

// Packed, so the union starts at offset 2 with no hidden padding, as the offsets checked below
// require.
typedef struct __attribute__((packed)) {
    uint8_t type;  // MatterIntercomFrameType
    uint8_t padding;
    union __attribute__((packed)) {
        // Fixes the union at 536 bytes whatever the size of the largest member.
        uint8_t raw[MATTER_FRAME_PAYLOAD_SIZE];
        MatterIntercomInitializationFrame initialization;
        MatterIntercomSwitchStateFrame switch_state;
        MatterIntercomStartupModeFrame startup_mode;
        MatterIntercomPairingCodesFrame pairing_codes;
        MatterIntercomCommissionStatusFrame commission_status;
        MatterIntercomFabricCountUpdateFrame fabric_count_update;
    };
} MatterIntercomFrame;

#ifdef __cplusplus
static_assert(sizeof(MatterIntercomFrame) == MATTER_FRAME_SIZE, "a Matter frame is 538 bytes");
static_assert(offsetof(MatterIntercomFrame, initialization.cd.length) == 536, "cd.length at 536");
static_assert(offsetof(MatterIntercomFrame, pairing_codes.manual_code) == 259, "manual_code at 259");
}
#endif

// Messages of the WifiControl channel, host and coprocessor alike: the 100-byte request and
// the 1016-byte response or link report, packed little-endian. varo-link uses them too.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The value travels as one byte, in WifiBackendInfo.state and in the service's own state field.
// The host reads the same header, so renumbering these breaks it.
typedef enum {
    WifiBackendStateDisconnected = 0,
    WifiBackendStateConnected = 1,
    WifiBackendStateReconnecting = 2,
} WifiBackendState;

// Sent in the status byte of WifiResponse. The host decodes these same numbers, so the order is
// part of the wire format.
typedef enum {
    WifiStatusOk = 0,
    WifiStatusError = 1,
    WifiStatusTimeout = 2,
    WifiStatusAlreadyConnected = 3,
    WifiStatusAlreadyDisconnected = 4,
    WifiStatusScanNotPossible = 5,
    WifiStatusAccessPointNotFound = 6,
    WifiStatusAuthenticationFailed = 7,
    WifiStatusConfigurationFailed = 8,
} WifiStatus;

// The value is the first byte of both WifiRequest and WifiResponse, so a response can be matched
// to the request it answers.
typedef enum {
    WifiRequestTypeInit = 0,
    WifiRequestTypeScan = 1,
    WifiRequestTypeConnect = 2,
    WifiRequestTypeDisconnect = 3,
    WifiRequestTypeBackendInfo = 4,
    WifiRequestTypeForget = 5,
    WifiRequestTypeDeinit = 6,
} WifiRequestType;

typedef enum {
    WifiSecurityModeOpen = 0,
    WifiSecurityModeWpa = 1,
    WifiSecurityModeWpa2 = 2,
    WifiSecurityModeWep = 3,
    WifiSecurityModeWpaWpa2Mixed = 4,
    WifiSecurityModeWpa3 = 5,
    WifiSecurityModeWpa3Transition = 6,
    WifiSecurityModeUnsupported = 7,
} WifiSecurityMode;

// A 34-byte field holds an SSID of at most 32 bytes.
#define WIFI_SSID_FIELD_SIZE 34u
#define WIFI_SSID_MAX_LENGTH 32u
#define WIFI_PASSPHRASE_FIELD_SIZE 64u
// 28 entries of 36 bytes take 1008 bytes. With the count byte that is 1009, inside the 1012-byte
// response body. A 29th entry (1044 bytes) would not fit.
#define WIFI_SCAN_RESULTS_MAX 28u
// 1 type byte plus 34 + 64 + 1 bytes of credentials gives 100.
#define WIFI_REQUEST_SIZE 100u
// 4 header bytes (type, status, two padding) plus the 1012-byte body gives 1016.
#define WIFI_RESPONSE_SIZE 1016u

#pragma pack(push, 1)
typedef struct {
    char ssid[WIFI_SSID_FIELD_SIZE];
    char passphrase[WIFI_PASSPHRASE_FIELD_SIZE];
    uint8_t security_mode;  // WifiSecurityMode
} WifiCredentials;

typedef struct {
    WifiCredentials credentials;
} WifiConnectRequest;

typedef struct {
    uint8_t type;  // WifiRequestType
    union {
        WifiConnectRequest connect_request;
    };
} WifiRequest;

typedef struct {
    char ssid[WIFI_SSID_FIELD_SIZE];
    uint8_t security_mode;  // WifiSecurityMode
    uint8_t rssi;           // the NWP's scan value: magnitude in dBm
} WifiScanResult;

typedef struct {
    WifiScanResult results[WIFI_SCAN_RESULTS_MAX];
    uint8_t count;
} WifiScanResults;

// Packed: state (1), bssid (6) and padding (1) put rssi at offset 8 and channel at 12 here, which
// is 12 and 16 inside WifiResponse.
typedef struct {
    uint8_t state;  // WifiBackendState
    uint8_t bssid[6];
    uint8_t padding;
    int32_t rssi;
    uint16_t channel;
} WifiBackendInfo;

typedef struct {
    uint8_t type;    // WifiRequestType, 4 for a link report
    uint8_t status;  // WifiStatus
    uint8_t padding[2];
    union {
        uint8_t hw_address[6];
        WifiScanResults scan_results;
        WifiBackendInfo backend_info;
        uint8_t body[1012];
    };
} WifiResponse;
#pragma pack(pop)

#ifdef __cplusplus
// These layout checks run only in C++ builds; a C compiler skips this block.
static_assert(sizeof(WifiRequest) == WIFI_REQUEST_SIZE, "request is 100 bytes");
static_assert(sizeof(WifiResponse) == WIFI_RESPONSE_SIZE, "response is 1016 bytes");
static_assert(sizeof(WifiScanResult) == 36, "scan entry is 36 bytes");
static_assert(offsetof(WifiResponse, scan_results) + offsetof(WifiScanResults, count) == 1012, "count at 1012");
static_assert(offsetof(WifiResponse, backend_info) + offsetof(WifiBackendInfo, rssi) == 12, "rssi at 12");
static_assert(offsetof(WifiResponse, backend_info) + offsetof(WifiBackendInfo, channel) == 16, "channel at 16");
}
#endif

// Intercom frames: the fixed 1024-byte unit on the link to the host, its CRC-16 check and the
// channel numbers. Shared by the firmware and the host's link library, so everything here but
// the dump is free of allocation and of the runtime; callable from any thread.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define INTERCOM_FRAME_SIZE 1024u
#define INTERCOM_FRAME_HEADER_SIZE 3u
#define INTERCOM_FRAME_DATA_SIZE_MAX 1019u
#define INTERCOM_FRAME_CHECK_OFFSET 1022u

typedef enum {
    IntercomChannelIdInput = 0,
    IntercomChannelIdWifiControl = 1,
    IntercomChannelIdWifiData = 2,
    IntercomChannelIdStatusLights = 3,
    IntercomChannelIdCli = 4,
    IntercomChannelIdBle = 5,
    IntercomChannelIdCryptoBackup = 6,
    IntercomChannelIdTlsCrypto = 7,
    IntercomChannelIdMatter = 8,
    IntercomChannelIdSlInfo = 9,
    IntercomChannelIdDebug = 10,
    IntercomChannelIdMax = 11,  // meta frames
} IntercomChannelId;

// Payload of a frame on channel IntercomChannelIdMax: exactly these 2 bytes.
typedef enum {
    IntercomMetaFrameTypeChannelReady = 0,
    IntercomMetaFrameTypeHeartbeat = 1,
} IntercomMetaFrameType;

#define INTERCOM_META_FRAME_SIZE 2u

typedef struct __attribute__((packed)) {
    uint8_t type;  // IntercomMetaFrameType
    struct __attribute__((packed)) {
        uint8_t channel_id;  // ChannelReady: the channel opened; Heartbeat: 0
    } channel_ready;
} IntercomMetaFrame;

// The wire image. data_size and check are little-endian on the wire whatever the processor;
// read and write them through the functions below, never through the fields.
typedef struct __attribute__((packed)) {
    uint8_t channel_id;
    uint16_t data_size;
    uint8_t data[INTERCOM_FRAME_DATA_SIZE_MAX];
    uint16_t check;
} IntercomFrame;

#ifdef __cplusplus
static_assert(sizeof(IntercomFrame) == INTERCOM_FRAME_SIZE, "a frame is 1024 bytes on the wire");
static_assert(sizeof(IntercomMetaFrame) == INTERCOM_META_FRAME_SIZE, "meta payload is 2 bytes");
#endif

// CRC-16, polynomial 0x0007, initial 0, not reflected, no final XOR.
uint16_t intercom_crc16(const uint8_t* data, size_t size);

// Frames min(size, 1019) bytes of data (which may be null when size is 0) for channel_id and
// returns that count. The unused tail of frame->data is left as it was.
size_t intercom_build_frame(IntercomFrame* frame, uint8_t channel_id, const uint8_t* data,
                            size_t size);
// The CRC over channel, size and the first data_size payload bytes (data_size at most 1019).
uint16_t intercom_frame_get_checksum(const IntercomFrame* frame);
// data_size below 1020 and the stored check equal to the computed one. Channels are not judged.
bool intercom_frame_is_valid(const IntercomFrame* frame);
uint16_t intercom_frame_get_data_size(const IntercomFrame* frame);
uint16_t intercom_frame_get_check(const IntercomFrame* frame);

// What the receive path makes of a received frame. Only the first three may be acted on;
// the others break the link's rules.
typedef enum {
    IntercomFrameKindChannel = 0,         // payload for channel 0 to 10
    IntercomFrameKindChannelReady = 1,    // meta: the other side opened channel data[1]
    IntercomFrameKindHeartbeat = 2,       // meta
    IntercomFrameKindCorrupt = 3,         // data_size above 1019, or a wrong check
    IntercomFrameKindUnknownChannel = 4,  // channel above 11
    IntercomFrameKindMetaBadSize = 5,     // meta payload other than 2 bytes
    IntercomFrameKindMetaBadType = 6,     // meta type other than ChannelReady and Heartbeat
    IntercomFrameKindMetaBadChannel = 7,  // ChannelReady for a channel above 10
} IntercomFrameKind;

// Judges the whole frame (check, channel, meta content); reads nothing past data_size.
IntercomFrameKind intercom_frame_classify(const IntercomFrame* frame);

// Writes the frame to the log output in raw form: header, all 1019 data bytes, the check.
// Threads only (it builds the text on the heap).
void intercom_dump_frame(const IntercomFrame* frame);

#ifdef __cplusplus
}
#endif

// Ethernet frames on the WifiData channel. Host to coprocessor: one Intercom frame is one
// Ethernet frame (at most 1019 bytes), never joined with the next, so a frame the host cut
// or lost cannot spoil the frames after it. Coprocessor to host: a frame longer than one
// Intercom payload comes in consecutive Intercom frames and is rebuilt from the length its
// IPv4 or IPv6 header gives. Header-only: the host's varo-link uses it too.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#define WIFI_FRAME_HEADER_SIZE 14u
#define WIFI_FRAME_MAX_SIZE 1514u
#define WIFI_FRAME_MIN_SIZE 60u
#define WIFI_FRAME_PIECE_SIZE 1019u
// The largest IP packet of a frame the host sends: its interface's MTU.
#define WIFI_FRAME_HOST_MTU (WIFI_FRAME_PIECE_SIZE - WIFI_FRAME_HEADER_SIZE)

// The whole frame's length as its IP header tells, or 0 when the frame carries no IP header
// that tells it (then the piece is the frame).
static inline size_t wifi_frame_expected_length(const uint8_t* frame, size_t size) {
    if (size < WIFI_FRAME_HEADER_SIZE + 8) return 0;
    const uint16_t ether_type = (uint16_t)((frame[12] << 8) | frame[13]);
    if (ether_type == 0x0800) {
        return WIFI_FRAME_HEADER_SIZE + (size_t)((frame[16] << 8) | frame[17]);
    }
    if (ether_type == 0x86DD) {
        return WIFI_FRAME_HEADER_SIZE + 40u + (size_t)((frame[18] << 8) | frame[19]);
    }
    return 0;
}

// True when a piece of exactly one Intercom payload starts a frame that continues in the
// next piece(s).
static inline bool wifi_frame_continues(const uint8_t* piece, size_t size) {
    if (size != WIFI_FRAME_PIECE_SIZE) return false;
    const size_t expected = wifi_frame_expected_length(piece, size);
    return expected > WIFI_FRAME_PIECE_SIZE && expected <= WIFI_FRAME_MAX_SIZE;
}

// Why a frame from the host cannot go to the air, or NULL when it can: too short, more
// than one Intercom frame, or cut (its IP header gives more bytes than it has).
static inline const char* wifi_frame_host_fault(const uint8_t* frame, size_t size) {
    if (size < WIFI_FRAME_HEADER_SIZE) return "shorter than an Ethernet header";
    if (size > WIFI_FRAME_PIECE_SIZE) return "longer than one Intercom frame";
    if (wifi_frame_expected_length(frame, size) > size) return "IP header gives more bytes than the frame has";
    return NULL;
}

// The host's end: frames from the coprocessor rebuilt from their pieces.
typedef struct {
    uint8_t data[WIFI_FRAME_MAX_SIZE];
    size_t size;
    size_t expected;  // 0: no frame under way
} WifiFrameAssembly;

// Takes one Intercom payload. Returns the length of a whole frame (at *frame: the piece
// itself or the assembly's buffer), or 0 while the frame continues. A frame under way
// ends unless this piece completes it exactly: it was cut (counted in *cut), and the piece
// is taken as the start of a new frame, so a cut frame never swallows the next.
static inline size_t wifi_frame_assembly_add(WifiFrameAssembly* assembly, const uint8_t* piece, size_t size,
                                             const uint8_t** frame, size_t* cut) {
    if (assembly->expected != 0) {
        const size_t rest = assembly->expected - assembly->size;
        assembly->expected = 0;
        if (size == rest) {
            memcpy(assembly->data + assembly->size, piece, size);
            assembly->size += size;
            *frame = assembly->data;
            return assembly->size;
        }
        ++*cut;
    }
    if (size == 0) return 0;
    if (wifi_frame_continues(piece, size)) {
        memcpy(assembly->data, piece, size);
        assembly->size = size;
        assembly->expected = wifi_frame_expected_length(piece, size);
        return 0;
    }
    *frame = piece;
    return size;
}

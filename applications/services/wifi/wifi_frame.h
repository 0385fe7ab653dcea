// Ethernet frames on the WifiData channel. A frame longer than one Intercom payload (1019
// bytes) travels in consecutive Intercom frames; the receiver rebuilds it from the length its
// IPv4 or IPv6 header gives. Header-only: the host's varo-link uses it too.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define WIFI_FRAME_HEADER_SIZE 14u
#define WIFI_FRAME_MAX_SIZE 1514u
#define WIFI_FRAME_MIN_SIZE 60u
#define WIFI_FRAME_PIECE_SIZE 1019u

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

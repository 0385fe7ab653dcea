// The wire between the simulated chip's USART0 and the host: bytes with line timing in
// both directions and the two flow-control lines, plus fault injection for tests.
// Everything here runs on the simulated processor's timeline (events, or firmware code);
// other host threads reach it through sim_post_external().
#pragma once

#include <stddef.h>
#include <stdint.h>

// The host's end of the wire. Callbacks run as simulated hardware events.
class SimWireFarEnd {
   public:
    virtual ~SimWireFarEnd() = default;
    // A byte from the coprocessor has fully arrived at the far end.
    virtual void on_byte(uint8_t byte) = 0;
    // Bytes from the coprocessor sent back to back, the last of which has just fully arrived
    // (never more than quiet_bytes() asked for). By default one by one.
    virtual void on_bytes(const uint8_t* data, size_t size) {
        for (size_t i = 0; i < size; ++i) on_byte(data[i]);
    }
    // How many of the next bytes the far end takes in without acting on any but the last, so
    // that the wire may hand them over together when the last one arrives. 1: byte by byte.
    virtual size_t quiet_bytes() { return 1; }
    // The coprocessor's RTS changed: asserted means it is ready to receive.
    virtual void on_rts(bool asserted) = 0;
};

// Watches every byte that crosses the wire (captures), as it arrives: the coprocessor's at
// the far end, the far end's at USART0 (after fault injection, so what each side really got).
// Several bytes that arrive together come in one call. Runs as simulated hardware events.
class SimWireTap {
   public:
    virtual ~SimWireTap() = default;
    virtual void on_to_far_end(const uint8_t* data, size_t size) = 0;
    virtual void on_to_coprocessor(const uint8_t* data, size_t size) = 0;
};
// One tap at a time; null removes it.
void sim_wire_set_tap(SimWireTap* tap);

// One far end at a time; null detaches (bytes from the coprocessor are then dropped).
void sim_wire_attach(SimWireFarEnd* far_end);
// Hands the far end every byte that has arrived by now. Its own actions (sending, its RTS)
// do this first; a far end that acts on time alone (a poll) calls it before looking.
void sim_wire_settle(void);

// Far end to coprocessor. Bytes are queued and clocked onto the line one after another
// (10 bit times each at the UART's configured baud); they are held while the
// coprocessor's RTS is de-asserted, so a flow-controlled sender loses nothing.
void sim_wire_send(const uint8_t* data, size_t size);
// The far end's RTS, seen by the coprocessor as CTS: asserted lets the coprocessor send.
void sim_wire_set_far_rts(bool asserted);
bool sim_wire_far_rts(void);
bool sim_wire_coprocessor_rts(void);
size_t sim_wire_pending_to_coprocessor(void);

// Fault injection.
// XOR one byte travelling to the far end with xor_mask (0 is the next byte).
void sim_wire_corrupt_to_far_end(size_t after_bytes, uint8_t xor_mask);
// Drop `count` bytes travelling to the coprocessor, starting `after_bytes` from now.
void sim_wire_drop_to_coprocessor(size_t after_bytes, size_t count);
// XOR one byte travelling to the coprocessor with xor_mask (0 is the next byte to start).
void sim_wire_corrupt_to_coprocessor(size_t after_bytes, uint8_t xor_mask);

// Bytes that have completed the line in each direction since power-on (dropped ones too).
uint64_t sim_wire_bytes_to_far_end(void);
uint64_t sim_wire_bytes_to_coprocessor(void);

// Message counters: ours (one per secure session, one for all unsecured messages) and the
// peer's, with the window of 32 counters behind the largest seen that detects duplicates.
#pragma once

#include <stdint.h>

#include <matter/core/chip_error.h>

namespace chip {

class MessageCounter {
public:
    // Starts at a random value in [1, 2^28].
    CHIP_ERROR Init();
    uint32_t Value() const { return m_value; }
    // The counter for the next message; fails once a session's counter would wrap.
    CHIP_ERROR AdvanceAndConsume(uint32_t& out);

private:
    uint32_t m_value = 1;
};

class PeerMessageCounter {
public:
    static constexpr uint32_t kWindowSize = 32;

    // Secure unicast sessions: counters only grow. The first message seen sets the window.
    CHIP_ERROR VerifyEncryptedUnicast(uint32_t counter) const;
    // Unsecured messages: a counter far behind the window is a peer that started over and is
    // taken as new (it resets the window); one inside the window is checked against it.
    CHIP_ERROR VerifyUnencrypted(uint32_t counter) const;
    // Records an accepted counter (after authentication, for secure sessions).
    void Commit(uint32_t counter);
    void Reset() { m_synced = false; }

private:
    // Position of counter relative to the largest seen: > 0 ahead, <= 0 behind (mod 2^32).
    int64_t Offset(uint32_t counter) const;

    bool m_synced = false;
    uint32_t m_max = 0;
    uint32_t m_bitmap = 0;  // bit i: m_max - 1 - i was seen
};

}  // namespace chip

/*
 * Our outgoing counter starts at a random point and counts up once per message, while the peer's
 * counter keeps the largest value seen plus a 32-bit bitmap of the counters just below it. Callers
 * check a received counter with one of the two Verify methods and then call Commit only for
 * messages they accept, so the window moves only on accepted input.
 */
#include "matter/messaging/message_counter.h"

#include <matter/crypto/crypto.h>

namespace chip {

CHIP_ERROR MessageCounter::Init() {
    uint32_t r = 0;
    ReturnErrorOnFailure(Crypto::DRBG_get_bytes(reinterpret_cast<uint8_t*>(&r), sizeof r));
    // Masking keeps 28 bits, 0 to 2^28 - 1, and the + 1 shifts that to 1 to 2^28, leaving a wide
    // gap before UINT32_MAX.
    m_value = (r & 0x0FFFFFFF) + 1;
    return CHIP_NO_ERROR;
}

CHIP_ERROR MessageCounter::AdvanceAndConsume(uint32_t& out) {
    if (m_value == UINT32_MAX) return CHIP_ERROR_MESSAGE_TOO_LONG;  // the session must be replaced
    out = m_value++;
    return CHIP_NO_ERROR;
}

int64_t PeerMessageCounter::Offset(uint32_t counter) const {
    // The difference is wrapped into a signed 32-bit value: with m_max = 10, counter 5 gives -5
    // and counter 13 gives 3. A counter 2^31 or more ahead reads as behind.
    return static_cast<int64_t>(static_cast<int32_t>(counter - m_max));
}

CHIP_ERROR PeerMessageCounter::VerifyEncryptedUnicast(uint32_t counter) const {
    if (!m_synced || counter > m_max) return CHIP_NO_ERROR;
    if (counter == m_max) return CHIP_ERROR_DUPLICATE_MESSAGE_RECEIVED;
    const uint32_t behind = m_max - counter;
    if (behind > kWindowSize) return CHIP_ERROR_DUPLICATE_MESSAGE_RECEIVED;
    // behind is 1 to 32 here, and bit behind - 1 stands for counter m_max - behind, so a counter 3
    // behind checks bit 2.
    return (m_bitmap >> (behind - 1)) & 1 ? CHIP_ERROR_DUPLICATE_MESSAGE_RECEIVED : CHIP_NO_ERROR;
}

CHIP_ERROR PeerMessageCounter::VerifyUnencrypted(uint32_t counter) const {
    if (!m_synced) return CHIP_NO_ERROR;
    const int64_t offset = Offset(counter);
    if (offset > 0) return CHIP_NO_ERROR;
    if (offset == 0) return CHIP_ERROR_DUPLICATE_MESSAGE_RECEIVED;
    const uint64_t behind = static_cast<uint64_t>(-offset);
    if (behind > kWindowSize) return CHIP_NO_ERROR;
    return (m_bitmap >> (behind - 1)) & 1 ? CHIP_ERROR_DUPLICATE_MESSAGE_RECEIVED : CHIP_NO_ERROR;
}

void PeerMessageCounter::Commit(uint32_t counter) {
    if (!m_synced) {
        m_synced = true;
        m_max = counter;
        m_bitmap = 0;
        return;
    }
    const int64_t offset = Offset(counter);
    if (offset > 0) {
        // Slide the window: the old largest becomes one of the seen ones behind.
        const uint64_t shift = static_cast<uint64_t>(offset);
        // With offset 3, the old m_max lands in bit 2 and older bits move up three. An offset of
        // exactly 32 keeps only the old m_max, in bit 31, and a larger one clears the window.
        m_bitmap = shift >= kWindowSize ? (shift == kWindowSize ? 1u << (kWindowSize - 1) : 0u)
                                        : (m_bitmap << shift) | (1u << (shift - 1));
        m_max = counter;
        return;
    }
    const uint64_t behind = static_cast<uint64_t>(-offset);
    if (behind == 0) return;
    if (behind <= kWindowSize) {
        m_bitmap |= 1u << (behind - 1);
        return;
    }
    // Far behind (only accepted for unsecured messages): the peer started over.
    m_max = counter;
    m_bitmap = 0;
}

}  // namespace chip

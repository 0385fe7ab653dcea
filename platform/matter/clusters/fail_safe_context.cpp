/*
 * Holds the fail-safe's state: when it was first armed, its deadline, the arming fabric and
 * session, and what the commissioner did under it. ArmFailSafe sets the deadline from the clock
 * passed to Init, and HandleTimers expires the fail-safe once the clock reaches that deadline.
 * Expiry snapshots the pending flags, resets, then calls each registered delegate; DisarmFailSafe
 * resets without calling any delegate.
 */
#include <matter/clusters/fail_safe_context.h>

namespace chip {

void FailSafeContext::AddDelegate(Delegate* delegate) {
    // A delegate already in the list is not added twice. New delegates go to the front, so expiry
    // calls them newest first.
    for (Delegate* d = m_delegates; d != nullptr; d = d->next)
        if (d == delegate) return;
    delegate->next = m_delegates;
    m_delegates = delegate;
}

void FailSafeContext::RemoveDelegate(Delegate* delegate) {
    for (Delegate** d = &m_delegates; *d != nullptr; d = &(*d)->next) {
        if (*d == delegate) {
            *d = delegate->next;
            delegate->next = nullptr;
            return;
        }
    }
}

CHIP_ERROR FailSafeContext::ArmFailSafe(FabricIndex accessingFabricIndex, uint16_t localSessionId,
                                        uint16_t expirySeconds) {
    // Refused before Init supplies a clock, and while Expire is calling delegates.
    if (m_clock == nullptr || m_expiring) return CHIP_ERROR_INCORRECT_STATE;
    if (expirySeconds == 0) {
        if (m_armed) Expire();
        return CHIP_NO_ERROR;
    }
    const uint64_t now = m_clock();
    if (!m_armed) {
        Reset();
        m_armed = true;
        m_armedAtMs = now;
        m_fabricIndex = accessingFabricIndex;
        m_localSessionId = localSessionId;
    }
    // The deadline is the earlier of now + expirySeconds and first arming + 900 s. Armed at 0 ms
    // and re-armed at 850 000 ms for 60 s gives min(910 000, 900 000) = 900 000.
    const uint64_t limit = m_armedAtMs + uint64_t{kMaxCumulativeFailsafeSeconds} * 1000;
    const uint64_t wanted = now + uint64_t{expirySeconds} * 1000;
    m_deadlineMs = wanted < limit ? wanted : limit;
    return CHIP_NO_ERROR;
}

bool FailSafeContext::IsArmedBy(FabricIndex accessingFabricIndex, uint16_t localSessionId) const {
    if (!m_armed) return false;
    if (m_fabricIndex != 0) return accessingFabricIndex == m_fabricIndex;
    return accessingFabricIndex == 0 && localSessionId == m_localSessionId;
}

void FailSafeContext::DisarmFailSafe() { Reset(); }

void FailSafeContext::ForceFailSafeTimerExpiry() {
    if (m_armed) Expire();
}

void FailSafeContext::HandleTimers() {
    if (m_armed && m_clock != nullptr && m_clock() >= m_deadlineMs) Expire();
}

void FailSafeContext::Expire() {
    const ExpiryInfo info{m_fabricIndex, m_addNocCommandHasBeenInvoked, m_updateNocCommandHasBeenInvoked,
                          m_addTrustedRootCertHasBeenInvoked};
    // Disarmed before the delegates run, so that what they do sees no fail-safe; a delegate
    // re-arming from its callback is refused.
    Reset();
    m_expiring = true;
    for (Delegate* d = m_delegates; d != nullptr;) {
        // next is read before the call, so a delegate that removes itself (which clears its next)
        // does not end the walk.
        Delegate* next = d->next;
        d->OnFailSafeExpired(info);
        d = next;
    }
    m_expiring = false;
}

void FailSafeContext::Reset() {
    m_armed = false;
    m_armedAtMs = 0;
    m_deadlineMs = 0;
    m_fabricIndex = 0;
    m_localSessionId = 0;
    m_addTrustedRootCertHasBeenInvoked = false;
    m_addNocCommandHasBeenInvoked = false;
    m_updateNocCommandHasBeenInvoked = false;
    m_isCsrRequestForUpdateNoc = false;
}

}  // namespace chip

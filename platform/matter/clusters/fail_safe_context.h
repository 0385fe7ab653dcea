// The commissioning fail-safe: armed by ArmFailSafe for a number of seconds, it guards the
// changes a commissioner makes (a trusted root, a NOC, a new fabric). CommissioningComplete
// commits them and disarms; expiry (or arming for 0 s) tells every cleanup delegate, which
// revert what is pending (fabric table, access control, sessions, breadcrumb).
// Time comes from the stack's clock; the owner calls HandleTimers at NextTimerDeadline.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <matter/core/chip_error.h>
#include <matter/messaging/session_manager.h>

namespace chip {

using FabricIndex = uint8_t;

class FailSafeContext {
public:
    // Longest the fail-safe may stay armed from its first arming, re-arms included.
    static constexpr uint16_t kMaxCumulativeFailsafeSeconds = 900;
    // What a commissioner is told to arm for at least (BasicCommissioningInfo).
    static constexpr uint16_t kFailSafeExpiryLengthSeconds = 60;

    // What was pending when the fail-safe ended without commit.
    struct ExpiryInfo {
        FabricIndex fabricIndex;  // the fabric added or updated, 0 when none
        bool addNocCommandInvoked;
        bool updateNocCommandInvoked;
        bool addTrustedRootCertInvoked;
    };

    class Delegate {
    public:
        virtual ~Delegate() = default;
        // The fail-safe ended without commit (timer or forced): revert what is pending.
        virtual void OnFailSafeExpired(const ExpiryInfo& info) = 0;
        Delegate* next = nullptr;
    };

    void Init(ClockFunction clock) { m_clock = clock; }
    void AddDelegate(Delegate* delegate);
    void RemoveDelegate(Delegate* delegate);

    // Arms, or re-arms, for expirySeconds from now, never past kMaxCumulativeFailsafeSeconds
    // after the first arming. accessingFabricIndex: the fabric of the arming session (0 for
    // PASE before AddNOC); localSessionId: the arming session. Does not check who re-arms:
    // IsArmedBy is for that. expirySeconds 0 expires it at once (reverting).
    CHIP_ERROR ArmFailSafe(FabricIndex accessingFabricIndex, uint16_t localSessionId, uint16_t expirySeconds);
    // Ends it after a commit: nothing is reverted.
    void DisarmFailSafe();
    // Ends it now as if the timer had run out (reverting).
    void ForceFailSafeTimerExpiry();

    bool IsFailSafeArmed() const { return m_armed; }
    // Armed, and the given session may act under it: its fabric matches the one recorded,
    // or, while no fabric is recorded (PASE before AddNOC), it is the arming session.
    bool IsArmedBy(FabricIndex accessingFabricIndex, uint16_t localSessionId) const;
    bool MatchesFabricIndex(FabricIndex index) const { return m_armed && index == m_fabricIndex; }
    FabricIndex GetFabricIndex() const { return m_fabricIndex; }

    // Records what the commissioner did under it.
    void SetAddTrustedRootCertInvoked() { m_addTrustedRootCertHasBeenInvoked = true; }
    void SetAddNocCommandInvoked(FabricIndex nextFabricIndex) {
        m_addNocCommandHasBeenInvoked = true;
        m_fabricIndex = nextFabricIndex;
    }
    void SetUpdateNocCommandInvoked() { m_updateNocCommandHasBeenInvoked = true; }
    void SetCsrRequestForUpdateNoc(bool isForUpdateNoc) { m_isCsrRequestForUpdateNoc = isForUpdateNoc; }
    bool AddTrustedRootCertHasBeenInvoked() const { return m_addTrustedRootCertHasBeenInvoked; }
    bool AddNocCommandHasBeenInvoked() const { return m_addNocCommandHasBeenInvoked; }
    bool UpdateNocCommandHasBeenInvoked() const { return m_updateNocCommandHasBeenInvoked; }
    bool NocCommandHasBeenInvoked() const {
        return m_addNocCommandHasBeenInvoked || m_updateNocCommandHasBeenInvoked;
    }
    bool IsCsrRequestForUpdateNoc() const { return m_isCsrRequestForUpdateNoc; }

    // UINT64_MAX while disarmed.
    uint64_t NextTimerDeadline() const { return m_armed ? m_deadlineMs : UINT64_MAX; }
    void HandleTimers();

private:
    void Expire();
    void Reset();

    ClockFunction m_clock = nullptr;
    Delegate* m_delegates = nullptr;
    bool m_armed = false;
    bool m_expiring = false;
    uint64_t m_armedAtMs = 0;
    uint64_t m_deadlineMs = 0;
    FabricIndex m_fabricIndex = 0;
    uint16_t m_localSessionId = 0;
    bool m_addTrustedRootCertHasBeenInvoked = false;
    bool m_addNocCommandHasBeenInvoked = false;
    bool m_updateNocCommandHasBeenInvoked = false;
    bool m_isCsrRequestForUpdateNoc = false;
};

}  // namespace chip

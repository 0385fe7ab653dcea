// Supervisor ("Supervisor"): every second each health check runs on the service's loop; a
// failure adds to error_count and restarts the 10 s cool-down, whose expiry clears the count.
// Above 10 the system stops, so eleven failing polls in a row (11 s) end the run.
#include "supervisor_i.h"

#include <stdlib.h>
#include <string.h>

#include <vemo/core/check.h>
#include <vemo/core/kernel.h>
#include <vemo/core/log.h>
#include <vemo/core/record.h>
#include <vemo/hal/vemo_hal_crypto.h>
#include <vemo/hal/vemo_hal_random.h>

#define TAG "Supervisor"

namespace {

constexpr uint32_t kDeviceKeyId = 17;
constexpr size_t kCheckMessageSize = 256;

const SupervisorPolledHealthCheck supervisor_polled_health_checks[] = {
    {"TlsCrypto", supervisor_is_tls_crypto_healthy},
};

void poll(void* context) {
    auto* supervisor = static_cast<Supervisor*>(context);
    uint32_t failures = 0;
    for (size_t i = 0; i < supervisor->check_count; ++i) {
        const SupervisorPolledHealthCheck& check = supervisor->checks[i];
        if (!check.handler()) {
            vemo_log_print_format(VemoLogLevelWarn, TAG, "Health check failed: %s", check.name);
            ++failures;
        }
    }
    if (failures > 0) {
        supervisor->error_count += failures;
        vemo_event_loop_timer_start(supervisor->cooldown_timer, vemo_ms_to_ticks(SUPERVISOR_COOLDOWN_MS));
    }
    if (supervisor->error_count > SUPERVISOR_ERROR_THRESHOLD) vemo_crash("Error threshold exceeded");
}

void cooldown(void* context) {
    auto* supervisor = static_cast<Supervisor*>(context);
    supervisor->error_count = 0;
    vemo_log_print_format(VemoLogLevelDebug, TAG, "Resetting error count");
}

}  // namespace

namespace {

// The public half to check the device key's signatures with: derived from a plain key, or
// the one stored beside a wrapped key (none: the NWP's own check of the wrapped key stands).
VemoHalCryptoKey* device_public_key(const VemoHalCryptoKey* key, VemoHalCryptoKeySlot* slot) {
    VemoHalCryptoKey* pub = nullptr;
    if (!vemo_hal_crypto_key_is_wrapped(key)) {
        if (vemo_hal_crypto_gen_asymmetric_pub_key(key, &pub) != VemoHalCryptoStatusOk) return nullptr;
        return pub;
    }
    if (vemo_hal_crypto_storage_read_ex(&pub, slot, VemoHalCryptoPartitionMain,
                                        VemoHalCryptoKeyTypeEcdsaPub256, kDeviceKeyId) != VemoHalCryptoStatusOk) {
        return nullptr;
    }
    return pub;
}

// The slots whose signature last verified: a key that verified once is not checked in
// software again until its slots change (a software check is slow on the M4).
struct Verified {
    bool valid;
    VemoHalCryptoKeySlot key;
    VemoHalCryptoKeySlot pub;
};
Verified verified;

bool same_slot(const VemoHalCryptoKeySlot& a, const VemoHalCryptoKeySlot& b) {
    return a.address.partition == b.address.partition && a.address.offset == b.address.offset &&
           a.header.crc32 == b.header.crc32;
}

}  // namespace

bool supervisor_is_tls_crypto_healthy(void) {
    VemoHalCryptoKey* key = nullptr;
    VemoHalCryptoKeySlot key_slot;
    const VemoHalCryptoStatus status = vemo_hal_crypto_storage_read_ex(
        &key, &key_slot, VemoHalCryptoPartitionMain, VemoHalCryptoKeyTypeEcdsaPriv256, kDeviceKeyId);
    if (status == VemoHalCryptoStatusNotFound) return true;
    if (status != VemoHalCryptoStatusOk) return false;
    bool healthy = false;
    VemoHalCryptoEcdsaSign* sign = nullptr;
    if (vemo_hal_crypto_ecdsa_sign_init(&sign, VemoHalCryptoEcdsaModeSha256, key) == VemoHalCryptoStatusOk) {
        auto* message = static_cast<uint8_t*>(malloc(kCheckMessageSize));
        uint8_t signature[VEMO_HAL_CRYPTO_ECDSA_SIGNATURE_MAX];
        size_t length = sizeof(signature);
        vemo_hal_random_fill_buf(message, kCheckMessageSize);
        healthy = vemo_hal_crypto_ecdsa_sign(sign, message, kCheckMessageSize, signature, &length) ==
                  VemoHalCryptoStatusOk;
        // A signature is only worth something if it verifies: a key restored from another
        // device may sign without error and still be the wrong key.
        VemoHalCryptoKeySlot pub_slot;
        memset(&pub_slot, 0, sizeof(pub_slot));
        VemoHalCryptoKey* pub = healthy ? device_public_key(key, &pub_slot) : nullptr;
        if (pub != nullptr && !(verified.valid && same_slot(verified.key, key_slot) &&
                                same_slot(verified.pub, pub_slot))) {
            verified.valid = false;
            healthy = vemo_hal_crypto_ecdsa_verify(pub, message, kCheckMessageSize, signature, length) ==
                      VemoHalCryptoStatusOk;
            if (healthy) {
                verified = {true, key_slot, pub_slot};
            } else {
                vemo_log_print_format(VemoLogLevelError, TAG,
                                      "The device key's signature does not verify with its public key");
            }
        }
        vemo_hal_crypto_key_free(pub);
        free(message);
        vemo_hal_crypto_ecdsa_sign_deinit(sign);
    }
    vemo_hal_crypto_key_free(key);
    return healthy;
}

Supervisor* supervisor_alloc(const SupervisorPolledHealthCheck* checks, size_t check_count) {
    auto* supervisor = static_cast<Supervisor*>(malloc(sizeof(Supervisor)));
    supervisor->checks = checks;
    supervisor->check_count = check_count;
    supervisor->event_loop = vemo_event_loop_alloc();
    supervisor->poll_timer = vemo_event_loop_timer_alloc(supervisor->event_loop, poll,
                                                         VemoEventLoopTimerTypePeriodic, supervisor);
    supervisor->cooldown_timer = vemo_event_loop_timer_alloc(supervisor->event_loop, cooldown,
                                                             VemoEventLoopTimerTypeOnce, supervisor);
    vemo_event_loop_timer_start(supervisor->poll_timer, vemo_ms_to_ticks(SUPERVISOR_POLL_PERIOD_MS));
    return supervisor;
}

int32_t supervisor_srv(void*) {
    // Polling starts once the Wi-Fi service (which starts the NWP) has published itself.
    vemo_record_open("wifi");
    Supervisor* supervisor = supervisor_alloc(
        supervisor_polled_health_checks,
        sizeof(supervisor_polled_health_checks) / sizeof(supervisor_polled_health_checks[0]));
    vemo_event_loop_run(supervisor->event_loop);
    vemo_crash("Service event loop stopped");
}

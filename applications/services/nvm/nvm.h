// Settings store: small persistent values under 32-bit keys in the chip's NVM3 instance,
// behind one lock so any thread may call. Published as the record "nvm" by the start-up
// hook once the NWP runs. Log tag "Nvm".
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <vemo/core/mutex.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_NVM "nvm"

// Key plan.
typedef enum {
    NvmKeyRangeMin = 0,
    NvmKeyRangeUser1Min = 0x10000,
    NvmKeyBlePairingData = 0x10001,   // BLE bonding record
    NvmKeyCryptoAccessMode = 0x10002, // counter: key store access mode
    NvmKeyRangeUser1Max = 0x87000,
    NvmKeyRangeMatterMin = 0x87000,   // Matter configuration and key-value store
    NvmKeyRangeMatterMax = 0x88000,
    NvmKeyRangeUser2Min = 0x88000,
    NvmKeyRangeMax = 0x1000000,
} NvmKey;

typedef struct {
    VemoMutex* lock;  // non-recursive, around every NVM3 operation
} Nvm;

// All return true when the NVM3 operation succeeded.
bool nvm_exists(Nvm* nvm, uint32_t key, size_t* len);  // len optional
bool nvm_read(Nvm* nvm, uint32_t key, void* data, size_t len);  // exactly the object's size
bool nvm_read_partial(Nvm* nvm, uint32_t key, void* data, size_t offset, size_t len);
bool nvm_write(Nvm* nvm, uint32_t key, const void* data, size_t len);  // up to 4092 bytes
bool nvm_read_counter(Nvm* nvm, uint32_t key, uint32_t* value);
bool nvm_write_counter(Nvm* nvm, uint32_t key, uint32_t value);
bool nvm_delete(Nvm* nvm, uint32_t key);

// Start-up hook: waits for "wifi" (the NWP runs), opens NVM3, creates "nvm".
void nvm_on_system_start(void);

#ifdef __cplusplus
}
#endif

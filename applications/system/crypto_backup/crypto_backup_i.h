// Inside the key backup service, for the service and its tests.
#pragma once

#include <services/intercom/intercom.h>
#include <stddef.h>
#include <stdint.h>
#include <vemo/core/semaphore.h>

#include "crypto_backup.h"
#include "crypto_backup_messages.h"

typedef struct {
    IntercomChannel* intercom_ch;
    VemoSemaphore* access_semaphore;  // one command at a time
    uint32_t buffer_size;             // bytes the host sent
    uint8_t* buffer;                  // the command being served (524 bytes, zero-filled)
} CryptoBackupServer;

extern CryptoBackupServer crypto_backup_server;

// Sends one message to the host (the tests replace the channel by setting this).
typedef void (*CryptoBackupSend)(const CryptoBackupEvent* event, void* context);

// Server without the link; replies go to send (tests). crypto_backup_server_init uses the
// channel.
void crypto_backup_server_setup(CryptoBackupSend send, void* context);
// Intercom receive thread: waits for the previous command to finish, then serves this one
// on a new "CryptoBackup" thread.
void crypto_backup_server_rx_callback(const uint8_t* data, size_t size, void* context);

// Provisioning data of the product line for the enclave check.
typedef struct {
    uint32_t type;
    uint32_t id;
} CryptoBackupVerifyKeySetup;
typedef struct {
    uint32_t id;
    uint8_t ciphertext[16];
} CryptoBackupVerifyAesSetup;
extern const CryptoBackupVerifyKeySetup crypto_backup_verify_key_setups[];
extern const size_t crypto_backup_verify_key_setups_count;
extern const CryptoBackupVerifyAesSetup crypto_backup_verify_aes_setups[];
extern const size_t crypto_backup_verify_aes_setups_count;
extern const uint8_t crypto_backup_verify_aes_input[16];

// Key backup service: the host copies, restores and wipes the raw key store region over
// Intercom channel 6, one command at a time, each served by a short-lived "CryptoBackup"
// thread. Beside it, the enclave check that device information reports.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// Start-up hook: opens the channel (blocks until the link is up).
void crypto_backup_server_init(void);
// True when the main partition holds the expected key set, each key once, and its AES keys
// give the expected known answers.
bool crypto_backup_verify_enclave(void);
bool crypto_backup_verify_keys(void);
bool crypto_backup_verify_aes(void);

#ifdef __cplusplus
}
#endif

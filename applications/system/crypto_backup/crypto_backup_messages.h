// Messages of the key backup service on Intercom channel 6: one 524-byte layout both ways.
// Fields are 32-bit at natural alignment, so the structure is the little-endian wire layout
// on every target this firmware and its host tool build for.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    CryptoBackupCmdRead = 0,
    CryptoBackupCmdWrite = 1,
    CryptoBackupCmdNwpInit = 2,
    CryptoBackupCmdNwpDeinit = 3,
    CryptoBackupCmdUserDataWipe = 4,
    CryptoBackupCmdAsk = 5,  // acknowledge
    CryptoBackupCmdNack = 6,
    CryptoBackupCmdMax = 7,
    CryptoBackupCmdError = (int)0xFFFFFFFF,
} CryptoBackupCmd;

#define CRYPTO_BACKUP_DATA_MAX 512u
#define CRYPTO_BACKUP_EVENT_SIZE 524u
// The key store region of the common flash that Read dumps and UserDataWipe erases.
#define CRYPTO_BACKUP_REGION_START 0x0000u
#define CRYPTO_BACKUP_REGION_SIZE 0x5000u
// A complete dump: this many Read messages of 512 bytes, in address order.
#define CRYPTO_BACKUP_DUMP_MESSAGES (CRYPTO_BACKUP_REGION_SIZE / CRYPTO_BACKUP_DATA_MAX)

typedef struct {
    uint32_t cmd;        // CryptoBackupCmd
    uint32_t address;    // common-flash address (Write); 0 in messages to the host
    uint32_t data_size;  // bytes used in data
    uint8_t data[CRYPTO_BACKUP_DATA_MAX];
} CryptoBackupEvent;

#ifdef __cplusplus
}
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the link carries little-endian fields");
static_assert(sizeof(CryptoBackupEvent) == CRYPTO_BACKUP_EVENT_SIZE, "event is 524 bytes");
static_assert(offsetof(CryptoBackupEvent, data) == 12, "data at 12");
#endif

// NVM3: a wear-levelling object store in the chip's flash. Data objects (up to
// NVM3_MAX_OBJECT_SIZE bytes) and 32-bit counters share one space of 32-bit keys. Every
// call runs between nvm3_lockBegin() and nvm3_lockEnd(), which the user of the store
// supplies, so calls may come from any thread (not from interrupts). A write cut short by
// a power loss leaves the old or the new value.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t Ecode_t;
typedef uint32_t nvm3_ObjectKey_t;

#define ECODE_NVM3_OK 0u
#define ECODE_NVM3_BASE 0xF0000000u
#define ECODE_NVM3_ERR_OPENED_WITH_OTHER_PARAMETERS (ECODE_NVM3_BASE | 0x01u)
#define ECODE_NVM3_ERR_ALIGNMENT_INVALID (ECODE_NVM3_BASE | 0x02u)
#define ECODE_NVM3_ERR_SIZE_TOO_SMALL (ECODE_NVM3_BASE | 0x03u)
#define ECODE_NVM3_ERR_NO_VALID_PAGES (ECODE_NVM3_BASE | 0x04u)
#define ECODE_NVM3_ERR_PAGE_SIZE_NOT_SUPPORTED (ECODE_NVM3_BASE | 0x05u)
#define ECODE_NVM3_ERR_OBJECT_SIZE_NOT_SUPPORTED (ECODE_NVM3_BASE | 0x06u)
#define ECODE_NVM3_ERR_STORAGE_FULL (ECODE_NVM3_BASE | 0x07u)
#define ECODE_NVM3_ERR_NOT_OPENED (ECODE_NVM3_BASE | 0x08u)
#define ECODE_NVM3_ERR_PARAMETER (ECODE_NVM3_BASE | 0x0Au)
#define ECODE_NVM3_ERR_KEY_INVALID (ECODE_NVM3_BASE | 0x0Bu)
#define ECODE_NVM3_ERR_KEY_NOT_FOUND (ECODE_NVM3_BASE | 0x0Cu)
#define ECODE_NVM3_ERR_OBJECT_IS_NOT_DATA (ECODE_NVM3_BASE | 0x0Du)
#define ECODE_NVM3_ERR_OBJECT_IS_NOT_A_COUNTER (ECODE_NVM3_BASE | 0x0Eu)
#define ECODE_NVM3_ERR_ERASE_FAILED (ECODE_NVM3_BASE | 0x0Fu)
#define ECODE_NVM3_ERR_WRITE_DATA_SIZE (ECODE_NVM3_BASE | 0x10u)
#define ECODE_NVM3_ERR_WRITE_FAILED (ECODE_NVM3_BASE | 0x11u)
#define ECODE_NVM3_ERR_READ_DATA_SIZE (ECODE_NVM3_BASE | 0x12u)
#define ECODE_NVM3_ERR_READ_FAILED (ECODE_NVM3_BASE | 0x13u)
#define ECODE_NVM3_ERR_INT_WRITE_TO_NOT_ERASED (ECODE_NVM3_BASE | 0x14u)
#define ECODE_NVM3_ERR_CACHE_FULL (ECODE_NVM3_BASE | 0x15u)

#define NVM3_OBJECTTYPE_DATA 0u
#define NVM3_OBJECTTYPE_COUNTER 1u

// Largest data object.
#define NVM3_MAX_OBJECT_SIZE 4092u
// Entries of the object cache of the default instance.
#define NVM3_DEFAULT_CACHE_SIZE 200u

// One open instance. Opaque: its layout belongs to the store.
typedef struct nvm3_Handle nvm3_Handle_t;

// The default instance (the chip's NVM3 flash region).
extern nvm3_Handle_t* nvm3_defaultHandle;

// Opens the default instance: scans the region, repairs what a power cut left half done.
Ecode_t nvm3_initDefault(void);
// Closes the default instance (the next nvm3_initDefault scans the flash again).
Ecode_t nvm3_deinitDefault(void);

// Reads the whole object: value_size must equal the object's size.
Ecode_t nvm3_readData(nvm3_Handle_t* h, nvm3_ObjectKey_t key, void* value, size_t value_size);
// Reads value_size bytes from offset ofs; the range must lie within the object.
Ecode_t nvm3_readPartialData(nvm3_Handle_t* h, nvm3_ObjectKey_t key, void* value, size_t ofs,
                             size_t value_size);
// Creates or replaces a data object of 0 to NVM3_MAX_OBJECT_SIZE bytes.
Ecode_t nvm3_writeData(nvm3_Handle_t* h, nvm3_ObjectKey_t key, const void* value,
                       size_t value_size);
// Type (NVM3_OBJECTTYPE_*) and size (data bytes; 4 for a counter) of an object.
Ecode_t nvm3_getObjectInfo(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t* type, size_t* len);
Ecode_t nvm3_readCounter(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t* value);
Ecode_t nvm3_writeCounter(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t value);
Ecode_t nvm3_incrementCounter(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t* new_value);
Ecode_t nvm3_deleteObject(nvm3_Handle_t* h, nvm3_ObjectKey_t key);
// Number of valid objects.
size_t nvm3_countObjects(nvm3_Handle_t* h);

// Supplied by the user of the store: taken around every operation above.
void nvm3_lockBegin(void);
void nvm3_lockEnd(void);

#ifdef __cplusplus
}
#endif

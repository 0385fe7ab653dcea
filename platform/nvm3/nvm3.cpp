// NVM3 object store (being built: not opened yet).
#include "nvm3.h"

nvm3_Handle_t* nvm3_defaultHandle = nullptr;

extern "C" {
Ecode_t nvm3_initDefault(void) { return ECODE_NVM3_ERR_NOT_OPENED; }
Ecode_t nvm3_deinitDefault(void) { return ECODE_NVM3_OK; }
Ecode_t nvm3_readData(nvm3_Handle_t*, nvm3_ObjectKey_t, void*, size_t) { return ECODE_NVM3_ERR_NOT_OPENED; }
Ecode_t nvm3_readPartialData(nvm3_Handle_t*, nvm3_ObjectKey_t, void*, size_t, size_t) { return ECODE_NVM3_ERR_NOT_OPENED; }
Ecode_t nvm3_writeData(nvm3_Handle_t*, nvm3_ObjectKey_t, const void*, size_t) { return ECODE_NVM3_ERR_NOT_OPENED; }
Ecode_t nvm3_getObjectInfo(nvm3_Handle_t*, nvm3_ObjectKey_t, uint32_t*, size_t*) { return ECODE_NVM3_ERR_NOT_OPENED; }
Ecode_t nvm3_readCounter(nvm3_Handle_t*, nvm3_ObjectKey_t, uint32_t*) { return ECODE_NVM3_ERR_NOT_OPENED; }
Ecode_t nvm3_writeCounter(nvm3_Handle_t*, nvm3_ObjectKey_t, uint32_t) { return ECODE_NVM3_ERR_NOT_OPENED; }
Ecode_t nvm3_incrementCounter(nvm3_Handle_t*, nvm3_ObjectKey_t, uint32_t*) { return ECODE_NVM3_ERR_NOT_OPENED; }
Ecode_t nvm3_deleteObject(nvm3_Handle_t*, nvm3_ObjectKey_t) { return ECODE_NVM3_ERR_NOT_OPENED; }
size_t nvm3_countObjects(nvm3_Handle_t*) { return 0; }
}

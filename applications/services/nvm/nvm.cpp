// Settings store: a locked layer over the default NVM3 instance, and the start-up hook that
// opens it once the NWP runs.
#include "nvm.h"

#include <nvm3/nvm3.h>
#include <vemo/core/check.h>
#include <vemo/core/kernel.h>
#include <vemo/core/log.h>
#include <vemo/core/record.h>

#define TAG "Nvm"

namespace {

// The single store instance. Its lock stays null until the start-up hook allocates it. The record
// "nvm" publishes this instance's address, so every caller's Nvm pointer points here.
Nvm nvm_instance;

// Only asserts that the pointer is non-null. The operations below otherwise ignore it and always
// act on NVM3's default handle.
Nvm* checked(Nvm* nvm) {
    vemo_check(nvm != nullptr);
    return nvm;
}

}  // namespace

extern "C" {

// NVM3 takes the store's lock around every operation.
void nvm3_lockBegin(void) {
    // NVM3 calls this pair around its operations. Any nvm_* call made before nvm_on_system_start
    // has allocated the lock trips this check.
    vemo_check(nvm_instance.lock != nullptr);
    vemo_check(vemo_mutex_acquire(nvm_instance.lock, VemoWaitForever) == VemoStatusOk);
}

void nvm3_lockEnd(void) {
    vemo_check(nvm_instance.lock != nullptr);
    vemo_check(vemo_mutex_release(nvm_instance.lock) == VemoStatusOk);
}

// The type is fetched only because NVM3's info call fills it in, so a counter key also counts as
// existing here. len is written only when the object is found.
bool nvm_exists(Nvm* nvm, uint32_t key, size_t* len) {
    checked(nvm);
    uint32_t type = 0;
    size_t size = 0;
    bool found = nvm3_getObjectInfo(nvm3_defaultHandle, key, &type, &size) == ECODE_NVM3_OK;
    if (found && len != nullptr) *len = size;
    return found;
}

bool nvm_read(Nvm* nvm, uint32_t key, void* data, size_t len) {
    checked(nvm);
    vemo_check(data != nullptr);
    return nvm3_readData(nvm3_defaultHandle, key, data, len) == ECODE_NVM3_OK;
}

bool nvm_read_partial(Nvm* nvm, uint32_t key, void* data, size_t offset, size_t len) {
    checked(nvm);
    vemo_check(data != nullptr);
    return nvm3_readPartialData(nvm3_defaultHandle, key, data, offset, len) == ECODE_NVM3_OK;
}

bool nvm_write(Nvm* nvm, uint32_t key, const void* data, size_t len) {
    checked(nvm);
    vemo_check(data != nullptr);
    return nvm3_writeData(nvm3_defaultHandle, key, data, len) == ECODE_NVM3_OK;
}

bool nvm_read_counter(Nvm* nvm, uint32_t key, uint32_t* value) {
    checked(nvm);
    vemo_check(value != nullptr);
    return nvm3_readCounter(nvm3_defaultHandle, key, value) == ECODE_NVM3_OK;
}

bool nvm_write_counter(Nvm* nvm, uint32_t key, uint32_t value) {
    checked(nvm);
    return nvm3_writeCounter(nvm3_defaultHandle, key, value) == ECODE_NVM3_OK;
}

bool nvm_delete(Nvm* nvm, uint32_t key) {
    checked(nvm);
    return nvm3_deleteObject(nvm3_defaultHandle, key) == ECODE_NVM3_OK;
}

void nvm_on_system_start(void) {
    // The NWP, which carries out the flash writes, runs once the Wi-Fi service published.
    vemo_record_open("wifi");
    vemo_record_close("wifi");
    // The hook must run only once; a second call finds the lock already set and stops here.
    vemo_check(nvm_instance.lock == nullptr);
    // The lock is allocated before nvm3_initDefault, so that the lock callbacks NVM3 makes during
    // initialisation have a mutex to take.
    nvm_instance.lock = vemo_mutex_alloc(VemoMutexTypeNormal);
    Ecode_t status = nvm3_initDefault();
    if (status != ECODE_NVM3_OK) {
        vemo_log_print_format(VemoLogLevelError, TAG, "NVM3 init failed: 0x%08lx",
                              static_cast<unsigned long>(status));
        vemo_crash("NVM3 init failed");
    }
    // The record is created only after a successful init, so a thread waiting to open "nvm" cannot
    // get an unopened store.
    vemo_record_create(RECORD_NVM, &nvm_instance);
    vemo_log_print_format(VemoLogLevelInfo, TAG, "Init OK");
}

}  // extern "C"

// The nvm3_* calls: the default instance over the board's NVM3 flash, each call under the
// user's lock.
#include "nvm3.h"

#include "nvm3_store.h"

namespace {

// Storage behind nvm3_defaultHandle; its store member is the Nvm3Store the default calls reach.
nvm3_Handle default_handle;

// Runs one operation under the store user's lock.
template <typename Operation>
Ecode_t locked(nvm3_Handle_t* h, Operation operation) {
    // A null handle is refused before the lock is taken, so the lock is never held for it.
    if (h == nullptr) return ECODE_NVM3_ERR_PARAMETER;
    nvm3_lockBegin();
    Ecode_t status = operation(h->store);
    // The status is held in a local so the lock is released before it is returned, whatever the
    // operation reported.
    nvm3_lockEnd();
    return status;
}

}  // namespace

nvm3_Handle_t* nvm3_defaultHandle = &default_handle;

extern "C" {

Ecode_t nvm3_initDefault(void) {
    // Validates the board's region and scans it, all under the lock.
    return locked(nvm3_defaultHandle, [](Nvm3Store& s) { return s.open(nvm3_default_flash()); });
}

Ecode_t nvm3_deinitDefault(void) {
    return locked(nvm3_defaultHandle, [](Nvm3Store& s) {
        // Closing reports no failure; the result is always ECODE_NVM3_OK.
        s.close();
        return ECODE_NVM3_OK;
    });
}

Ecode_t nvm3_readData(nvm3_Handle_t* h, nvm3_ObjectKey_t key, void* value, size_t value_size) {
    return locked(h, [&](Nvm3Store& s) { return s.read_data(key, value, value_size); });
}

Ecode_t nvm3_readPartialData(nvm3_Handle_t* h, nvm3_ObjectKey_t key, void* value, size_t ofs,
                             size_t value_size) {
    return locked(h, [&](Nvm3Store& s) { return s.read_partial(key, value, ofs, value_size); });
}

Ecode_t nvm3_writeData(nvm3_Handle_t* h, nvm3_ObjectKey_t key, const void* value,
                       size_t value_size) {
    return locked(h, [&](Nvm3Store& s) { return s.write_data(key, value, value_size); });
}

Ecode_t nvm3_getObjectInfo(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t* type, size_t* len) {
    return locked(h, [&](Nvm3Store& s) { return s.object_info(key, type, len); });
}

Ecode_t nvm3_readCounter(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t* value) {
    return locked(h, [&](Nvm3Store& s) { return s.read_counter(key, value); });
}

Ecode_t nvm3_writeCounter(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t value) {
    return locked(h, [&](Nvm3Store& s) { return s.write_counter(key, value); });
}

Ecode_t nvm3_incrementCounter(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t* new_value) {
    return locked(h, [&](Nvm3Store& s) { return s.increment_counter(key, new_value); });
}

Ecode_t nvm3_deleteObject(nvm3_Handle_t* h, nvm3_ObjectKey_t key) {
    return locked(h, [&](Nvm3Store& s) { return s.delete_object(key); });
}

size_t nvm3_countObjects(nvm3_Handle_t* h) {
    size_t count = 0;
    // The status is dropped: a null handle yields 0, the same count as an empty store.
    locked(h, [&](Nvm3Store& s) {
        count = s.count_objects();
        return ECODE_NVM3_OK;
    });
    return count;
}

}  // extern "C"

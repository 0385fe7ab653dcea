// Record registry: names to published pointers, guarded by one mutex that is held only for
// map and counter updates; opening threads wait on each record's own event flag.
#include <stdlib.h>
#include <string.h>
#include <vemo/core/check.h>
#include <vemo/core/event_flag.h>
#include <vemo/core/kernel.h>
#include <vemo/core/mutex.h>
#include <vemo/core/record.h>

namespace {

// Per-name state. flags carries Ready once data is published, and Released when pending_count
// drops to zero. holders_count counts opens that have not yet been closed.
struct VemoRecordData {
    VemoEventFlag* flags;
    void* data;
    uint16_t holders_count;
    uint16_t pending_count;
};

// Entries are pushed at the head and never unlinked, so a pointer to an entry stays valid after
// the registry lock is dropped.
struct VemoRecordEntry {
    char* name;  // own copy
    VemoRecordData record;
    VemoRecordEntry* next;
};

// A handful of names: a list is the whole map we need.
struct VemoRecord {
    VemoMutex* mutex;
    VemoRecordEntry* records;
};

// Process-wide registry, set once by vemo_record_init. Every public entry point checks it before
// use.
VemoRecord* registry = nullptr;

void registry_lock() {
    vemo_check(vemo_mutex_acquire(registry->mutex, VemoWaitForever) == VemoStatusOk);
}

void registry_unlock() {
    vemo_check(vemo_mutex_release(registry->mutex) == VemoStatusOk);
}

// A linear scan using text comparison, so names match by content, not by pointer.
VemoRecordEntry* registry_find(const char* name) {
    for (VemoRecordEntry* entry = registry->records; entry; entry = entry->next) {
        if (strcmp(entry->name, name) == 0) return entry;
    }
    return nullptr;
}

// Find-or-create. Both open and create go through here, so whichever call comes first makes the
// entry and its event flag.
VemoRecordEntry* registry_get(const char* name) {
    VemoRecordEntry* entry = registry_find(name);
    if (entry) return entry;

    entry = static_cast<VemoRecordEntry*>(malloc(sizeof(VemoRecordEntry)));
    const size_t length = strlen(name);
    // The name is copied together with its terminator, so callers may pass a temporary buffer.
    entry->name = static_cast<char*>(malloc(length + 1));
    memcpy(entry->name, name, length + 1);
    entry->record.flags = vemo_event_flag_alloc();
    entry->next = registry->records;
    registry->records = entry;
    return entry;
}

void check_ready(const char* name) {
    vemo_check(registry);
    vemo_check(name);
}

}  // namespace

void vemo_record_init(void) {
    vemo_check(!registry);
    auto* record = static_cast<VemoRecord*>(malloc(sizeof(VemoRecord)));
    record->mutex = vemo_mutex_alloc(VemoMutexTypeNormal);
    registry = record;
}

void vemo_record_create(const char* name, void* data) {
    check_ready(name);
    vemo_check(data);
    registry_lock();
    VemoRecordData& record = registry_get(name)->record;
    // A name takes data only once; a second create stops here.
    vemo_check(record.data == nullptr);
    vemo_check(record.pending_count == 0);
    record.data = data;
    // Setting Ready wakes every thread already waiting in open. The flag is set while the registry
    // lock is still held.
    vemo_event_flag_set(record.flags, VemoRecordFlagReady);
    registry_unlock();
}

void* vemo_record_open(const char* name) {
    return vemo_record_open_ex(name, VemoWaitForever);
}

void* vemo_record_open_ex(const char* name, uint32_t timeout) {
    check_ready(name);
    registry_lock();
    VemoRecordData* record = &registry_get(name)->record;
    // Keeps the 16-bit counter from wrapping.
    vemo_check(record->holders_count < UINT16_MAX);
    record->holders_count++;
    registry_unlock();

    // Entries are never removed, so the record outlives the wait.
    const uint32_t flags = vemo_event_flag_wait(record->flags, VemoRecordFlagReady,
                                                VemoFlagWaitAny | VemoFlagNoClear, timeout);
    // Ready is waited for with NoClear, so the flag stays set for every waiter and for every later
    // open. On timeout the result carries the error bit instead.
    if (!(flags & VemoFlagError)) return record->data;

    // A failed open takes back the holder it counted, so it must not be paired with a close.
    registry_lock();
    record->holders_count--;
    registry_unlock();
    return nullptr;
}

void vemo_record_close(const char* name) {
    check_ready(name);
    registry_lock();
    // Close uses find, not get, so an unknown name stops here instead of creating an entry.
    VemoRecordEntry* entry = registry_find(name);
    vemo_check(entry);
    VemoRecordData& record = entry->record;
    // A close first counts against pending_count, and when that reaches zero Released is set so a
    // waiting destruction may go on. Only when nothing is pending does a close drop a holder.
    if (record.pending_count) {
        record.pending_count--;
        if (record.pending_count == 0) {
            vemo_event_flag_set(record.flags, VemoRecordFlagReleased);
        }
    } else {
        if (record.holders_count == 0) vemo_crash("Closed more times than opened");
        record.holders_count--;
    }
    registry_unlock();
}

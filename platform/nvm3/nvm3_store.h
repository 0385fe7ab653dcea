// The NVM3 object store behind the nvm3_* calls: a log over pages of flash.
//
// Layout: the region is cut into 8 KiB pages (two erase sectors). A page starts with a
// 16-byte header (magic, page sequence, erase count, CRC); objects follow it, 4-byte
// aligned, each a 16-byte header (key, type and length, object sequence, CRC over the
// header fields and the data) and its data. A new version of an object is appended; the
// valid copy with the highest sequence wins; a deletion is a marker object. When the
// active page is full the next erased page takes over; when only the spare page is left,
// the oldest page's live objects are copied forward and it is erased (garbage collection).
//
// Power loss: a half-written object fails its CRC and is skipped; a page is marked invalid
// (its header programmed to zero) before it is erased, so a half-erased page is never read.
// After a cut the write position never lies behind bytes that are not erased.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "nvm3.h"
#include "nvm3_flash.h"

class Nvm3Store {
   public:
    static constexpr uint32_t kPageSize = 8192;
    static constexpr uint32_t kMaxPages = 16;
    static constexpr uint32_t kCacheEntries = NVM3_DEFAULT_CACHE_SIZE;

    Ecode_t open(const Nvm3Flash* flash);
    void close() { flash_ = nullptr; }
    bool is_open() const { return flash_ != nullptr; }

    Ecode_t read_data(uint32_t key, void* value, size_t size);
    Ecode_t read_partial(uint32_t key, void* value, size_t offset, size_t size);
    Ecode_t write_data(uint32_t key, const void* value, size_t size);
    Ecode_t object_info(uint32_t key, uint32_t* type, size_t* size);
    Ecode_t read_counter(uint32_t key, uint32_t* value);
    Ecode_t write_counter(uint32_t key, uint32_t value);
    Ecode_t increment_counter(uint32_t key, uint32_t* new_value);
    Ecode_t delete_object(uint32_t key);
    size_t count_objects();

    // Garbage collections since open (benchmarks).
    uint32_t collections() const { return collections_; }

   private:
    enum class PageState : uint8_t { Erased, Valid, Dirty };
    static constexpr uint8_t kTypeData = 0;
    static constexpr uint8_t kTypeCounter = 1;
    static constexpr uint8_t kTypeDeleted = 2;

    struct ObjectHeader {
        uint32_t key;
        uint32_t type_length;  // bits 0-15 length, bits 16-23 type
        uint32_t sequence;
        uint32_t crc;
    };
    struct Location {
        uint32_t address;  // of the object header; 0: none
        uint32_t sequence;
        uint16_t length;
        uint8_t type;
    };
    struct CacheEntry {
        uint32_t key;
        Location location;
    };

    uint32_t page_count() const { return flash_->size / kPageSize; }
    Ecode_t scan();
    void scan_page(uint32_t page);
    // Walks the objects of a page; visit(address, header, valid) for each; returns the
    // offset where the walk stopped.
    template <typename Visit>
    uint32_t walk(uint32_t page, Visit visit);
    bool read_header(uint32_t address, ObjectHeader* header);
    bool object_crc_ok(uint32_t address, const ObjectHeader& header);
    bool find(uint32_t key, Location* location);
    Location find_in_flash(uint32_t key);
    void remember(uint32_t key, const Location& location);
    Ecode_t append(uint32_t key, uint8_t type, const void* data, size_t length);
    Ecode_t append_raw(uint32_t key, uint8_t type, uint32_t sequence, const void* data,
                       uint32_t data_address, size_t length);
    Ecode_t make_room(uint32_t key, size_t bytes);
    Ecode_t open_new_page();
    Ecode_t collect(uint32_t page);
    Ecode_t erase_page(uint32_t page);
    uint32_t live_bytes();
    uint32_t live_in_page(uint32_t page, uint32_t except_key);
    bool key_elsewhere(uint32_t key, uint32_t except_page);
    uint32_t free_pages() const;

    const Nvm3Flash* flash_ = nullptr;
    PageState state_[kMaxPages] = {};
    uint32_t page_sequence_[kMaxPages] = {};
    uint32_t active_page_ = 0;
    uint32_t write_offset_ = 0;  // in the active page; kPageSize: full
    bool has_active_ = false;
    uint32_t next_page_sequence_ = 1;
    uint32_t next_sequence_ = 1;
    CacheEntry cache_[kCacheEntries] = {};
    uint32_t cache_used_ = 0;
    bool cache_complete_ = true;
    uint32_t collections_ = 0;
};

struct nvm3_Handle {
    Nvm3Store store;
};

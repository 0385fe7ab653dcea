// NVM3 object store: page log, object cache, garbage collection, power-loss recovery.
#include "nvm3_store.h"

#include <string.h>

#include <toolbox/crc32.h>

namespace {

constexpr uint32_t kPageMagic = 0x334D564E;  // "NVM3"
// Page header: four 32-bit words (magic, sequence, erase count, CRC). Objects start right after
// it.
constexpr uint32_t kPageHeaderSize = 16;
// Object header: key, type_length, sequence and CRC words. The CRC covers the first 12 bytes, then
// the data.
constexpr uint32_t kObjectHeaderSize = 16;
// Word value left by an erase. A header whose key and type_length both read as this marks the end
// of a page's log.
constexpr uint32_t kErased = 0xFFFFFFFF;
constexpr size_t kChunk = 256;

struct PageHeader {
    uint32_t magic;
    uint32_t sequence;
    uint32_t erase_count;
    uint32_t crc;
};

// Rounds up to a multiple of 4: 0→0, 5→8, 8→8. Object data is padded so each header starts
// 4-aligned.
uint32_t align4(uint32_t value) { return (value + 3u) & ~3u; }

// The CRC covers magic, sequence and erase count, but not the crc field itself.
uint32_t page_header_crc(const PageHeader& header) { return crc32_calc_buffer(0, &header, 12); }

}  // namespace

// ---------------------------------------------------------------- opening

Ecode_t Nvm3Store::open(const Nvm3Flash* flash) {
    // A store page must span whole flash erase units, and the region must hold whole store pages.
    // Fewer than three pages are refused, since make_room keeps one spare.
    if (flash == nullptr || flash->page_size == 0 || kPageSize % flash->page_size != 0 ||
        flash->size % kPageSize != 0 || flash->size / kPageSize < 3 ||
        flash->size / kPageSize > kMaxPages) {
        return ECODE_NVM3_ERR_PAGE_SIZE_NOT_SUPPORTED;
    }
    flash_ = flash;
    return scan();
}

bool Nvm3Store::read_header(uint32_t address, ObjectHeader* header) {
    // Any flash read error counts as an unreadable header, which ends a walk.
    return flash_->read(flash_->context, address, header, sizeof(*header)) == 0;
}

bool Nvm3Store::object_crc_ok(uint32_t address, const ObjectHeader& header) {
    uint32_t crc = crc32_calc_buffer(0, &header, 12);
    uint32_t length = header.type_length & 0xFFFF;
    uint8_t chunk[kChunk];
    // Data is hashed in kChunk pieces after the header bytes; 600 bytes go as 256, 256 and 88.
    for (uint32_t done = 0; done < length;) {
        uint32_t piece = length - done < kChunk ? length - done : kChunk;
        if (flash_->read(flash_->context, address + kObjectHeaderSize + done, chunk, piece) != 0) {
            return false;
        }
        crc = crc32_calc_buffer(crc, chunk, piece);
        done += piece;
    }
    return crc == header.crc;
}

template <typename Visit>
uint32_t Nvm3Store::walk(uint32_t page, Visit visit) {
    uint32_t base = page * kPageSize;
    uint32_t offset = kPageHeaderSize;
    while (offset + kObjectHeaderSize <= kPageSize) {
        ObjectHeader header;
        if (!read_header(base + offset, &header)) break;
        if (header.key == kErased && header.type_length == kErased) break;
        // type_length packs the length in bits 0-15 and the type in bits 16-23; the top byte must
        // be zero.
        uint32_t length = header.type_length & 0xFFFF;
        uint32_t type = (header.type_length >> 16) & 0xFF;
        bool plausible = (header.type_length >> 24) == 0 && length <= NVM3_MAX_OBJECT_SIZE &&
                         type <= kTypeDeleted && (type != kTypeCounter || length == 4) &&
                         (type != kTypeDeleted || length == 0) &&
                         offset + kObjectHeaderSize + length <= kPageSize;
        // Nothing behind a header that cannot be parsed is reachable: the walk ends here.
        if (!plausible) break;
        // An object programmed only partly fails its CRC. It is still visited as invalid and
        // stepped over by its declared length, so later objects stay reachable.
        bool valid = header.sequence != kErased && object_crc_ok(base + offset, header);
        visit(base + offset, header, valid);
        // Example: a 5-byte object at offset 16 puts the next header at 16 + 16 + 8 = 40.
        offset += kObjectHeaderSize + align4(length);
    }
    // Returns where the walk stopped; scan uses this as the append point of the active page.
    return offset;
}

Ecode_t Nvm3Store::scan() {
    // Rebuilds all in-memory state from flash, so it is repeatable after close and reopen.
    cache_used_ = 0;
    cache_complete_ = true;
    has_active_ = false;
    next_page_sequence_ = 1;
    next_sequence_ = 1;
    collections_ = 0;
    for (uint32_t page = 0; page < page_count(); ++page) {
        PageHeader header;
        if (flash_->read(flash_->context, page * kPageSize, &header, sizeof(header)) != 0) {
            return ECODE_NVM3_ERR_READ_FAILED;
        }
        // A page counts as valid only when both magic and header CRC match. The valid page with
        // the highest sequence becomes active, and page sequences continue past the highest seen.
        if (header.magic == kPageMagic && header.crc == page_header_crc(header)) {
            state_[page] = PageState::Valid;
            page_sequence_[page] = header.sequence;
            if (header.sequence >= next_page_sequence_) next_page_sequence_ = header.sequence + 1;
            if (!has_active_ || header.sequence > page_sequence_[active_page_]) {
                active_page_ = page;
                has_active_ = true;
            }
            continue;
        }
        // Erased only when every byte is; anything else is erased before use.
        state_[page] = PageState::Erased;
        uint8_t chunk[kChunk];
        // The loop stops at the first non-0xFF chunk, which makes the page Dirty; open_new_page
        // erases Dirty pages before use.
        for (uint32_t offset = 0; offset < kPageSize && state_[page] == PageState::Erased;
             offset += kChunk) {
            if (flash_->read(flash_->context, page * kPageSize + offset, chunk, kChunk) != 0) {
                return ECODE_NVM3_ERR_READ_FAILED;
            }
            for (uint8_t byte : chunk) {
                if (byte != 0xFF) state_[page] = PageState::Dirty;
            }
        }
    }
    for (uint32_t page = 0; page < page_count(); ++page) {
        if (state_[page] != PageState::Valid) continue;
        // Per key, the valid copy with the highest sequence wins, and object sequences continue
        // past the highest seen.
        uint32_t stop = walk(page, [&](uint32_t address, const ObjectHeader& header, bool valid) {
            if (!valid) return;
            if (header.sequence >= next_sequence_) next_sequence_ = header.sequence + 1;
            Location location{address, header.sequence,
                              static_cast<uint16_t>(header.type_length & 0xFFFF),
                              static_cast<uint8_t>((header.type_length >> 16) & 0xFF)};
            Location known;
            if (!find(header.key, &known) || known.sequence < header.sequence) {
                remember(header.key, location);
            }
        });
        if (has_active_ && page == active_page_) {
            // Appending resumes only where everything behind is still erased.
            write_offset_ = stop;
            // Any programmed byte after the stop point marks the page full (write_offset_ =
            // kPageSize). New objects then go to a fresh page instead of being programmed over.
            uint8_t chunk[kChunk];
            for (uint32_t offset = stop; offset < kPageSize && write_offset_ != kPageSize;) {
                uint32_t piece = kPageSize - offset < kChunk ? kPageSize - offset : kChunk;
                if (flash_->read(flash_->context, page * kPageSize + offset, chunk, piece) != 0) {
                    return ECODE_NVM3_ERR_READ_FAILED;
                }
                for (uint32_t i = 0; i < piece; ++i) {
                    if (chunk[i] != 0xFF) write_offset_ = kPageSize;
                }
                offset += piece;
            }
        }
    }
    // A region without a valid page is formatted now, so the first write finds a page.
    return has_active_ ? ECODE_NVM3_OK : open_new_page();
}

// ---------------------------------------------------------------- lookup

bool Nvm3Store::find(uint32_t key, Location* location) {
    for (uint32_t i = 0; i < cache_used_; ++i) {
        if (cache_[i].key == key) {
            *location = cache_[i].location;
            return true;
        }
    }
    // Only when every key fits in the cache does a cache miss prove the key absent.
    if (cache_complete_) return false;
    *location = find_in_flash(key);
    // Address 0 means not found; it is page 0's header, where no object can sit.
    return location->address != 0;
}

Nvm3Store::Location Nvm3Store::find_in_flash(uint32_t key) {
    // Walks every valid page, keeping the highest-sequence valid copy. The result is not cached.
    Location best{0, 0, 0, 0};
    for (uint32_t page = 0; page < page_count(); ++page) {
        if (state_[page] != PageState::Valid) continue;
        walk(page, [&](uint32_t address, const ObjectHeader& header, bool valid) {
            if (valid && header.key == key && (best.address == 0 || header.sequence > best.sequence)) {
                best = {address, header.sequence, static_cast<uint16_t>(header.type_length & 0xFFFF),
                        static_cast<uint8_t>((header.type_length >> 16) & 0xFF)};
            }
        });
    }
    return best;
}

void Nvm3Store::remember(uint32_t key, const Location& location) {
    for (uint32_t i = 0; i < cache_used_; ++i) {
        if (cache_[i].key == key) {
            cache_[i].location = location;
            return;
        }
    }
    // Once a key misses the cache, cache_complete_ stays false until the next scan.
    if (cache_used_ < kCacheEntries) {
        cache_[cache_used_++] = {key, location};
    } else {
        cache_complete_ = false;  // lookups of keys outside the cache read the flash
    }
}

// ---------------------------------------------------------------- writing

uint32_t Nvm3Store::free_pages() const {
    uint32_t count = 0;
    for (uint32_t page = 0; page < page_count(); ++page) {
        // Counts both Erased and Dirty pages, since either can be opened after an erase.
        if (state_[page] != PageState::Valid) ++count;
    }
    return count;
}

Ecode_t Nvm3Store::erase_page(uint32_t page) {
    uint32_t base = page * kPageSize;
    // Zeroing the header first means an erase cut short leaves a page that scan sees as Dirty, not
    // Valid.
    if (state_[page] == PageState::Valid) {
        // Invalid first: a page cut short in its erase is never read again.
        static const uint8_t kZero[kPageHeaderSize] = {};
        if (flash_->program(flash_->context, base, kZero, sizeof(kZero)) != 0) {
            return ECODE_NVM3_ERR_WRITE_FAILED;
        }
    }
    // Marked Dirty until the erase finishes, so a failed erase is retried on the next use.
    state_[page] = PageState::Dirty;
    // A store page may span several flash erase units; each is erased in turn.
    for (uint32_t offset = 0; offset < kPageSize; offset += flash_->page_size) {
        if (flash_->erase_page(flash_->context, base + offset) != 0) return ECODE_NVM3_ERR_ERASE_FAILED;
    }
    state_[page] = PageState::Erased;
    return ECODE_NVM3_OK;
}

Ecode_t Nvm3Store::open_new_page() {
    // The free page after the active one: wear spreads over the region.
    uint32_t start = has_active_ ? active_page_ + 1 : 0;
    for (uint32_t i = 0; i < page_count(); ++i) {
        // The search starts after the active page and wraps around, so pages are used in rotation.
        uint32_t page = (start + i) % page_count();
        if (state_[page] == PageState::Valid) continue;
        if (state_[page] == PageState::Dirty) {
            Ecode_t status = erase_page(page);
            if (status != ECODE_NVM3_OK) return status;
        }
        // Each new page takes the next page sequence, which is how scan finds the newest page.
        PageHeader header{kPageMagic, next_page_sequence_++, 0, 0};
        header.crc = page_header_crc(header);
        // Whatever happens next, the page is no longer erased.
        state_[page] = PageState::Dirty;
        // If programming fails, the page stays Dirty and is erased again before any reuse.
        if (flash_->program(flash_->context, page * kPageSize, &header, sizeof(header)) != 0) {
            return ECODE_NVM3_ERR_WRITE_FAILED;
        }
        state_[page] = PageState::Valid;
        page_sequence_[page] = header.sequence;
        active_page_ = page;
        // Appending starts just after the new page header.
        write_offset_ = kPageHeaderSize;
        has_active_ = true;
        return ECODE_NVM3_OK;
    }
    // Reached only when every page is Valid.
    return ECODE_NVM3_ERR_STORAGE_FULL;
}

Ecode_t Nvm3Store::append_raw(uint32_t key, uint8_t type, uint32_t sequence, const void* data,
                              uint32_t data_address, size_t length) {
    // The caller has already checked that the object fits on the active page.
    uint32_t address = active_page_ * kPageSize + write_offset_;
    ObjectHeader header{key, static_cast<uint32_t>(length) | (static_cast<uint32_t>(type) << 16),
                        sequence, 0};
    uint32_t crc = crc32_calc_buffer(0, &header, 12);
    uint8_t chunk[kChunk];
    if (data != nullptr) {
        crc = crc32_calc_buffer(crc, data, length);
    } else {
        // When copying during collection, data is read back from its old flash address to compute
        // the CRC.
        for (size_t done = 0; done < length;) {
            size_t piece = length - done < kChunk ? length - done : kChunk;
            if (flash_->read(flash_->context, data_address + done, chunk, piece) != 0) {
                return ECODE_NVM3_ERR_READ_FAILED;
            }
            crc = crc32_calc_buffer(crc, chunk, piece);
            done += piece;
        }
    }
    header.crc = crc;
    // The space is spent from the first programmed bit on.
    write_offset_ += kObjectHeaderSize + align4(static_cast<uint32_t>(length));
    // Header first, then data. A cut before the data is complete leaves a CRC mismatch, and the
    // older copy of the key stays the newest valid one.
    if (flash_->program(flash_->context, address, &header, sizeof(header)) != 0) {
        return ECODE_NVM3_ERR_WRITE_FAILED;
    }
    if (data != nullptr && length > 0) {
        if (flash_->program(flash_->context, address + kObjectHeaderSize, data, length) != 0) {
            return ECODE_NVM3_ERR_WRITE_FAILED;
        }
    } else {
        // Reached only for flash-to-flash copies; the zero-length case, such as a deleted marker,
        // loops zero times.
        for (size_t done = 0; done < length;) {
            size_t piece = length - done < kChunk ? length - done : kChunk;
            if (flash_->read(flash_->context, data_address + done, chunk, piece) != 0 ||
                flash_->program(flash_->context, address + kObjectHeaderSize + done, chunk, piece) != 0) {
                return ECODE_NVM3_ERR_WRITE_FAILED;
            }
            done += piece;
        }
    }
    // The cache is updated only after every program call succeeded.
    remember(key, Location{address, sequence, static_cast<uint16_t>(length), type});
    return ECODE_NVM3_OK;
}

uint32_t Nvm3Store::live_bytes() {
    uint32_t total = 0;
    // With a complete cache, the cache entries are exactly the newest copies, deleted markers
    // included (16 bytes each).
    if (cache_complete_) {
        for (uint32_t i = 0; i < cache_used_; ++i) {
            total += kObjectHeaderSize + align4(cache_[i].location.length);
        }
        return total;
    }
    for (uint32_t page = 0; page < page_count(); ++page) {
        if (state_[page] != PageState::Valid) continue;
        walk(page, [&](uint32_t address, const ObjectHeader& header, bool valid) {
            Location newest;
            // Only an object that is its key's newest copy counts as live.
            if (valid && find(header.key, &newest) && newest.address == address) {
                total += kObjectHeaderSize + align4(header.type_length & 0xFFFF);
            }
        });
    }
    return total;
}

bool Nvm3Store::key_elsewhere(uint32_t key, uint32_t except_page) {
    bool found = false;
    for (uint32_t page = 0; page < page_count() && !found; ++page) {
        if (state_[page] != PageState::Valid || page == except_page) continue;
        // Any header counts, valid or not; found stops the page loop but not the walk of the
        // current page.
        walk(page, [&](uint32_t, const ObjectHeader& header, bool) {
            if (header.key == key) found = true;
        });
    }
    return found;
}

Ecode_t Nvm3Store::collect(uint32_t page) {
    Ecode_t status = ECODE_NVM3_OK;
    walk(page, [&](uint32_t address, const ObjectHeader& header, bool valid) {
        Location newest;
        // After the first failure, the remaining visits do nothing; stale, invalid and superseded
        // objects are dropped.
        if (status != ECODE_NVM3_OK || !valid || !find(header.key, &newest) ||
            newest.address != address) {
            return;
        }
        uint8_t type = static_cast<uint8_t>((header.type_length >> 16) & 0xFF);
        uint32_t length = header.type_length & 0xFFFF;
        // A deleted marker is dropped only if no copy of its key remains on another page;
        // otherwise an older copy would reappear.
        if (type == kTypeDeleted && !key_elsewhere(header.key, page)) {
            // Nothing older left to hide: the marker goes with the page.
            for (uint32_t i = 0; i < cache_used_; ++i) {
                // Removes the entry by moving the last one into its slot.
                if (cache_[i].key == header.key) cache_[i] = cache_[--cache_used_];
            }
            return;
        }
        if (write_offset_ + kObjectHeaderSize + align4(length) > kPageSize) {
            status = open_new_page();
            if (status != ECODE_NVM3_OK) return;
        }
        // A fresh sequence lets the copy outrank the original. If power is cut before the erase,
        // both copies hold the same data and the copy wins.
        status = append_raw(header.key, type, next_sequence_++, nullptr,
                            address + kObjectHeaderSize, length);
    });
    if (status != ECODE_NVM3_OK) return status;
    ++collections_;
    // The page is erased only after all live objects were copied.
    return erase_page(page);
}

uint32_t Nvm3Store::live_in_page(uint32_t page, uint32_t except_key) {
    uint32_t total = 0;
    walk(page, [&](uint32_t address, const ObjectHeader& header, bool valid) {
        Location newest;
        // Passing kErased as except_key excludes nothing, since append refuses that key.
        if (valid && header.key != except_key && find(header.key, &newest) &&
            newest.address == address) {
            total += kObjectHeaderSize + align4(header.type_length & 0xFFFF);
        }
    });
    return total;
}

Ecode_t Nvm3Store::make_room(uint32_t key, size_t bytes) {
    const uint32_t payload = kPageSize - kPageHeaderSize;
    // Usable space leaves out one spare page and every page header: (pages - 1) * (kPageSize -
    // 16).
    uint32_t capacity = (page_count() - 1) * payload;
    // The version being replaced stops counting once the new one is in.
    Location current;
    // A deleted or absent key's replacement is counted as 16 bytes if its marker exists, or 0 if
    // the key is unknown.
    uint32_t replaced = find(key, &current) ? kObjectHeaderSize + align4(current.length) : 0;
    // Fails early when even full compaction could not fit the object.
    if (live_bytes() - replaced + bytes > capacity) return ECODE_NVM3_ERR_STORAGE_FULL;
    // The number of rounds is bounded; each round opens a page or collects one.
    for (uint32_t round = 0; round < 2 * page_count(); ++round) {
        // Done once the active page can take the bytes.
        if (has_active_ && write_offset_ + bytes <= kPageSize) return ECODE_NVM3_OK;
        // One page stays spare for the copies of a collection.
        if (free_pages() >= 2 || !has_active_) {
            Ecode_t status = open_new_page();
            if (status != ECODE_NVM3_OK) return status;
            continue;
        }
        // The page with the least live data (the oldest among equals) is collected next.
        uint32_t victim = page_count();
        uint32_t victim_live = 0;
        for (uint32_t page = 0; page < page_count(); ++page) {
            if (state_[page] != PageState::Valid || page == active_page_) continue;
            // kErased as except_key counts every live object in the page.
            uint32_t live = live_in_page(page, kErased);
            if (victim == page_count() || live < victim_live ||
                (live == victim_live && page_sequence_[page] < page_sequence_[victim])) {
                victim = page;
                victim_live = live;
            }
        }
        uint32_t room = kPageSize - write_offset_;
        // A victim is collected whenever all its live data fits in the active page's remaining
        // room.
        if (victim != page_count() && victim_live <= room) {
            Ecode_t status = collect(victim);
            if (status != ECODE_NVM3_OK) return status;
            continue;
        }
        // No spare page left and the victim does not fit, so nothing can be reclaimed.
        if (free_pages() == 0) return ECODE_NVM3_ERR_STORAGE_FULL;
        // Only the spare is left. The new version goes there first when the victim's other
        // live objects still fit behind it: then the version it replaces is dead and the
        // victim can be collected into what is left of the page.
        if (victim == page_count() || live_in_page(victim, key) + bytes <= payload) {
            Ecode_t status = open_new_page();
            if (status != ECODE_NVM3_OK) return status;
            continue;
        }
        // The victim's live data exceeds what the spare could take along with the new object, so
        // it is collected; collect opens the spare itself when the active page fills.
        Ecode_t status = collect(victim);
        if (status != ECODE_NVM3_OK) return status;
    }
    // After the rounds, only whether the active page has room decides the result.
    return has_active_ && write_offset_ + bytes <= kPageSize ? ECODE_NVM3_OK
                                                             : ECODE_NVM3_ERR_STORAGE_FULL;
}

Ecode_t Nvm3Store::append(uint32_t key, uint8_t type, const void* data, size_t length) {
    // kErased is refused as a key; make_room uses it as the value for no key.
    if (key == kErased) return ECODE_NVM3_ERR_KEY_INVALID;
    // Example: 10 data bytes occupy 16 + 12 = 28 bytes of page.
    uint32_t bytes = kObjectHeaderSize + align4(static_cast<uint32_t>(length));
    if (!has_active_ || write_offset_ + bytes > kPageSize) {
        Ecode_t status = make_room(key, bytes);
        if (status != ECODE_NVM3_OK) return status;
    }
    // The sequence is taken after make_room, so the new object outranks every copy made by
    // collection.
    return append_raw(key, type, next_sequence_++, data, 0, length);
}

// ---------------------------------------------------------------- operations

Ecode_t Nvm3Store::object_info(uint32_t key, uint32_t* type, size_t* size) {
    if (!is_open()) return ECODE_NVM3_ERR_NOT_OPENED;
    Location location;
    // A deleted marker reports the key as not found.
    if (!find(key, &location) || location.type == kTypeDeleted) return ECODE_NVM3_ERR_KEY_NOT_FOUND;
    if (type) *type = location.type == kTypeCounter ? NVM3_OBJECTTYPE_COUNTER : NVM3_OBJECTTYPE_DATA;
    // Counters always report 4, the only length walk accepts for them.
    if (size) *size = location.length;
    return ECODE_NVM3_OK;
}

Ecode_t Nvm3Store::read_partial(uint32_t key, void* value, size_t offset, size_t size) {
    if (!is_open()) return ECODE_NVM3_ERR_NOT_OPENED;
    if (value == nullptr && size > 0) return ECODE_NVM3_ERR_PARAMETER;
    Location location;
    if (!find(key, &location) || location.type == kTypeDeleted) return ECODE_NVM3_ERR_KEY_NOT_FOUND;
    if (location.type != kTypeData) return ECODE_NVM3_ERR_OBJECT_IS_NOT_DATA;
    // Bounds are tested without overflow: offset first, then the space left. With length 10,
    // offset 8 and size 3, 3 > 2 fails.
    if (offset > location.length || size > location.length - offset) {
        return ECODE_NVM3_ERR_READ_DATA_SIZE;
    }
    // A zero-size read at any offset up to the length succeeds without touching flash.
    if (size == 0) return ECODE_NVM3_OK;
    return flash_->read(flash_->context, location.address + kObjectHeaderSize + offset, value, size) == 0
               ? ECODE_NVM3_OK
               : ECODE_NVM3_ERR_READ_FAILED;
}

Ecode_t Nvm3Store::read_data(uint32_t key, void* value, size_t size) {
    // Reads the first size bytes; only a size larger than the object fails, with READ_DATA_SIZE.
    return read_partial(key, value, 0, size);
}

Ecode_t Nvm3Store::write_data(uint32_t key, const void* value, size_t size) {
    if (!is_open()) return ECODE_NVM3_ERR_NOT_OPENED;
    // The size limit is checked before the null-pointer test.
    if (size > NVM3_MAX_OBJECT_SIZE) return ECODE_NVM3_ERR_WRITE_DATA_SIZE;
    if (value == nullptr && size > 0) return ECODE_NVM3_ERR_PARAMETER;
    return append(key, kTypeData, value, size);
}

Ecode_t Nvm3Store::read_counter(uint32_t key, uint32_t* value) {
    if (!is_open()) return ECODE_NVM3_ERR_NOT_OPENED;
    if (value == nullptr) return ECODE_NVM3_ERR_PARAMETER;
    Location location;
    if (!find(key, &location) || location.type == kTypeDeleted) return ECODE_NVM3_ERR_KEY_NOT_FOUND;
    if (location.type != kTypeCounter) return ECODE_NVM3_ERR_OBJECT_IS_NOT_A_COUNTER;
    // The counter is read as its 4 raw stored bytes.
    return flash_->read(flash_->context, location.address + kObjectHeaderSize, value, 4) == 0
               ? ECODE_NVM3_OK
               : ECODE_NVM3_ERR_READ_FAILED;
}

Ecode_t Nvm3Store::write_counter(uint32_t key, uint32_t value) {
    if (!is_open()) return ECODE_NVM3_ERR_NOT_OPENED;
    return append(key, kTypeCounter, &value, sizeof(value));
}

Ecode_t Nvm3Store::increment_counter(uint32_t key, uint32_t* new_value) {
    uint32_t value = 0;
    Ecode_t status = read_counter(key, &value);
    // A missing counter starts from 0, so the first increment stores 1; other errors, such as a
    // data object, are returned.
    if (status == ECODE_NVM3_ERR_KEY_NOT_FOUND) {
        value = 0;
    } else if (status != ECODE_NVM3_OK) {
        return status;
    }
    // Unsigned arithmetic: UINT32_MAX wraps to 0.
    ++value;
    status = write_counter(key, value);
    // new_value is written only after the new counter is stored.
    if (status == ECODE_NVM3_OK && new_value != nullptr) *new_value = value;
    return status;
}

Ecode_t Nvm3Store::delete_object(uint32_t key) {
    if (!is_open()) return ECODE_NVM3_ERR_NOT_OPENED;
    Location location;
    if (!find(key, &location) || location.type == kTypeDeleted) return ECODE_NVM3_ERR_KEY_NOT_FOUND;
    // Deletion appends a zero-length marker; older copies stay hidden until collection drops them.
    return append(key, kTypeDeleted, nullptr, 0);
}

size_t Nvm3Store::count_objects() {
    if (!is_open()) return 0;
    size_t count = 0;
    // With a complete cache, the non-deleted cache entries are the answer.
    if (cache_complete_) {
        for (uint32_t i = 0; i < cache_used_; ++i) count += cache_[i].location.type != kTypeDeleted;
        return count;
    }
    for (uint32_t page = 0; page < page_count(); ++page) {
        if (state_[page] != PageState::Valid) continue;
        // Otherwise each newest, non-deleted copy is counted as it is met in flash.
        walk(page, [&](uint32_t address, const ObjectHeader& header, bool valid) {
            Location newest;
            if (valid && find(header.key, &newest) && newest.address == address &&
                newest.type != kTypeDeleted) {
                ++count;
            }
        });
    }
    return count;
}

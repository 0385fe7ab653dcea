// The one build record of this firmware.
#include <version/version.h>

#include "version_data.h"

// Fields follow Version's declared order: magic, major 1, minor 1, then the build's strings;
// VERSION_DIRTY is turned into a bool by comparing it with zero.
static const Version build_version = {
    VERSION_MAGIC,         1, 1, VERSION_GIT_HASH, VERSION_GIT_BRANCH, VERSION_BUILD_DATE,
    VERSION_TEXT,          VERSION_TARGET, VERSION_DIRTY != 0, VERSION_FIRMWARE_ORIGIN,
    VERSION_GIT_ORIGIN,
};

// A null record falls back to this build's own record, so each accessor that uses it can take
// nullptr.
static const Version* or_build(const Version* v) { return v ? v : &build_version; }

// Always the address of the static record, never null.
const Version* version_get(void) { return &build_version; }
const char* version_get_githash(const Version* v) { return or_build(v)->git_hash; }
const char* version_get_gitbranch(const Version* v) { return or_build(v)->git_branch; }
// Ignores its argument and returns "0" for every record.
const char* version_get_gitbranchnum(const Version*) { return "0"; }
const char* version_get_builddate(const Version* v) { return or_build(v)->build_date; }
const char* version_get_version(const Version* v) { return or_build(v)->version; }
uint8_t version_get_target(const Version* v) { return or_build(v)->target; }
// Skips or_build, so a null record yields false even when this build is dirty.
bool version_get_dirty_flag(const Version* v) { return v ? v->build_is_dirty : false; }
const char* version_get_firmware_origin(const Version* v) { return or_build(v)->firmware_origin; }
const char* version_get_git_origin(const Version* v) { return or_build(v)->git_origin; }

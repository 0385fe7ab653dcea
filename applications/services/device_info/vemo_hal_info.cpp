// The device's property source: the build record, the NWP's firmware version and addresses,
// the chip's security configuration from its boot record and the key backup's enclave check.
// Runs on the caller's thread; the NWP is asked up to 10 times.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include <system/crypto_backup/crypto_backup.h>
#include <vemo/core/log.h>
#include <vemo/core/record.h>
#include <vemo/core/string.h>
#include <vemo/hal/vemo_hal_info.h>
#include <version/version.h>
#include <wiseconnect/sl_wifi_device.h>

#define TAG "VemoHalInfo"

namespace {

// Attempts run back to back; the retry loop has no delay between them.
constexpr int kNwpAttempts = 10;

// Each string starts as "unknown" and is overwritten only as the matching read succeeds. A partial
// attempt can set the version while the addresses stay "unknown" until a later attempt.
struct VemoHalInfoNwp {
    VemoString* firmware_version;
    VemoString* mac_ble;
    VemoString* mac_wifi;
};

// Indexed only by two-bit fields, so indices 0 to 3 always fall inside the table.
const char* const kModes[] = {"none", "ctr", "xts", "unknown"};

// chip_id and rom_id are printed with no separator between them, followed by six dotted decimal
// fields.
void sl_rps_format_nwp_version(VemoString* out, const sl_wifi_firmware_version_t& v) {
    vemo_string_printf(out, "%x%x.%u.%u.%u.%u.%u.%u", v.chip_id, v.rom_id, v.major, v.minor,
                       v.security_version, v.patch_num, v.customer_id, v.build_num);
}

// With reversed set, b[5] is printed first.
void format_mac(VemoString* out, const uint8_t* b, bool reversed) {
    if (reversed) {
        vemo_string_printf(out, "%02x:%02x:%02x:%02x:%02x:%02x", b[5], b[4], b[3], b[2], b[1], b[0]);
    } else {
        vemo_string_printf(out, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    }
}

// One attempt: version, BLE address, Wi-Fi MAC, stopping at the first failure.
bool read_nwp_once(VemoHalInfoNwp* nwp) {
    sl_wifi_firmware_version_t version;
    if (sl_wifi_get_firmware_version(&version) != SL_STATUS_OK) return false;
    sl_rps_format_nwp_version(nwp->firmware_version, version);
    uint8_t ble[6];
    if (rsi_bt_get_local_device_address(ble) != SL_STATUS_OK) return false;
    format_mac(nwp->mac_ble, ble, true);
    sl_mac_address_t mac;
    if (sl_wifi_get_mac_address(SL_WIFI_CLIENT_INTERFACE, &mac) != SL_STATUS_OK) return false;
    format_mac(nwp->mac_wifi, mac.octet, false);
    return true;
}

void vemo_hal_info_get_nwp(VemoHalInfoNwp* nwp) {
    // The Wi-Fi service starts the NWP before it publishes its record.
    vemo_record_open("wifi");
    bool read = false;
    // The loop stops at the first attempt that completes all three reads.
    for (int attempt = 0; attempt < kNwpAttempts && !read; ++attempt) read = read_nwp_once(nwp);
    if (!read) vemo_log_print_format(VemoLogLevelError, TAG, "Failed to get NWP info");
    vemo_record_close("wifi");
}

// Builds keys from parts and hands each property on.
class Lister {
   public:
    // key_ and value_ are reused for every property. The pointers handed to the callback stay
    // valid only until the next call.
    Lister(PropertyValueCallback callback, char separator, void* context)
        : callback_(callback), separator_(separator), context_(context), key_(vemo_string_alloc()),
          value_(vemo_string_alloc()) {}
    ~Lister() {
        vemo_string_free(key_);
        vemo_string_free(value_);
    }
    Lister(const Lister&) = delete;
    Lister& operator=(const Lister&) = delete;

    void text(std::initializer_list<const char*> parts, const char* value, bool last = false) {
        // The key is rebuilt from scratch for each property. The separator goes only between
        // parts, so {"sl","wifi","mac"} with '_' gives "sl_wifi_mac".
        vemo_string_reset(key_);
        for (const char* part : parts) {
            if (!vemo_string_empty(key_)) vemo_string_push_back(key_, separator_);
            vemo_string_cat_str(key_, part);
        }
        callback_(vemo_string_get_cstr(key_), value, last, context_);
    }
    void flag(std::initializer_list<const char*> parts, bool value) {
        text(parts, value ? "true" : "false");
    }
    void number(std::initializer_list<const char*> parts, int value) {
        // The number is formatted into value_, which text passes on without copying.
        vemo_string_printf(value_, "%d", value);
        text(parts, vemo_string_get_cstr(value_));
    }

   private:
    PropertyValueCallback callback_;
    char separator_;
    void* context_;
    VemoString* key_;
    VemoString* value_;
};

// Returns bit n of byte. For example, bit(0x80, 7) is true and bit(0x80, 6) is false.
bool bit(uint8_t byte, unsigned n) { return (byte >> n) & 1u; }

}  // namespace

extern "C" void vemo_hal_info_get(PropertyValueCallback callback, char separator, void* context) {
    const Version* version = version_get();
    // Without a version record, no property is sent at all, including none marked last.
    if (version == nullptr) return;
    VemoHalInfoNwp nwp = {vemo_string_alloc_set_str("unknown"), vemo_string_alloc_set_str("unknown"),
                          vemo_string_alloc_set_str("unknown")};
    vemo_hal_info_get_nwp(&nwp);
    // On the heap: callers run on stacks of 1 KiB (the start-up hook that sends the list).
    auto* b = static_cast<uint8_t*>(malloc(VEMO_HAL_INFO_BOOT_RECORD_SIZE));
    // After a failed read every byte is 0xFF. Then every bit() flag reads true, the negated flags
    // read false, both modes give index 3 ("unknown"), and the variant is "ff".
    if (!vemo_hal_info_read_boot_record(0, b, VEMO_HAL_INFO_BOOT_RECORD_SIZE)) {
        memset(b, 0xFF, VEMO_HAL_INFO_BOOT_RECORD_SIZE);
    }

    // The Lister frees its two strings when the function returns, after the cleanup below.
    Lister list(callback, separator, context);
    // The order of these calls sets the order of the properties the registry and the test see.
    list.text({"sl", "firmware", "commit"}, version_get_githash(version));
    list.flag({"sl", "firmware", "commit", "dirty"}, version_get_dirty_flag(version));
    list.text({"sl", "firmware", "branch"}, version_get_gitbranch(version));
    list.text({"sl", "firmware", "version"}, version_get_version(version));
    list.text({"sl", "firmware", "builddate"}, version_get_builddate(version));
    list.number({"sl", "firmware", "target"}, version_get_target(version));
    list.number({"sl", "firmware", "api", "major"}, 0);
    list.number({"sl", "firmware", "api", "minor"}, 0);
    list.text({"sl", "firmware", "origin", "fork"}, version_get_firmware_origin(version));
    list.text({"sl", "firmware", "origin", "git"}, version_get_git_origin(version));
    list.text({"sl", "wifi", "mac"}, vemo_string_get_cstr(nwp.mac_wifi));
    list.text({"sl", "ble", "mac"}, vemo_string_get_cstr(nwp.mac_ble));
    list.text({"sl", "nwp", "firmware"}, vemo_string_get_cstr(nwp.firmware_version));
    list.flag({"sl", "nwp", "antirollback"}, bit(b[0x151], 7));
    list.flag({"sl", "nwp", "signature"}, bit(b[0x152], 0));
    // Bits 1 and 2 select the kModes entry. For example, a byte of 0x04 gives (0x04 >> 1) & 3 = 2,
    // which is "xts".
    list.text({"sl", "nwp", "encrypt"}, kModes[(b[0x157] >> 1) & 3]);
    list.flag({"sl", "nwp", "secureboot"}, bit(b[0x151], 6));
    list.flag({"sl", "m4", "antirollback"}, bit(b[0x152], 1));
    list.flag({"sl", "m4", "signature"}, bit(b[0x152], 2));
    list.flag({"sl", "m4", "encrypt"}, bit(b[0x159], 5));
    list.flag({"sl", "m4", "secureboot"}, bit(b[0x159], 4));
    list.text({"sl", "m4", "encryptionmode"}, kModes[(b[0x165] >> 4) & 3]);
    // These bits are inverted, so a set bit is reported as false.
    list.flag({"sl", "m4", "accessfromtass"}, !bit(b[0x162], 4));
    list.flag({"sl", "m4", "debug"}, !bit(b[0x162], 2));
    list.flag({"sl", "enclave", "valid"}, crypto_backup_verify_enclave());
    list.flag({"sl", "nwp", "debug"}, !bit(b[0x15F], 4));
    // Four bytes hold two hex digits plus the terminator.
    char variant[4];
    snprintf(variant, sizeof(variant), "%02x", b[0x194]);
    // Only this final property is passed with last=true.
    list.text({"sl", "mbr", "variant"}, variant, true);

    free(b);
    vemo_string_free(nwp.firmware_version);
    vemo_string_free(nwp.mac_ble);
    vemo_string_free(nwp.mac_wifi);
}

// The simulated NWP's state directory: identity (device id, MAC addresses, firmware
// version), per-device secret, boot record, common flash and NVM3 flash. Every binary file
// starts with a 24-byte header naming its kind and the device it belongs to, so a file from
// another device or a damaged one is refused at start with the file and the reason.
#pragma once

#include <stdint.h>

#include <array>
#include <string>

#include "sim_nor_flash.h"

constexpr uint32_t kSimNwpCommonFlashSize = 0x5000;
constexpr uint32_t kSimNwpCommonFlashSector = 0x1000;
constexpr uint32_t kSimNwpNvm3FlashSize = 40960;
constexpr uint32_t kSimNwpNvm3FlashPage = 4096;
constexpr uint32_t kSimNwpBootRecordSize = 512;
constexpr uint32_t kSimNwpSecretSize = 32;

struct SimNwpIdentity {
    uint64_t device_id = 0;
    std::array<uint8_t, 6> wifi_mac{};
    std::array<uint8_t, 6> ble_mac{};  // most significant byte first, as printed
    // chip_id, rom_id, major, minor, security, patch, customer_id, build
    std::array<uint8_t, 8> firmware{};
};

class SimNwpState {
   public:
    SimNwpState();
    ~SimNwpState();
    SimNwpState(const SimNwpState&) = delete;
    SimNwpState& operator=(const SimNwpState&) = delete;

    // dir empty: a fresh temporary directory, gone when the process ends (even after a
    // crash). dir missing or empty: a fresh device from seed, kept. Otherwise the device
    // stored there. False with "FILE: reason" in *error when the directory cannot serve.
    bool open(const std::string& dir, uint64_t seed, std::string* error);
    void close();
    // Power cycle: flash images reloaded from their files.
    bool reload(std::string* error);

    // A device created from now on carries the Matter development identity.
    void set_matter_identity(bool provisioned) { matter_identity_ = provisioned; }
    bool is_open() const { return open_; }
    bool temporary() const { return temporary_; }
    const std::string& dir() const { return dir_; }
    const SimNwpIdentity& identity() const { return identity_; }
    const uint8_t* secret() const { return secret_.data(); }
    const uint8_t* boot_record() const { return boot_record_.data(); }
    SimNorFlash& common_flash() { return common_flash_; }
    SimNorFlash& nvm3_flash() { return nvm3_flash_; }

   private:
    bool create(uint64_t seed, std::string* error);
    bool load(std::string* error);
    std::string path(const char* name) const { return dir_ + "/" + name; }

    bool open_ = false;
    bool matter_identity_ = false;
    bool temporary_ = false;
    std::string dir_;
    SimNwpIdentity identity_;
    std::array<uint8_t, kSimNwpSecretSize> secret_{};
    std::array<uint8_t, kSimNwpBootRecordSize> boot_record_{};
    SimNorFlash common_flash_;
    SimNorFlash nvm3_flash_;
    int common_fd_ = -1;
    int nvm3_fd_ = -1;
};

// varo-link backup: the whole key store region of the coprocessor, byte for byte, over the
// key backup channel: save it to a file, restore it from one, or wipe it.
#pragma once

#include <system/crypto_backup/crypto_backup_messages.h>
#include <stdint.h>

#include <string>
#include <vector>

struct BackupArgs {
    enum class Action { Save, Restore, Wipe } action = Action::Save;
    std::string file;
    bool json = false;
};

// From the words after "backup". False with the reason for anything else.
bool backup_parse(const std::vector<std::string>& args, BackupArgs* parsed, std::string* why);
// One 524-byte message; data (at most 512 bytes) goes to address.
std::vector<uint8_t> backup_message(CryptoBackupCmd cmd, uint32_t address,
                                    const std::vector<uint8_t>& data = {});
// Splits a received message; false when it is not 524 bytes or its size field is above 512.
bool backup_unpack(const std::vector<uint8_t>& message, uint32_t* cmd,
                   std::vector<uint8_t>* data);
// Whether a restore file has the region's size; false with the reason.
bool backup_check_image(const std::vector<uint8_t>& image, std::string* why);

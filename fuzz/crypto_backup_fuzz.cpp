// Fuzz target "crypto_backup": commands on the CryptoBackup channel into the booted firmware.
// Input, repeated: a byte k; k < 0x80 sends a raw payload of (k & 0x7F) * 8 bytes (cut to
// what is left); k >= 0x80 builds a 524-byte command from the next 8 bytes (cmd % 8, an
// address that is mostly a 512-byte piece of the region, a data size that is mostly up to
// 512) and up to 16 data bytes (the rest 0xFF or 0x00). Besides crashes: a command of another
// size gets one Nack; Read gives Ask and 40 pieces equal to the flash; Write and UserDataWipe
// one Ask or Nack, Ask only inside the region and with the flash then holding the data;
// NwpInit and NwpDeinit one Ask; any other command no answer.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <chip/nwp/sim_nwp.h>
#include <system/crypto_backup/crypto_backup_messages.h>

#include <vector>

#include "support/fuzz_runtime.h"
#include "support/fuzz_system.h"

namespace {

constexpr size_t kMaxCommands = 8;
constexpr uint64_t kSettleMs = 20;
// A whole dump: 40 pieces 10 ms apart.
constexpr uint64_t kDumpMs = 450;
// Five 4 KiB sectors of 45 ms each.
constexpr uint64_t kWipeMs = 300;

std::vector<uint8_t> flash_now() {
    std::vector<uint8_t> bytes(CRYPTO_BACKUP_REGION_SIZE);
    if (sim_nwp_state().common_flash().read(0, bytes.data(), bytes.size()) != SimFlashResult::Ok) {
        fuzz_fail("could not read the simulated flash");
    }
    return bytes;
}

uint32_t cmd_of(const std::vector<uint8_t>& message) {
    CryptoBackupEvent e;
    memcpy(&e, message.data(), sizeof(e));
    return e.cmd;
}

void expect_one(const std::vector<std::vector<uint8_t>>& answers, bool ask_allowed) {
    if (answers.size() != 1 || answers[0].size() != CRYPTO_BACKUP_EVENT_SIZE) {
        fprintf(stderr, "%zu answers\n", answers.size());
        fuzz_fail("a command was not answered exactly once with 524 bytes");
    }
    const uint32_t cmd = cmd_of(answers[0]);
    if (cmd != CryptoBackupCmdAsk && cmd != CryptoBackupCmdNack) fuzz_fail("an answer other than Ask or Nack");
    if (cmd == CryptoBackupCmdAsk && !ask_allowed) fuzz_fail("Ask for a command that must be refused");
}

void check(const std::vector<uint8_t>& sent, const std::vector<uint8_t>& before,
           const std::vector<std::vector<uint8_t>>& answers) {
    const std::vector<uint8_t> after = flash_now();
    if (sent.size() != CRYPTO_BACKUP_EVENT_SIZE) {
        expect_one(answers, false);
        if (after != before) fuzz_fail("a malformed command changed the flash");
        return;
    }
    CryptoBackupEvent e;
    memcpy(&e, sent.data(), sizeof(e));
    switch (e.cmd) {
        case CryptoBackupCmdRead: {
            if (answers.size() != 1 + CRYPTO_BACKUP_DUMP_MESSAGES) fuzz_fail("a dump of the wrong length");
            if (cmd_of(answers[0]) != CryptoBackupCmdAsk) fuzz_fail("a dump without its Ask");
            for (size_t i = 0; i < CRYPTO_BACKUP_DUMP_MESSAGES; ++i) {
                CryptoBackupEvent piece;
                memcpy(&piece, answers[i + 1].data(), sizeof(piece));
                if (piece.cmd != CryptoBackupCmdRead || piece.data_size != CRYPTO_BACKUP_DATA_MAX ||
                    memcmp(piece.data, before.data() + i * CRYPTO_BACKUP_DATA_MAX, CRYPTO_BACKUP_DATA_MAX) != 0) {
                    fuzz_fail("a dump piece differs from the flash");
                }
            }
            if (after != before) fuzz_fail("a dump changed the flash");
            return;
        }
        case CryptoBackupCmdWrite: {
            const bool inside = e.data_size <= CRYPTO_BACKUP_DATA_MAX && e.address < CRYPTO_BACKUP_REGION_SIZE &&
                                e.data_size <= CRYPTO_BACKUP_REGION_SIZE - e.address;
            expect_one(answers, inside);
            if (cmd_of(answers[0]) == CryptoBackupCmdAsk &&
                memcmp(after.data() + e.address, e.data, e.data_size) != 0) {
                fuzz_fail("Ask for a write that the flash does not hold");
            }
            if (!inside && after != before) fuzz_fail("a refused write changed the flash");
            return;
        }
        case CryptoBackupCmdUserDataWipe:
            expect_one(answers, true);
            if (cmd_of(answers[0]) == CryptoBackupCmdAsk &&
                after != std::vector<uint8_t>(CRYPTO_BACKUP_REGION_SIZE, 0xFF)) {
                fuzz_fail("Ask for a wipe that left data");
            }
            return;
        case CryptoBackupCmdNwpInit:
        case CryptoBackupCmdNwpDeinit:
            expect_one(answers, true);
            if (cmd_of(answers[0]) != CryptoBackupCmdAsk) fuzz_fail("NwpInit or NwpDeinit refused");
            if (after != before) fuzz_fail("NwpInit or NwpDeinit changed the flash");
            return;
        default:
            if (!answers.empty()) fuzz_fail("an unknown command was answered");
            if (after != before) fuzz_fail("an unknown command changed the flash");
            return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_system::boot();
    fuzz_system::wait_announced(fuzz_system::kCryptoBackup, 5000);
    // The settings store comes up once the Wi-Fi service has started the NWP; let that
    // happen before the first input, so every input finds the same system.
    fuzz_system::run(3000);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 0;
    fuzz_system::KeyRequestInput in;
    for (size_t n = 0; n < kMaxCommands && fuzz_system::next_key_request(data, size, &at, &in); ++n) {
        std::vector<uint8_t> command = in.raw;
        uint32_t cmd = UINT32_MAX;
        if (in.k >= 0x80) {
            CryptoBackupEvent e;
            memset(&e, (in.k & 0x20) ? 0x00 : 0xFF, sizeof(e));
            e.cmd = in.fields[0] % 8;
            if (in.fields[0] == 0xFF) e.cmd = CryptoBackupCmdError;
            memcpy(&e.address, in.fields + 1, 4);
            if (!(in.k & 0x40)) e.address = (e.address % 48) * CRYPTO_BACKUP_DATA_MAX;  // mostly pieces, some past the end
            e.data_size = static_cast<uint32_t>(in.fields[5] | in.fields[6] << 8 | in.fields[7] << 16);
            if (!(in.k & 0x10)) e.data_size %= CRYPTO_BACKUP_DATA_MAX + 2;
            memcpy(e.data, in.data, in.data_size);
            cmd = e.cmd;
            command.assign(reinterpret_cast<uint8_t*>(&e), reinterpret_cast<uint8_t*>(&e) + sizeof(e));
        }
        const std::vector<uint8_t> before = flash_now();
        fuzz_system::send_frame(fuzz_system::kCryptoBackup, command);
        fuzz_system::run(cmd == CryptoBackupCmdRead          ? kDumpMs
                         : cmd == CryptoBackupCmdUserDataWipe ? kWipeMs
                                                              : kSettleMs);
        check(command, before, fuzz_system::take_messages(fuzz_system::kCryptoBackup));
    }
    return 0;
}

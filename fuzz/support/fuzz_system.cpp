// Boot, frame injection, bounded runs and returning services to a known state for the
// system-level fuzz targets. Runs on the driver's side of the simulator (the processor is
// halted whenever this code runs), as the system tests do.
#include "support/fuzz_system.h"

#include <string.h>

#include <algorithm>
#include <iterator>

#include <board/sim_board.h>
#include <chip/nwp/sim_nwp.h>
#include <services/intercom/intercom_frame.h>
#include <system/crypto_backup/crypto_backup_i.h>
#include <support/host_peer.h>
#include <vemo/vemo_main.h>

#include "support/fuzz_runtime.h"

namespace fuzz_system {
namespace {

// Long enough for a receive callback that holds the host off (a full queue, a shell
// reading slowly), far shorter than any wait the host should ever see.
constexpr uint64_t kDrainLimitMs = 5000;
// A session must come back within this after Disconnect: commands notice a closed session
// within 100 ms.
constexpr uint64_t kSessionLimitMs = 5000;
// A busy session's teardown and the queued messages behind it take far less.
constexpr uint64_t kSpawnRetryMs = 1000;
const char* const kLinkLost = "Unrecoverable error encountered";
const char* const kQueueFull = "Event queue full";
const char* const kWelcome = "\033[38;2;255;130;0m\r\n\033[97mWelcome to VARO Bar";

HostPeer* host = nullptr;
uint32_t key_flash_at = 0;  // where the next provisioned slot goes
std::vector<std::vector<uint8_t>> cli_messages;
std::vector<std::vector<uint8_t>> key_messages[2];  // CryptoBackup, TlsCrypto
std::vector<std::vector<uint8_t>> ble_messages;
IntercomFrame frame;

void reset_entry() { vemo_main(); }

// Moves the messages out but keeps the list's own storage, which would otherwise be allocated
// in one input and freed in another.
std::vector<std::vector<uint8_t>> take_all(std::vector<std::vector<uint8_t>>& messages) {
    std::vector<std::vector<uint8_t>> taken(std::make_move_iterator(messages.begin()),
                                            std::make_move_iterator(messages.end()));
    messages.clear();
    return taken;
}

void drain() {
    for (uint64_t waited = 0; sim_wire_pending_to_coprocessor() > 0 && waited < kDrainLimitMs;
         ++waited) {
        sim_run_for_ms(1);
    }
}

void check_link() {
    if (fuzz_log_count(kLinkLost) != 0) fuzz_fail("the firmware's end of the link failed");
    if (host->link().state() != HostLinkState::Synced) {
        fprintf(stderr, "host link: %s\n", host->link().error().c_str());
        fuzz_fail("the host's end of the link failed");
    }
    // Still bytes waiting after the drain: the receive path stopped (after a link error its
    // RTS stays off) or has held the host off for seconds.
    if (sim_wire_pending_to_coprocessor() > 0) fuzz_fail("the coprocessor stopped taking frames");
}

}  // namespace

void boot() {
    if (host) return;
    host = new HostPeer();
    // Only Cli messages are kept, and only until taken.
    host->link().set_frame_observer([](uint8_t, const uint8_t*, size_t) {});
    for (uint8_t channel : {kCryptoBackup, kTlsCrypto}) {
        host->link().open_channel(channel, [channel](const uint8_t* data, size_t size) {
            key_messages[channel - kCryptoBackup].emplace_back(data, data + size);
        });
    }
    host->link().open_channel(kBle, [](const uint8_t* data, size_t size) { ble_messages.emplace_back(data, data + size); });
    host->link().open_channel(kCli, [](const uint8_t* data, size_t size) {
        // This side sends Disconnect alone, or Data of 1 to 63 bytes.
        const bool disconnect = size == 1 && data[0] == 0x40;
        const bool text = size >= 2 && data[0] >> 6 == 2 && (data[0] & 0x3F) == size - 1;
        if (!disconnect && !text) fuzz_fail("malformed Cli message from the coprocessor");
        cli_messages.emplace_back(data, data + size);
    });
    fuzz_log_count(kLinkLost);
    fuzz_log_count(kQueueFull);
    host->start();
    fuzz_power_on(reset_entry);
    for (int i = 0; i < 2000; ++i) {
        sim_run_for_ms(1);
        if (host->link().channel_announced(kStatusLights) && host->link().channel_announced(kCli)) {
            break;
        }
    }
    if (!host->link().channel_announced(kStatusLights) || !host->link().channel_announced(kCli)) {
        fuzz_fail("the link did not come up at boot");
    }
    sim_run_for_ms(10);
    cli_messages.clear();
}

void send_frame(uint8_t channel_id, const uint8_t* data, size_t size, uint8_t fill) {
    memset(&frame, fill, sizeof(frame));
    intercom_build_frame(&frame, channel_id, data, size);
    sim_wire_send(reinterpret_cast<const uint8_t*>(&frame), sizeof(frame));
}

void run(uint64_t settle_ms) {
    drain();
    if (settle_ms) sim_run_for_ms(settle_ms);
    // The host's own heartbeat may have just been queued.
    drain();
    check_link();
}

std::vector<std::vector<uint8_t>> take_messages(uint8_t channel_id) {
    if (channel_id == kBle) return take_all(ble_messages);
    if (channel_id != kCryptoBackup && channel_id != kTlsCrypto) return {};
    return take_all(key_messages[channel_id - kCryptoBackup]);
}

void wait_announced(uint8_t channel_id, uint64_t limit_ms) {
    for (uint64_t waited = 0; !host->link().channel_announced(channel_id); ++waited) {
        if (waited >= limit_ms) fuzz_fail("a key channel was not announced");
        sim_run_for_ms(1);
    }
}

std::vector<std::vector<uint8_t>> take_cli_messages() { return take_all(cli_messages); }

void end_input() {
    cli_messages.clear();
    for (auto& messages : key_messages) messages.clear();
    ble_messages.clear();
}

bool next_key_request(const uint8_t* data, size_t size, size_t* at, KeyRequestInput* request) {
    if (*at >= size) return false;
    *request = KeyRequestInput{};
    request->k = data[(*at)++];
    const size_t left = size - *at;
    if (request->k < 0x80) {
        const size_t length = std::min<size_t>((request->k & 0x7F) * 8u, left);
        request->raw.assign(data + *at, data + *at + length);
        *at += length;
        return true;
    }
    const size_t got = std::min(left, sizeof(request->fields));
    memcpy(request->fields, data + *at, got);
    *at += got;
    request->data = data + *at;
    request->data_size = std::min<size_t>(size - *at, 16);
    *at += request->data_size;
    return true;
}

void put_key(VemoHalCryptoKeyType type, uint32_t id, const uint8_t* data, uint16_t size) {
    VemoHalCryptoKeySlotHeader header{VEMO_HAL_CRYPTO_KEY_SLOT_MAGIC, 0xFFFF, size, type, 0, id, 0xFFFFFFFF, 0};
    header.crc32 = vemo_hal_crypto_storage_slot_crc(&header, data);
    SimNorFlash& flash = sim_nwp_state().common_flash();
    if (flash.program(key_flash_at, &header, sizeof(header)) != SimFlashResult::Ok ||
        flash.program(key_flash_at + sizeof(header), data, size) != SimFlashResult::Ok) {
        fuzz_fail("could not provision the key store");
    }
    key_flash_at += sizeof(header) + size;
}

void provision_product_keys() {
    // The AES keys 0 to 4 that give the product line's known answers.
    for (size_t i = 0; i < crypto_backup_verify_aes_setups_count; ++i) {
        const uint32_t id = crypto_backup_verify_aes_setups[i].id;
        uint8_t key[32];
        for (size_t j = 0; j < sizeof(key); ++j) key[j] = static_cast<uint8_t>(0x5A + id * 37 + j * 11);
        put_key(VemoHalCryptoKeyTypeAes256, id, key, sizeof(key));
    }
    // The expected key set; contents only need the right size.
    for (size_t i = 0; i < crypto_backup_verify_key_setups_count; ++i) {
        const CryptoBackupVerifyKeySetup& setup = crypto_backup_verify_key_setups[i];
        const auto type = static_cast<VemoHalCryptoKeyType>(setup.type);
        const size_t size = vemo_hal_crypto_key_type_size(type);
        const std::vector<uint8_t> bytes(size ? size : 40, static_cast<uint8_t>(i + 1));
        put_key(type, setup.id, bytes.data(), static_cast<uint16_t>(bytes.size()));
    }
}

void reset_cli(bool open_session) {
    // The Spawn waits in the service's queue until the old session is gone; its welcome
    // says the service is ready again. A message that found the queue full was dropped (as
    // designed): then both are sent again. The drop's warning may not be logged (a `log`
    // command can raise the level), so a Spawn unanswered for a while is sent again too.
    std::string screen;
    auto welcomed = [&screen] {
        for (const auto& message : take_cli_messages()) {
            if (message.size() > 1 && message[0] >> 6 == 2) {
                screen.append(message.begin() + 1, message.end());
            }
        }
        return screen.find(kWelcome) != std::string::npos;
    };
    uint64_t dropped = fuzz_log_count(kQueueFull);
    send_frame(kCli, {0x40});
    send_frame(kCli, {0x00});
    uint64_t sent_at = 0;
    for (uint64_t waited = 0; waited < kSessionLimitMs; waited += 5) {
        run(5);
        if (welcomed()) break;
        if (fuzz_log_count(kQueueFull) != dropped || waited - sent_at >= kSpawnRetryMs) {
            run(200);
            waited += 200;
            if (welcomed()) break;  // the first Spawn made it after all
            sent_at = waited;
            dropped = fuzz_log_count(kQueueFull);
            send_frame(kCli, {0x40});
            send_frame(kCli, {0x00});
        }
    }
    if (!welcomed()) {
        fuzz_fail("no new shell session after Disconnect and Spawn");
    }
    run(10);  // the rest of the welcome and the prompt
    if (!open_session) {
        send_frame(kCli, {0x40});
        run(10);
    }
    cli_messages.clear();
}

void reset_status_lights() {
    send_frame(kStatusLights, {1, 100, 0, 0, 0, 0});  // full brightness
    send_frame(kStatusLights, {0, 0, 0, 0, 0, 0});    // Off
    run(2);
    if (sim_controls_led().lit) fuzz_fail("the LED is lit after RunPreset Off");
}

}  // namespace fuzz_system

// Key backup service: Read dumps the key store region (0x0000-0x4FFF) to the host in 512-byte
// pieces, Write programs one piece, UserDataWipe erases the region. Commands arrive in the
// Intercom receive thread and each is served by its own "CryptoBackup" thread; every host
// value is checked against the region before the flash is touched.
#include "crypto_backup_i.h"

#include <stdlib.h>
#include <string.h>

#include <vemo/core/check.h>
#include <vemo/core/kernel.h>
#include <vemo/core/log.h>
#include <vemo/core/record.h>
#include <vemo/core/thread.h>
#include <vemo/hal/vemo_hal_crypto.h>
#include <wiseconnect/sl_si91x_flash.h>

#define TAG "CryptoBackupServer"

// The one server instance. The receive callback fills buffer and buffer_size, the command thread
// reads them, and the state callback clears them, so only one command's buffer exists at a time.
CryptoBackupServer crypto_backup_server;

namespace {

// Pause after each reply of a dump. A full dump sends 41 replies, so it takes at least about 410
// ms.
constexpr uint32_t kPauseMs = 10;
constexpr uint32_t kThreadStack = 2048;

// When crypto_backup_server_setup sets a hook, every reply goes to it instead of the Intercom
// channel. crypto_backup_server_init sets none.
CryptoBackupSend send_hook = nullptr;
void* send_context = nullptr;

void send(const CryptoBackupEvent* event) {
    if (send_hook != nullptr) {
        send_hook(event, send_context);
        return;
    }
    // Blocks until the whole 524-byte event is queued; vemo_check fails on a short send.
    const size_t sent = intercom_tx(crypto_backup_server.intercom_ch,
                                    reinterpret_cast<const uint8_t*>(event), sizeof(*event),
                                    VemoWaitForever);
    vemo_check(sent == sizeof(*event));
}

// A reply without payload. Only the three header fields are set; data keeps whatever the buffer
// held.
void reply(CryptoBackupEvent* event, CryptoBackupCmd cmd) {
    event->cmd = cmd;
    event->address = 0;
    event->data_size = 0;
    send(event);
}

// Writes and wipes obey the key store's read-only mode, as the key store's own do.
bool writable() {
    // Any mode other than read-write refuses. Read does not call this, so dumps still work in
    // read-only mode.
    if (vemo_hal_crypto_storage_get_access_mode() == VemoHalCryptoStorageAccessModeReadWrite) {
        return true;
    }
    vemo_log_print_format(VemoLogLevelError, TAG, "Refused: the key store is read-only");
    return false;
}

// Sends Ask, then one Read message per 512 bytes: 0x5000 / 512 = 40 pieces, 41 replies in all. If
// a flash read fails, it returns with no Nack, and the host gets fewer than 40 pieces.
void serve_read(CryptoBackupEvent* out) {
    vemo_log_print_format(VemoLogLevelDebug, TAG, "Get command received");
    reply(out, CryptoBackupCmdAsk);
    vemo_delay_ms(kPauseMs);
    uint32_t packets = 0;
    // Addresses run 0x0000, 0x0200, … 0x4E00. The region size is a multiple of 512, so the last
    // piece ends exactly at 0x5000.
    for (uint32_t address = CRYPTO_BACKUP_REGION_START;
         address < CRYPTO_BACKUP_REGION_START + CRYPTO_BACKUP_REGION_SIZE;
         address += CRYPTO_BACKUP_DATA_MAX) {
        const sl_status_t status =
            sl_si91x_command_to_read_common_flash(address, CRYPTO_BACKUP_DATA_MAX, out->data);
        if (status != SL_STATUS_OK) {
            vemo_log_print_format(VemoLogLevelError, TAG, "Failed to read from NWP flash: 0x%08lx",
                                  static_cast<unsigned long>(status));
            return;
        }
        out->cmd = CryptoBackupCmdRead;
        // Pieces carry address 0, so the host places them only by their order of arrival.
        out->address = 0;
        out->data_size = CRYPTO_BACKUP_DATA_MAX;
        send(out);
        ++packets;
        vemo_log_print_format(VemoLogLevelTrace, TAG, "Transmitted %d packets, %ld  bytes",
                              static_cast<int>(packets),
                              static_cast<long>(packets * CRYPTO_BACKUP_DATA_MAX));
        vemo_delay_ms(kPauseMs);
    }
}

void serve_write(const CryptoBackupEvent* in, CryptoBackupEvent* out) {
    vemo_log_print_format(VemoLogLevelDebug, TAG, "Set command received");
    // The region starts at 0. No wrap-around: each bound is checked before they are added.
    static_assert(CRYPTO_BACKUP_REGION_START == 0, "the region starts at address 0");
    const uint32_t end = CRYPTO_BACKUP_REGION_SIZE;
    // Checks address >= end before computing end - address, so the subtraction never underflows.
    // Example: 0x4F00 with 512 bytes passes the first two tests, but 512 > 0x5000 - 0x4F00 =
    // 0x100, so it is refused. 0xFFFFFF00 fails at address >= end. A data_size of 0 at a valid
    // address passes.
    if (in->data_size > CRYPTO_BACKUP_DATA_MAX || in->address >= end ||
        in->data_size > end - in->address) {
        vemo_log_print_format(VemoLogLevelError, TAG,
                              "Refused a write of %lu bytes at 0x%08lx outside the key store",
                              static_cast<unsigned long>(in->data_size),
                              static_cast<unsigned long>(in->address));
        reply(out, CryptoBackupCmdNack);
        return;
    }
    // Bounds are checked before the mode, so a malformed write logs the bounds error even in
    // read-only mode.
    if (!writable()) {
        reply(out, CryptoBackupCmdNack);
        return;
    }
    const sl_status_t status = sl_si91x_command_to_write_common_flash(
        in->address, in->data, static_cast<uint16_t>(in->data_size), 0);
    if (status != SL_STATUS_OK) {
        vemo_log_print_format(VemoLogLevelError, TAG, "Failed to write to NWP flash: 0x%08lx",
                              static_cast<unsigned long>(status));
        reply(out, CryptoBackupCmdNack);
        return;
    }
    // The NWP refuses a range that is not erased; the read-back confirms the piece took.
    const sl_status_t read = sl_si91x_command_to_read_common_flash(in->address, in->data_size, out->data);
    if (read != SL_STATUS_OK || memcmp(out->data, in->data, in->data_size) != 0) {
        vemo_log_print_format(VemoLogLevelError, TAG,
                              "Write of %lu bytes at 0x%08lx did not take (area not erased?)",
                              static_cast<unsigned long>(in->data_size),
                              static_cast<unsigned long>(in->address));
        reply(out, CryptoBackupCmdNack);
        return;
    }
    reply(out, CryptoBackupCmdAsk);
}

// Takes nothing from the host: it always erases the fixed region, as one call with no data. The
// tests then find every byte 0xFF.
void serve_wipe(CryptoBackupEvent* out) {
    vemo_log_print_format(VemoLogLevelDebug, TAG, "User Data Wipe command received");
    if (!writable()) {
        reply(out, CryptoBackupCmdNack);
        return;
    }
    const sl_status_t status = sl_si91x_command_to_write_common_flash(
        CRYPTO_BACKUP_REGION_START, nullptr, CRYPTO_BACKUP_REGION_SIZE, 1);
    if (status != SL_STATUS_OK) {
        vemo_log_print_format(VemoLogLevelError, TAG, "Failed to wipe NWP flash: 0x%08lx",
                              static_cast<unsigned long>(status));
        reply(out, CryptoBackupCmdNack);
        return;
    }
    vemo_log_print_format(VemoLogLevelDebug, TAG, "Wiped NWP flash");
    reply(out, CryptoBackupCmdAsk);
}

// Runs once per command on its own thread. It holds the "wifi" record from start to end and
// replies through a heap buffer. The command itself stays in the server buffer until the state
// callback frees it.
int32_t crypto_backup_server_thread_callback(void*) {
    vemo_log_print_format(VemoLogLevelDebug, TAG, "Start");
    vemo_record_open("wifi");
    auto* out = static_cast<CryptoBackupEvent*>(malloc(sizeof(CryptoBackupEvent)));
    const auto* in = reinterpret_cast<const CryptoBackupEvent*>(crypto_backup_server.buffer);
    // The receive callback stores the real size but copies at most 524 bytes. A 100-byte or
    // 600-byte message is refused here with Nack and never dispatched.
    if (crypto_backup_server.buffer_size != sizeof(CryptoBackupEvent)) {
        vemo_log_print_format(VemoLogLevelError, TAG, "Refused a command of %lu bytes (expected %u)",
                              static_cast<unsigned long>(crypto_backup_server.buffer_size),
                              static_cast<unsigned>(sizeof(CryptoBackupEvent)));
        reply(out, CryptoBackupCmdNack);
    } else {
        vemo_log_print_format(VemoLogLevelDebug, TAG, "Cmd: %d", static_cast<int>(in->cmd));
        // cmd is a raw uint32_t from the host. Values 5 to 7 and 0xFFFFFFFF are not cases here and
        // land in default.
        switch (in->cmd) {
            case CryptoBackupCmdRead:
                serve_read(out);
                break;
            case CryptoBackupCmdWrite:
                serve_write(in, out);
                break;
            // NwpInit and NwpDeinit only acknowledge; they touch no flash.
            case CryptoBackupCmdNwpInit:
                vemo_log_print_format(VemoLogLevelDebug, TAG, "NWP Init command received");
                reply(out, CryptoBackupCmdAsk);
                break;
            case CryptoBackupCmdNwpDeinit:
                vemo_log_print_format(VemoLogLevelDebug, TAG, "NWP Deinit command received");
                reply(out, CryptoBackupCmdAsk);
                break;
            case CryptoBackupCmdUserDataWipe:
                serve_wipe(out);
                break;
            // No reply at all; the host gets only silence.
            default:
                vemo_log_print_format(VemoLogLevelError, TAG, "Unknown command: %d",
                                      static_cast<int>(in->cmd));
                break;
        }
    }
    // The dump passed key store bytes through here.
    vemo_hal_crypto_secure_zero(out, sizeof(*out));
    free(out);
    vemo_log_print_format(VemoLogLevelDebug, TAG, "Stopping thread");
    vemo_record_close("wifi");
    return 0;
}

// Runs on the thread's state changes but acts only on Stopped. The buffer is zeroed and cleared
// before the semaphore is released. Releasing first would let the next receive callback store a
// new buffer that this code then freed.
void crypto_backup_server_thread_state_callback(VemoThread* thread, VemoThreadState state, void*) {
    if (state != VemoThreadStateStopped) return;
    vemo_thread_free(thread);
    vemo_log_print_format(VemoLogLevelDebug, TAG, "Stop");
    // A restore carries key store bytes.
    vemo_hal_crypto_secure_zero(crypto_backup_server.buffer, sizeof(CryptoBackupEvent));
    free(crypto_backup_server.buffer);
    crypto_backup_server.buffer = nullptr;
    crypto_backup_server.buffer_size = 0;
    vemo_semaphore_release(crypto_backup_server.access_semaphore);
}

// A new thread for every command. It is never joined; the state callback frees it.
void crypto_backup_server_startup() {
    vemo_log_print_format(VemoLogLevelTrace, TAG, "Starting thread");
    VemoThread* thread = vemo_thread_alloc_ex("CryptoBackup", kThreadStack,
                                              crypto_backup_server_thread_callback, nullptr);
    vemo_thread_set_state_callback(thread, crypto_backup_server_thread_state_callback);
    vemo_thread_start(thread);
}

}  // namespace

// Runs on the Intercom receive thread and blocks it while a previous command, such as a whole
// dump, is still served. The semaphore is acquired here and released by the state callback on the
// command thread.
void crypto_backup_server_rx_callback(const uint8_t* data, size_t size, void*) {
    vemo_semaphore_acquire(crypto_backup_server.access_semaphore, VemoWaitForever);
    // Always a whole message: a short one is zero-filled and refused by the thread.
    auto* buffer = static_cast<uint8_t*>(malloc(sizeof(CryptoBackupEvent)));
    // Copies at most 524 bytes; the tail of a longer message is dropped.
    memcpy(buffer, data, size < sizeof(CryptoBackupEvent) ? size : sizeof(CryptoBackupEvent));
    crypto_backup_server.buffer = buffer;
    // Stores the size received, not the size copied, so the command thread can refuse wrong
    // lengths.
    crypto_backup_server.buffer_size = static_cast<uint32_t>(size);
    crypto_backup_server_startup();
}

// Call before any command arrives. Each call allocates a new semaphore and forgets any buffer.
void crypto_backup_server_setup(CryptoBackupSend hook, void* context) {
    vemo_log_print_format(VemoLogLevelInfo, TAG, "Server Init");
    send_hook = hook;
    send_context = context;
    // Starts available with a count of 1, so exactly one command can be in progress.
    crypto_backup_server.access_semaphore = vemo_semaphore_alloc(1, 1);
    crypto_backup_server.buffer_size = 0;
    crypto_backup_server.buffer = nullptr;
}

void crypto_backup_server_init(void) {
    // Setup runs before the channel opens, so the first receive callback finds the semaphore
    // ready.
    crypto_backup_server_setup(nullptr, nullptr);
    auto* intercom = static_cast<Intercom*>(vemo_record_open(RECORD_INTERCOM));
    crypto_backup_server.intercom_ch = intercom_channel_open(
        intercom, IntercomChannelIdCryptoBackup, crypto_backup_server_rx_callback, &crypto_backup_server);
}

// `crypto` as the shell runs it (own thread, pipe as standard output): the subcommands'
// output and "RET" lines, the key store they leave, read-only mode, argument errors, and key
// hygiene: after signing, generating, reading and writing keys no plain key byte sequence is
// left anywhere in the firmware heap.
#include <chip/nwp/sim_nwp.h>
#include <containers/pipe.h>
#include <gtest/gtest.h>
#include <services/tls_crypto/tls_crypto_i.h>
#include <string.h>
#include <system/crypto/crypto_command_entry.h>
#include <system/crypto_backup/crypto_backup_i.h>
#include <vemo/core/kernel.h>
#include <vemo/core/string.h>
#include <vemo/core/thread.h>

#include <string>
#include <vector>

#include "support/firmware_test.h"
#include "support/key_store_fixture.h"

namespace {

// Runs one `crypto` command on its own thread with Bob's side of the pipe as that thread's
// standard output, and collects the output from Alice's side. The constructor starts the thread,
// and finish must be called exactly once: it drains the output, joins the thread and frees the
// thread and both pipe sides.
struct Session {
    std::string args;
    // Members are initialised in declaration order, so the pipe exists before the constructor body
    // starts the thread that writes into it.
    PipeSideBundle pipe = pipe_alloc(65536, 1);
    VemoThread* thread;

    explicit Session(std::string a) : args(std::move(a)) {
        // The thread gets this Session as its context, so the Session must outlive the thread;
        // finish joins the thread before returning, which guarantees that.
        thread = vemo_thread_alloc_ex("Command", 4096, run, this);
        vemo_thread_start(thread);
    }
    static int32_t run(void* context) {
        auto* s = static_cast<Session*>(context);
        // Installs the pipe as this thread's standard output, so everything crypto_command prints,
        // including the closing "RET" line, is sent through the pipe.
        pipe_install_as_stdio(s->pipe.bobs_side);
        VemoString* args = vemo_string_alloc_set_str(s->args.c_str());
        crypto_command(s->pipe.bobs_side, args, nullptr);
        vemo_string_free(args);
        // Flushes anything still buffered into the pipe before the thread stops, because finish
        // treats a stopped thread with an empty pipe as the end of the output.
        vemo_thread_stdout_flush();
        return 0;
    }
    std::string finish() {
        std::string text;
        // Keeps reading while the thread still runs or bytes are still waiting, so output written
        // just before the thread stopped is still collected. When the pipe is momentarily empty,
        // it polls every millisecond.
        while (vemo_thread_get_state(thread) != VemoThreadStateStopped || pipe_bytes_available(pipe.alices_side)) {
            const size_t n = pipe_bytes_available(pipe.alices_side);
            if (n == 0) {
                vemo_delay_ms(1);
                continue;
            }
            // Reads exactly the bytes reported available, so the receive fills the piece
            // completely.
            std::string piece(n, '\0');
            pipe_receive(pipe.alices_side, piece.data(), n);
            text += piece;
        }
        // The thread has stopped at this point, so the join returns at once; only then are the
        // thread and both pipe sides freed.
        vemo_thread_join(thread);
        vemo_thread_free(thread);
        pipe_free(pipe.alices_side);
        pipe_free(pipe.bobs_side);
        return text;
    }
};

// The temporary Session lives until the end of the full expression, which covers the whole finish
// call.
std::string crypto(const std::string& args) { return Session(args).finish(); }

// The size check comes first so that text.size() - end.size() cannot wrap around on a string
// shorter than the suffix. For example, "RET: 0\r\n" is 8 characters, so a 5-character output
// returns false.
bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// Produces two lowercase hex digits per byte, the form the write subcommand takes as key data;
// {0x3c, 0x91} becomes "3c91". digits holds the two digits plus snprintf's terminator.
std::string hex_of(const KeyBytes& bytes) {
    std::string text;
    char digits[3];
    for (uint8_t b : bytes) {
        snprintf(digits, sizeof(digits), "%02x", b);
        text += digits;
    }
    return text;
}

// The 16 bytes 0x00 to 0x0f as 32 hex digits, matching the length 16 given to every AES-128 write
// below.
const std::string kAes128 = "000102030405060708090a0b0c0d0e0f";

}  // namespace

// The cases run in order against one key store, so later cases depend on earlier ones. The second
// identical write hits Duplicate key, "read 0 0 10" reads the first write back, the "list" cases
// see the written and generated keys, and the final "list 1" shows only the header after "wipe 1".
TEST(CryptoCommand, Subcommands) {
    run_in_firmware([] {
        key_fixture_start_settings_store();
        struct Case {
            std::string args;
            std::vector<std::string> expected;
            const char* end;
        };
        // Identifiers are read as hexadecimal ("write 0 0 10" is listed as 0x00000010). A write
        // takes partition, type, identifier, flags, length and hex data. "gen 0 8 11 1" stores a
        // private key of type 8 together with a public key of type 10 under the same identifier.
        const Case cases[] = {
            {"", {"Usage:\r\n", "\tcrypto list <partition> List keys from NWP flash\r\n"}, "RET: 1\r\n"},
            {"frobnicate", {"Cmd list:\r\n"}, "RET: 1\r\n"},
            {"protect", {"Storage access mode is: read-write\r\n"}, "RET: 0\r\n"},
            {"protect 2", {"usage: crypto protect <readonly: 0 or 1>\r\n"}, "RET: 1\r\n"},
            {"list 1", {"\t<part>\t<type>\t<id>\r\n"}, "RET: 0\r\n"},
            {"list 2", {"usage: crypto list <partition> 0-partition_main, 1-partition_user\r\n"}, "RET: 1\r\n"},
            {"write 0 0 10 0 16 " + kAes128, {"Key 0:0:10 write SUCCESS\r\n"}, "RET: 0\r\n"},
            {"write 0 0 10 0 16 " + kAes128, {"Key 0:0:10 write ERROR: Duplicate key\r\n"}, "RET: 1\r\n"},
            {"write 0 0 10 0 997 00", {"Invalid data length\r\n"}, "RET: 1\r\n"},
            {"write 0 16 10 0 16 " + kAes128, {"usage: crypto write <partition>"}, "RET: 1\r\n"},
            {"write 0 0 11 0 16 0001", {"usage: crypto write"}, "RET: 1\r\n"},
            {"write 0 0 11 0 15 000102030405060708090a0b0c0d0e", {"Invalid data length for selected key type\r\n"}, "RET: 1\r\n"},
            {"read 0 0 10", {"magic_number: 0x5453594b\r\n", "key_type_name: VemoHalCryptoKeyTypeAes128\r\n",
                             "key_id: 0x00000010\r\n", "00000000: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f \r\n",
                             "Key 0:0:10 read SUCCESS\r\n"}, "RET: 0\r\n"},
            {"read 0 0 99", {"Key 0:0:99 read ERROR: Key not found\r\n"}, "RET: 1\r\n"},
            {"gen 0 8 11 1", {"Generated public key successfully\r\n", "Generated private key successfully\r\n",
                              "Key 0:8:11 write SUCCESS\r\n"}, "RET: 0\r\n"},
            {"gen 0 12 12 0", {"Error: Unsupported key type: 12\r\n"}, "RET: 1\r\n"},
            {"gen", {"usage: crypto gen <partition> <type> <id: in HEX> <flags: in HEX>"}, "RET: 1\r\n"},
            {"gen 0 x", {"<wrap: 0 or 1> Generate key from NWP flash."}, "RET: 1\r\n"},
            {"gen_csr 1 5 0", {"Warning: Subject name is required for CSR generation\r\n",
                               "Using default subject name: CN=Default Subject, O=Default Org, C=Default Country\r\n",
                               "Key 1:10:5 write pub key SUCCESS\r\n", "Key 1:11:5 write CSR SUCCESS\r\n",
                               "Key 1:8:5 write private key SUCCESS\r\n"}, "RET: 0\r\n"},
            {"list 0", {"key:\t0\t0\t0x00000010\r\n", "key:\t0\t10\t0x00000011\r\n", "key:\t0\t8\t0x00000011\r\n"}, "RET: 0\r\n"},
            {"list 1", {"key:\t1\t10\t0x00000005\r\n", "key:\t1\t11\t0x00000005\r\n", "key:\t1\t8\t0x00000005\r\n"}, "RET: 0\r\n"},
            {"dump", {"Read data from NWP flash address:: 0x00004c00\r\n", "00004fe0: ff ff"}, "RET: 0\r\n"},
            {"wipe 1", {"Wipe NWP flash partition_user\r\n"}, "RET: 0\r\n"},
            {"list 1", {"\t<part>\t<type>\t<id>\r\n"}, "RET: 0\r\n"},
        };
        // Each case starts a fresh command thread. It passes if every expected fragment appears
        // anywhere in the output and the output ends with the expected RET line.
        for (const Case& c : cases) {
            const std::string out = crypto(c.args);
            for (const std::string& line : c.expected) EXPECT_TRUE(has(out, line)) << c.args << "\n" << out;
            EXPECT_TRUE(ends_with(out, c.end)) << c.args << "\n" << out;
        }
        // The generated key was stored wrapped; the public key beside it plain.
        VemoHalCryptoKey* key = nullptr;
        // 0x11 is the private key that "gen 0 8 11 1" generated with wrapping requested. Its
        // public half was listed as type 10, stored without wrapping.
        ASSERT_EQ(vemo_hal_crypto_storage_read(&key, VemoHalCryptoPartitionMain, VemoHalCryptoKeyTypeEcdsaPriv256, 0x11),
                  VemoHalCryptoStatusOk);
        EXPECT_TRUE(vemo_hal_crypto_key_is_wrapped(key));
        vemo_hal_crypto_key_free(key);
    });
}

// A generation or request that fails stores none of its keys, and says so with "RET: 1" only.
TEST(CryptoCommand, FailedGenerationStoresNothing) {
    // Each case runs its setup first, then snapshots the first 0x4000 bytes of flash and runs the
    // failing command. The flash must be byte for byte unchanged afterwards, so a generation that
    // fails after writing one half must not leave that half behind.
    run_in_firmware([] {
        key_fixture_start_settings_store();
        // "04" plus 128 hex digits is 65 bytes, and 64 digits is 32 bytes: the lengths given in
        // the setup writes.
        const std::string pub_hex = "04" + std::string(128, '1');
        const std::string priv_hex(64, '2');
        struct Case {
            const char* what;
            std::string setup;  // a crypto command run first ("" none)
            bool wrap_available;
            std::string args;
            std::vector<std::string> expected;
            uint32_t id;
        };
        const Case cases[] = {
            {"public key already there", "write 0 10 20 0 65 " + pub_hex, true, "gen 0 8 20 0",
             {"Error: Failed to write public key\r\n", "Key 0:10:20 write ERROR: Duplicate key\r\n"}, 0x20},
            {"private key already there", "write 0 8 21 0 32 " + priv_hex, true, "gen 0 8 21 0",
             {"Error: Failed to write private key\r\n", "Key 0:8:21 write ERROR: Duplicate key\r\n"}, 0x21},
            {"wrapping unavailable", "", false, "gen 0 8 22 1", {"Error: Key wrapping is unsupported\r\n"}, 0x22},
            {"malformed subject", "", true, "gen_csr 0 41 0 CN", {"Error: Invalid subject name: CN"}, 0x41},
            {"subject without value", "", true, "gen_csr 0 42 0 CN=, O=x", {"Error: Invalid subject name"}, 0x42},
        };
        for (const Case& c : cases) {
            if (!c.setup.empty()) {
                ASSERT_TRUE(ends_with(crypto(c.setup), "RET: 0\r\n")) << c.what;
            }
            // The snapshot is taken after the setup, so the key the setup wrote is part of the
            // baseline rather than a change.
            const KeyBytes before = key_fixture_flash(0, 0x4000);
            sim_nwp_set_wrap_available(c.wrap_available);
            const std::string out = crypto(c.args);
            // Wrapping is made available again straight after the command, so every later case
            // starts with it available.
            sim_nwp_set_wrap_available(true);
            for (const std::string& line : c.expected) EXPECT_TRUE(has(out, line)) << c.what << "\n" << out;
            EXPECT_TRUE(ends_with(out, "RET: 1\r\n")) << c.what << "\n" << out;
            // No "RET: 0" and no "successfully" anywhere in the output, so a partial success is
            // never reported before the failure.
            EXPECT_FALSE(has(out, "RET: 0")) << c.what << "\n" << out;
            EXPECT_FALSE(has(out, "successfully")) << c.what << "\n" << out;
            EXPECT_EQ(key_fixture_flash(0, 0x4000), before) << c.what;
        }
    });
}

// `list` names a damaged slot by partition, type and identifier, lists what follows it, and
// ends with the damage as its result.
TEST(CryptoCommand, ListShowsDamagedSlot) {
    // Stores three keys in order: an AES key at 10, a generated key pair at 11 and an AES key at
    // 12. It then corrupts one bit of the private key's stored data so that only that slot fails
    // its check.
    run_in_firmware([] {
        key_fixture_start_settings_store();
        ASSERT_TRUE(ends_with(crypto("write 0 0 10 0 16 " + kAes128), "RET: 0\r\n"));
        ASSERT_TRUE(ends_with(crypto("gen 0 8 11 0"), "RET: 0\r\n"));
        ASSERT_TRUE(ends_with(crypto("write 0 0 12 0 16 " + kAes128), "RET: 0\r\n"));
        // A bit of the private key's data (behind the AES key's 44 bytes and the public key's 93).
        uint32_t at = 44 + 93 + 28;
        while (key_fixture_flash(at, 1)[0] == 0) ++at;
        // A zero byte has no set bit to clear, so the loop above moves on to the first non-zero
        // byte. Clearing its lowest set bit, for example 0x6c & 0x6b = 0x68, always changes the
        // byte.
        uint8_t byte = key_fixture_flash(at, 1)[0];
        byte &= static_cast<uint8_t>(byte - 1);  // its lowest set bit cleared
        // Programs the simulated flash directly, bypassing the key store, so the slot's stored
        // check value no longer matches its data.
        ASSERT_EQ(sim_nwp_state().common_flash().program(at, &byte, 1), SimFlashResult::Ok);
        const std::string out = crypto("list 0");
        // The damaged slot is listed with its own type and identifier and tagged "damaged", the
        // AES key at 12 after it is still listed, and the CRC error is reported.
        for (const char* line : {"key:\t0\t0\t0x00000010\r\n", "key:\t0\t10\t0x00000011\r\n",
                                 "key:\t0\t8\t0x00000011\tdamaged\r\n", "key:\t0\t0\t0x00000012\r\n",
                                 "Key 0:8:11 read ERROR: CRC error\r\n"}) {
            EXPECT_TRUE(has(out, line)) << line << "\n" << out;
        }
        // No report names type 0 identifier 0, so the damage is attributed to the right slot.
        EXPECT_FALSE(has(out, "Key 0:0:0")) << out;
        EXPECT_TRUE(ends_with(out, "RET: 1\r\n")) << out;
    });
}

// Writes a key to partition 1 while the store is read-write, switches it to read-only, and
// snapshots the first 0x5000 bytes of flash. Every mutating subcommand must then be denied and
// leave that region unchanged. A read must still work, and after "protect 0" a wipe must succeed
// again.
TEST(CryptoCommand, ReadOnlyRefusesWritesAndWipes) {
    run_in_firmware([] {
        key_fixture_start_settings_store();
        EXPECT_TRUE(has(crypto("write 1 0 10 0 16 " + kAes128), "SUCCESS"));
        const std::string protect = crypto("protect 1");
        EXPECT_TRUE(has(protect, "Storage access mode is: read-only\r\n")) << protect;
        const KeyBytes region = key_fixture_flash(0, 0x5000);
        struct Case {
            std::string args;
            const char* expected;
        };
        const Case cases[] = {
            {"write 1 0 20 0 16 " + kAes128, "Key 1:0:20 write ERROR: Access denied\r\n"},
            {"wipe 1", "Error: Failed to wipe NWP flash partition_user: Access denied\r\n"},
            {"wipe 0", "Error: Failed to wipe NWP flash partition_main: Access denied\r\n"},
            {"gen 1 2 21 0", "Key 1:2:21 write ERROR: Access denied\r\n"},
            {"gen_csr 1 22 0 CN=x", "Key 1:10:22 write pub key ERROR: Access denied\r\n"},
        };
        // gen_csr is refused at its first write, the public key, so the expected text names the
        // pub key write.
        for (const Case& c : cases) {
            const std::string out = crypto(c.args);
            EXPECT_TRUE(has(out, c.expected)) << c.args << "\n" << out;
            EXPECT_TRUE(ends_with(out, "RET: 1\r\n")) << c.args << "\n" << out;
        }
        EXPECT_EQ(key_fixture_flash(0, 0x5000), region);
        EXPECT_TRUE(has(crypto("read 1 0 10"), "Key 1:0:10 read SUCCESS"));
        EXPECT_TRUE(has(crypto("protect 0"), "Storage access mode is: read-write"));
        EXPECT_TRUE(has(crypto("wipe 1"), "RET: 0"));
    });
}

// Each write is refused: the first declares 32 bytes but supplies 31 (62 hex digits), the second
// declares 31 but supplies 32, and the third names type 99. None of the outputs may contain any
// fragment of the supplied data.
TEST(CryptoCommand, RefusedWriteDoesNotEchoKeyBytes) {
    run_in_firmware([] {
        key_fixture_start_settings_store();
        const std::string secret = "c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee";
        for (const std::string& args : {"write 0 8 17 0 32 " + secret, "write 0 8 17 0 31 " + secret + "00",
                                        "write 0 99 17 0 32 " + secret + "00"}) {
            const std::string out = crypto(args);
            EXPECT_TRUE(ends_with(out, "RET: 1\r\n")) << out;
            EXPECT_FALSE(has(out, "c0ffee")) << out;
        }
    });
}

// Drives keys through every path (written, generated plain and wrapped, CSR, read, dump, list,
// signing and backup). It then checks that neither the full stored bytes of any key nor its first
// 16 bytes remain anywhere in the firmware heap.
TEST(CryptoKeyHygiene, NoPlainKeyBytesLeftInTheHeap) {
    run_in_firmware([] {
        key_fixture_start_settings_store();
        crypto_backup_server_setup([](const CryptoBackupEvent*, void*) {}, nullptr);
        // Identifiers are hexadecimal: 11 is the device key (17), 10 the intermediate (16).
        // Keys that pass through every path: written in hexadecimal, generated plain and
        // wrapped, with a CSR, read back, used to sign and to encrypt, dumped by the backup.
        const KeyBytes written = {0x3c, 0x91, 0x5e, 0x07, 0xaa, 0x12, 0x7f, 0xe4, 0x66, 0x0b, 0xd1,
                                  0x28, 0x9c, 0x45, 0xf3, 0x71, 0x2a, 0x8e, 0x50, 0xbd, 0x19, 0xc7,
                                  0x64, 0x0e, 0xf8, 0x33, 0xa6, 0x5d, 0x81, 0x2f, 0xe0, 0x4b};
        EXPECT_TRUE(has(crypto("write 0 8 11 0 32 " + hex_of(written)), "SUCCESS"));
        EXPECT_TRUE(has(crypto("write 0 2 30 0 32 " + hex_of(written)), "SUCCESS"));
        // Writes the same bytes a third time, at identifier 10 with flags 1, so the same plain
        // bytes pass through the write path once more.
        EXPECT_TRUE(has(crypto("write 0 8 10 1 32 " + hex_of(written)), "SUCCESS"));
        EXPECT_TRUE(has(crypto("gen 0 8 40 0"), "RET: 0"));
        EXPECT_TRUE(has(crypto("gen 0 2 41 1"), "RET: 0"));
        EXPECT_TRUE(has(crypto("gen_csr 0 42 0 CN=hygiene"), "write private key SUCCESS"));
        EXPECT_TRUE(has(crypto("read 0 8 11"), "read SUCCESS"));
        EXPECT_TRUE(has(crypto("read 0 8 40"), "read SUCCESS"));
        EXPECT_TRUE(has(crypto("dump"), "RET: 0"));
        EXPECT_TRUE(has(crypto("list 0"), "RET: 0"));
        // Writing identifier 11 again must be rejected as a duplicate, which also exercises the
        // rejected-write path with the plain bytes in the arguments.
        EXPECT_TRUE(has(crypto("write 0 8 11 0 32 " + hex_of(written)), "Duplicate key"));

        TlsCrypto* tls = tls_crypto_alloc_detached();
        for (uint8_t key_id : {TlsCryptoKeyIdDevice, TlsCryptoKeyIdIntermediate}) {
            // The request is built as raw bytes at fixed offsets into TlsCryptoRequest, so any
            // change to that struct's layout requires updating these indices.
            std::vector<uint8_t> request(sizeof(TlsCryptoRequest), 0);
            request[0] = TlsCryptoRequestTypeSignMessage;
            request[4] = key_id;
            request[808] = 10;
            tls_crypto_intercom_rx_callback(request.data(), request.size(), tls);
            // The request is handled synchronously here, so its response status can be checked
            // straight away.
            ASSERT_TRUE(tls_crypto_handle_request(tls));
            EXPECT_EQ(tls->response.status, TlsCryptoStatusOk);
        }
        // A zero-initialised backup event is sent to the backup server. Acquiring and at once
        // releasing its access semaphore waits, for up to 10000 ms, until the server no longer
        // holds it.
        CryptoBackupEvent read{};
        crypto_backup_server_rx_callback(reinterpret_cast<const uint8_t*>(&read), sizeof(read), nullptr);
        ASSERT_EQ(vemo_semaphore_acquire(crypto_backup_server.access_semaphore, 10000), VemoStatusOk);
        vemo_semaphore_release(crypto_backup_server.access_semaphore);

        // The plain keys as the store holds them (read into host memory, outside the heap).
        std::vector<KeyBytes> plain = {written};
        // Reads each generated key's bytes exactly as the store holds them. The search therefore
        // covers key 0x40 in its plain 32 bytes and key 0x42 in its 40-byte wrapped form,
        // alongside the written bytes.
        for (uint32_t id : {0x40u, 0x42u}) {
            plain.push_back(key_fixture_read(VemoHalCryptoPartitionMain, VemoHalCryptoKeyTypeEcdsaPriv256, id));
            ASSERT_EQ(plain.back().size(), id == 0x40u ? 32u : 40u);  // gen_csr stored 0x42 wrapped
        }
        vemo_delay_ms(100);  // finished threads are reclaimed
        // Each key must occur zero times in the heap, both as a whole and as its first 16 bytes.
        for (const KeyBytes& key : plain) {
            EXPECT_EQ(key_fixture_heap_count(key), 0u) << hex_of(key);
            // Half a key is still too much.
            EXPECT_EQ(key_fixture_heap_count(KeyBytes(key.begin(), key.begin() + 16)), 0u) << hex_of(key);
        }
    });
}

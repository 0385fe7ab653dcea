// The Matter service with the whole firmware booted, driven as the host drives it on the
// Matter channel (through the in-process host peer), in virtual time. The device is a fresh
// one from seed 1, so it carries the development identity of that seed.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include <chip/nwp/sim_matter_identity.h>
#include <chip/nwp/sim_nwp.h>
#include <matter/server/setup_payload.h>
#include <services/matter/matter.h>
#include <support/firmware_system.h>
#include <support/firmware_test.h>
#include <support/host_peer.h>

namespace {

using Bytes = std::vector<uint8_t>;
// Channel number the Matter frames travel on: the host opens it, sends on it, and the last test
// checks that the peer still sees it announced.
constexpr uint8_t kMatter = 8;

// Every frame is MATTER_FRAME_SIZE bytes and zero-filled. Byte 0 holds the type, byte 1 stays
// zero, and the payload starts at byte 2, so a payload byte at index i lands at frame index i + 2.
Bytes matter_frame(uint8_t type, const Bytes& payload = {}) {
    Bytes f(MATTER_FRAME_SIZE, 0);
    f[0] = type;
    std::copy(payload.begin(), payload.end(), f.begin() + 2);
    return f;
}

// Payload layout: byte 0 is the hardware version, the text starts at byte 1 (at most
// MATTER_HW_VERSION_STR_SIZE bytes, with the rest left zero), and the declaration starts at byte
// 22. Its length is little-endian at bytes 534 and 535. For the 3-byte declaration that
// boot_and_init sends, byte 534 is 3 and byte 535 is 0, which are frame bytes 536 and 537 once
// shifted by matter_frame.
Bytes initialization(uint8_t hw, const char* hw_text, const Bytes& cd) {
    Bytes p(MATTER_FRAME_PAYLOAD_SIZE, 0);
    p[0] = hw;
    memcpy(&p[1], hw_text, strnlen(hw_text, MATTER_HW_VERSION_STR_SIZE));
    std::copy(cd.begin(), cd.end(), p.begin() + 22);
    p[534] = uint8_t(cd.size());
    p[535] = uint8_t(cd.size() >> 8);
    return matter_frame(MatterIntercomFrameTypeInitialization, p);
}

// Plays the host side. frames keeps every frame received on the channel, of any size, in arrival
// order, until wait_for takes it out.
struct Host {
    HostPeer peer;
    std::vector<Bytes> frames;

    Host() {
        // The callback copies the bytes, so a stored frame does not depend on the link's buffer
        // after the call returns.
        peer.link().open_channel(kMatter, [this](const uint8_t* data, size_t size) { frames.emplace_back(data, data + size); });
    }
    void send(const Bytes& f) { peer.link().send(kMatter, f.data(), f.size()); }
    // Runs until a frame of the type arrives; the frame, or empty.
    Bytes wait_for(uint8_t type, uint64_t limit_ms = 3000) {
        // The frames are checked before time is run, so a frame that has already arrived returns
        // without advancing the simulation. With the default limit, that makes 601 checks across
        // 3000 ms of virtual time in 5 ms steps. Frames that do not match stay queued for later
        // calls.
        for (uint64_t waited = 0;; waited += 5) {
            for (size_t i = 0; i < frames.size(); ++i) {
                // Only a full-size frame matches, so a short or oversized frame of the right type
                // never counts as the answer.
                if (frames[i].size() == MATTER_FRAME_SIZE && frames[i][0] == type) {
                    Bytes found = frames[i];
                    frames.erase(frames.begin() + long(i));
                    return found;
                }
            }
            if (waited >= limit_ms) return {};
            run_for_ms(5);
        }
    }
    // The Matter identity is enabled before boot_firmware(1), so the device made from seed 1
    // carries it. The 600 ms run lets start-up proceed before any frame is sent.
    void boot() {
        sim_nwp_set_matter_identity(true);
        peer.start();
        boot_firmware(1);
        run_for_ms(600);
    }
    // Waiting for the fabric count first does not lose a BackendReady that came earlier, because
    // wait_for scans everything queued. A count of 0 is expected from a fresh device.
    void boot_and_init() {
        boot();
        send(initialization(2, "rev B", {0x30, 0x01, 0x02}));
        Bytes count = wait_for(MatterIntercomFrameTypeFabricCountUpdate);
        ASSERT_EQ(count.size(), MATTER_FRAME_SIZE);
        EXPECT_EQ(count[2], 0);
        ASSERT_FALSE(wait_for(MatterIntercomFrameTypeBackendReady).empty());
    }
};

// Derives the code the device should show from the same seed-1 identity, then splits the 11 digits
// 4-3-4. For example, "34970112332" becomes "3497-011-2332", as in the hyphenation test below.
std::string expected_manual_code() {
    SimMatterIdentity id;
    std::string error;
    EXPECT_TRUE(sim_matter_identity_make(1, &id, &error)) << error;
    chip::SetupPayload payload;
    payload.vendorID = id.vendor_id;
    payload.productID = id.product_id;
    payload.discriminator = id.discriminator;
    payload.setUpPINCode = id.passcode;
    char code[chip::kManualPairingCodeBufferSize];
    EXPECT_EQ(chip::GenerateManualPairingCode(payload, code, sizeof(code)), CHIP_NO_ERROR);
    return std::string(code, 4) + "-" + std::string(code + 4, 3) + "-" + std::string(code + 7, 4);
}

// Byte 2 carries the success flag. The QR text is read as a C string from byte 3 and the manual
// code from byte 259. The rfind at 0 checks the "MT:" prefix.
void expect_codes(const Bytes& codes) {
    ASSERT_EQ(codes.size(), MATTER_FRAME_SIZE);
    EXPECT_EQ(codes[2], 1) << "success";
    std::string qr(reinterpret_cast<const char*>(&codes[3]));
    std::string manual(reinterpret_cast<const char*>(&codes[259]));
    EXPECT_EQ(qr.rfind("MT:", 0), 0u) << qr;
    EXPECT_EQ(manual, expected_manual_code());
}

}  // namespace

TEST(MatterService, ReportsReadyAndGivesPairingCodesForAnOpenWindow) {
    Host host;
    host.boot_and_init();
    host.send(matter_frame(MatterIntercomFrameTypeCommission));
    expect_codes(host.wait_for(MatterIntercomFrameTypePairingCodes));
}

TEST(MatterService, ACommissionBeforeInitializationStallsNothing) {
    Host host;
    host.boot();
    // Queued until the stack runs; the Initialization frame behind it still gets through.
    host.send(matter_frame(MatterIntercomFrameTypeCommission));
    host.send(matter_frame(MatterIntercomFrameTypeSwitchState, {MatterSwitchStateOn}));
    run_for_ms(100);
    host.send(initialization(1, "A", {}));
    ASSERT_FALSE(host.wait_for(MatterIntercomFrameTypeBackendReady).empty());
    expect_codes(host.wait_for(MatterIntercomFrameTypePairingCodes));
}

TEST(MatterService, WithoutInitializationTheServiceStopsAlone) {
    Host host;
    host.boot();
    // 5.5 s of virtual time with no Initialization. The expected log line marks the service's
    // failed start.
    run_for_ms(5500);
    EXPECT_NE(captured_log().find("Failed to start: 0x32"), std::string::npos);
    // Frames after the failure are dropped without stalling the link.
    for (int i = 0; i < 100; i++) host.send(matter_frame(MatterIntercomFrameTypeSwitchState, {MatterSwitchStateOff}));
    run_for_ms(1000);
    // An empty list means no frame at all came back from the failed service, while the check below
    // shows that the channel itself is still up.
    EXPECT_TRUE(host.frames.empty());
    EXPECT_TRUE(host.peer.link().channel_announced(kMatter));
}

TEST(MatterService, ASecondInitializationUpdatesAndKeepsRunning) {
    Host host;
    host.boot_and_init();
    // A 512-byte declaration sets the length bytes to 0x00 and 0x02. The codes requested
    // afterwards show that the service still answers.
    host.send(initialization(3, "rev C", Bytes(512, 0x30)));
    host.send(matter_frame(MatterIntercomFrameTypeCommission));
    expect_codes(host.wait_for(MatterIntercomFrameTypePairingCodes));
}

TEST(MatterService, MalformedFramesAreDroppedWithALogLine) {
    Host host;
    host.boot_and_init();
    // Table of frames the host must not send: each is refused, the service goes on.
    const std::vector<Bytes> bad = {
        Bytes(10, 0),
        Bytes(MATTER_FRAME_SIZE + 1, 0),
        matter_frame(MatterIntercomFrameTypeBackendReady),
        matter_frame(MatterIntercomFrameTypePairingCodes),
        matter_frame(MatterIntercomFrameTypeMax),
        matter_frame(0xFF),
    };
    for (const Bytes& f : bad) host.send(f);
    // An Initialization claiming more declaration than the frame holds.
    Bytes lying = initialization(1, "x", {});
    // Frame bytes 536 and 537 are the payload's length field. Setting both to 0xFF claims 65535
    // bytes, far more than the 512 bytes between payload offsets 22 and 534.
    lying[536] = 0xFF;
    lying[537] = 0xFF;
    host.send(lying);
    // The codes arriving after all the bad frames show that none of them stopped the service.
    host.send(matter_frame(MatterIntercomFrameTypeCommission));
    expect_codes(host.wait_for(MatterIntercomFrameTypePairingCodes));
    std::string log = captured_log();
    EXPECT_NE(log.find("Frame of 10 bytes dropped"), std::string::npos);
    EXPECT_NE(log.find("Frame of type 255 dropped"), std::string::npos);
    EXPECT_NE(log.find("Certification declaration of 65535 bytes refused"), std::string::npos);
}

TEST(MatterService, FactoryResetTellsTheHostTheFabricCount) {
    Host host;
    host.boot_and_init();
    host.send(matter_frame(MatterIntercomFrameTypeReset));
    Bytes count = host.wait_for(MatterIntercomFrameTypeFabricCountUpdate);
    ASSERT_EQ(count.size(), MATTER_FRAME_SIZE);
    EXPECT_EQ(count[2], 0);
    EXPECT_NE(captured_log().find("Performing factory reset"), std::string::npos);
}

TEST(MatterService, SwitchStateFromTheHostComesBackOnceChanged) {
    Host host;
    host.boot_and_init();
    // Unknown counts as off.
    struct Case {
        uint8_t sent, reported;
    } cases[] = {
        {MatterSwitchStateOn, MatterSwitchStateOn},
        {MatterSwitchStateUnknown, MatterSwitchStateOff},
        {MatterSwitchStateOn, MatterSwitchStateOn},
        {MatterSwitchStateOff, MatterSwitchStateOff},
    };
    // Frames left over from start-up are dropped, so each wait below can only match a report
    // caused by its own case.
    host.frames.clear();
    // Each case differs from the state reported before it (on, off, on, off), so every send is
    // expected to produce exactly one report. Byte 2 carries the state.
    for (const Case& c : cases) {
        host.send(matter_frame(MatterIntercomFrameTypeSwitchState, {c.sent}));
        Bytes report = host.wait_for(MatterIntercomFrameTypeSwitchState);
        ASSERT_EQ(report.size(), MATTER_FRAME_SIZE) << int(c.sent);
        EXPECT_EQ(report[2], c.reported) << int(c.sent);
    }
    // Every start-up mode is taken, Last as null.
    for (uint8_t mode = 0; mode < MatterSwitchStartupModeMAX; mode++) {
        // Sends each start-up mode from 0 to MatterSwitchStartupModeMAX - 1. The log must then
        // never say that StartUpOnOff was left unset.
        host.send(matter_frame(MatterIntercomFrameTypeSwitchStartupMode, {mode}));
    }
    run_for_ms(200);
    EXPECT_EQ(captured_log().find("StartUpOnOff not set"), std::string::npos);
}

TEST(MatterService, ManualCodesAreHyphenatedKeepingEveryDigit) {
    struct Case {
        const char* code;
        const char* expected;
    } cases[] = {
        {"", ""},
        {"34970112332", "3497-011-2332"},
        {"749701123365521327694", "7497-011-2336-552-1327-694"},
    };
    // Hyphens are inserted in place, so the zeroed buffer of MATTER_MANUAL_CODE_SIZE must leave
    // room for them. The 21-digit code splits 4-3-4-3-4-3, and an empty code stays empty.
    for (const Case& c : cases) {
        char buffer[MATTER_MANUAL_CODE_SIZE] = {};
        strcpy(buffer, c.code);
        matter_hyphenate_manual_code(buffer, sizeof(buffer));
        EXPECT_STREQ(buffer, c.expected);
    }
}

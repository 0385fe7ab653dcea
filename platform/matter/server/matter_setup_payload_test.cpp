// Onboarding codes: known texts, then matter.js's own QR and manual-code parsers reading ours
// back to the same fields; out-of-range payloads and short buffers refused.
#include <gtest/gtest.h>

#include <matter/server/setup_payload.h>

#include <string>
#include <vector>

#include "matter/testing/matter_js.h"

using chip::CommissioningFlow;
using chip::SetupPayload;

namespace {

// Builds a payload from six fields in one call so the table below reads as rows; any other field
// keeps whatever a default-constructed SetupPayload holds.
SetupPayload payload(uint16_t vendor, uint16_t product, CommissioningFlow flow, uint8_t caps, uint16_t disc,
                     uint32_t pin) {
    SetupPayload p;
    p.vendorID = vendor;
    p.productID = product;
    p.commissioningFlow = flow;
    p.rendezvousInformation = caps;
    p.discriminator = disc;
    p.setUpPINCode = pin;
    return p;
}

// A failed generation is recorded with EXPECT, not ASSERT, so the test goes on and the caller
// compares whatever text the buffer holds.
std::string qr(const SetupPayload& p) {
    char out[chip::kQRCodeBufferSize];
    EXPECT_EQ(chip::GenerateQRCode(p, out, sizeof out), CHIP_NO_ERROR);
    return out;
}

// Same as qr for the manual pairing code, with that code's own buffer size.
std::string manual(const SetupPayload& p) {
    char out[chip::kManualPairingCodeBufferSize];
    EXPECT_EQ(chip::GenerateManualPairingCode(p, out, sizeof out), CHIP_NO_ERROR);
    return out;
}

// The rows cover the test device's codes, discriminator 0 with passcode 1, the largest 12-bit
// discriminator 4095 with BLE plus on-network rendezvous under a user-action flow, and a custom
// flow, which gets the long manual code.
const std::vector<SetupPayload> kPayloads = {
    payload(0xFFF1, 0x8001, CommissioningFlow::kStandard, chip::kRendezvousOnNetwork, 3840, 20202021),
    payload(0xFFF1, 0x8000, CommissioningFlow::kStandard, chip::kRendezvousOnNetwork, 0, 1),
    payload(0xFFF2, 0xFFFF, CommissioningFlow::kUserActionRequired, chip::kRendezvousBLE | chip::kRendezvousOnNetwork,
            4095, 99999998),
    payload(1, 2, CommissioningFlow::kCustom, chip::kRendezvousOnNetwork, 0x5A5, 12345679),
};

}  // namespace

TEST(MatterSetupPayload, KnownCodes) {
    // The test device's codes that controllers document.
    EXPECT_EQ(qr(kPayloads[0]), "MT:-24J0AFN00KA0648G00");
    EXPECT_EQ(manual(kPayloads[0]), "34970112332");
    // Verhoeff's check digit over the long form's 20 digits.
    const std::string long_code = manual(kPayloads[3]);
    ASSERT_EQ(long_code.size(), 21u);
    // Positions 15 to 19 hold the product id padded to five digits, so product 2 in the last row
    // reads "00002".
    EXPECT_EQ(long_code.substr(15, 5), "00002");
    // The check digit is computed from the digit text and its length; "236" is a small known case.
    EXPECT_EQ(chip::VerhoeffCheckDigit("236", 3), '3');
}

TEST(MatterSetupPayload, MatterJsParsesOurCodes) {
    MATTER_JS_OR_SKIP();
    // One batch of requests, QR then manual for each payload, so answers[2*i] reads payload i's QR
    // code and answers[2*i+1] its manual code.
    nlohmann::json batch = nlohmann::json::array();
    for (const SetupPayload& p : kPayloads) {
        batch.push_back({{"op", "qr"}, {"text", qr(p)}});
        batch.push_back({{"op", "manual"}, {"text", manual(p)}});
    }
    const nlohmann::json answers = matter_js::ask({{"op", "batch"}, {"requests", batch}});
    // The count is asserted first so the indexing below stays inside the answers.
    ASSERT_EQ(answers.size(), 2 * kPayloads.size()) << answers.dump();
    for (size_t i = 0; i < kPayloads.size(); ++i) {
        const SetupPayload& p = kPayloads[i];
        const nlohmann::json& q = answers[2 * i];
        const nlohmann::json& m = answers[2 * i + 1];
        ASSERT_FALSE(q.contains("error") || m.contains("error")) << q.dump() << m.dump();
        // Version 0 is expected because payload() never sets a version.
        EXPECT_EQ(q["version"], 0);
        EXPECT_EQ(q["vendorId"], p.vendorID);
        EXPECT_EQ(q["productId"], p.productID);
        EXPECT_EQ(q["flowType"], static_cast<int>(p.commissioningFlow));
        EXPECT_EQ(q["discoveryCapabilities"], p.rendezvousInformation);
        EXPECT_EQ(q["discriminator"], p.discriminator);
        EXPECT_EQ(q["passcode"], p.setUpPINCode);
        EXPECT_EQ(m["passcode"], p.setUpPINCode);
        // The manual code keeps only the top 4 of the 12 discriminator bits: 3840 >> 8 = 15 and
        // 0x5A5 >> 8 = 5.
        EXPECT_EQ(m["shortDiscriminator"], p.discriminator >> 8);
        // Only the long manual form, used for non-standard flows, carries vendor and product ids;
        // the 11-digit standard form has none.
        if (p.commissioningFlow == CommissioningFlow::kStandard) {
            EXPECT_FALSE(m.contains("vendorId"));
        } else {
            EXPECT_EQ(m["vendorId"], p.vendorID);
            EXPECT_EQ(m["productId"], p.productID);
        }
    }
}

TEST(MatterSetupPayload, RefusesPayloadsOutOfRangeAndShortBuffers) {
    struct Case {
        const char* name;
        SetupPayload p;
    };
    // Passcode 0, the trivial 12345678, 100000000 past the largest 8-digit value, and
    // discriminator 4096, which needs 13 bits.
    const Case cases[] = {
        {"passcode 0", payload(1, 1, CommissioningFlow::kStandard, 4, 1, 0)},
        {"trivial passcode", payload(1, 1, CommissioningFlow::kStandard, 4, 1, 12345678)},
        {"passcode too large", payload(1, 1, CommissioningFlow::kStandard, 4, 1, 99999999 + 1)},
        {"discriminator of 13 bits", payload(1, 1, CommissioningFlow::kStandard, 4, 4096, 20202021)},
    };
    for (const Case& c : cases) {
        // The buffer starts as "x" so the STREQ proves the generator wrote the empty string
        // itself; out[0] is reset before the second call for the same reason.
        char out[32] = "x";
        EXPECT_EQ(chip::GenerateQRCode(c.p, out, sizeof out), CHIP_ERROR_INVALID_ARGUMENT) << c.name;
        EXPECT_STREQ(out, "") << c.name;
        out[0] = 'x';
        EXPECT_EQ(chip::GenerateManualPairingCode(c.p, out, sizeof out), CHIP_ERROR_INVALID_ARGUMENT) << c.name;
        EXPECT_STREQ(out, "") << c.name;
    }
    // Eleven bytes hold neither the 22-character QR text nor the 11-digit manual code with their
    // terminators.
    char small[11] = "x";
    EXPECT_EQ(chip::GenerateQRCode(kPayloads[0], small, sizeof small), CHIP_ERROR_BUFFER_TOO_SMALL);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(chip::GenerateManualPairingCode(kPayloads[0], small, sizeof small), CHIP_ERROR_BUFFER_TOO_SMALL);
    // Twelve bytes fit the 11-digit code and its terminator exactly, but not the 21-digit long
    // form of the last row.
    char twelve[12];
    EXPECT_EQ(chip::GenerateManualPairingCode(kPayloads[0], twelve, sizeof twelve), CHIP_NO_ERROR);
    EXPECT_EQ(chip::GenerateManualPairingCode(kPayloads[3], twelve, sizeof twelve), CHIP_ERROR_BUFFER_TOO_SMALL);
}

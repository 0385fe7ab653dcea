// Fuzz target "matter_cert": bytes taken as an X.509 certificate and as a Matter TLV
// certificate (the first byte picks which first). A DER certificate that converts must come
// back byte for byte; a TLV certificate that converts must give DER that converts back and
// forth unchanged; the TLV form is also decoded and validated as a chain with itself as root
// and as node. Neither conversion may write past the room it is given.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <matter/secure_channel/chip_cert.h>

#include "support/fuzz_runtime.h"
#include "support/fuzz_unit.h"

using namespace chip;
using namespace chip::Credentials;

namespace {

constexpr uint64_t kInputLimitMs = 60000;
constexpr size_t kGuard = 32;

uint8_t g_tlv[kMaxCHIPCertLength + kGuard];
uint8_t g_der[kMaxDERCertLength + kGuard];
uint8_t g_again[kMaxDERCertLength + kGuard];

void check_guard(const uint8_t* buffer, size_t room) {
    for (size_t i = 0; i < kGuard; ++i)
        if (buffer[room + i] != 0xA5) fuzz_fail("a conversion wrote past its room");
}

void from_der(const uint8_t* data, size_t size, size_t room) {
    memset(g_tlv, 0xA5, sizeof g_tlv);
    size_t n = room;
    if (ConvertX509CertToChipCert(data, size, g_tlv, n) != CHIP_NO_ERROR) {
        check_guard(g_tlv, room);
        return;
    }
    check_guard(g_tlv, room);
    size_t m = kMaxDERCertLength;
    if (ConvertChipCertToX509Cert(g_tlv, n, g_again, m) != CHIP_NO_ERROR) fuzz_fail("converted TLV does not go back");
    if (m != size || memcmp(g_again, data, size) != 0) fuzz_fail("a DER certificate came back different");
}

void from_tlv(const uint8_t* data, size_t size, size_t room) {
    memset(g_der, 0xA5, sizeof g_der);
    size_t n = room;
    const CHIP_ERROR err = ConvertChipCertToX509Cert(data, size, g_der, n);
    check_guard(g_der, room);
    if (err != CHIP_NO_ERROR) return;
    from_der(g_der, n, kMaxCHIPCertLength);
    ChipCertificateData decoded;
    (void)DecodeChipCert(data, size, decoded);
    uint64_t node = 0, fabric = 0;
    (void)ValidateNOCChain(data, size, nullptr, 0, data, size, 1, node, fabric);
}

void serve(const uint8_t* data, size_t size) {
    if (size < 2) return;
    // The room offered: often all, sometimes cramped.
    const size_t der_room = data[1] < 200 ? kMaxDERCertLength : data[1];
    const size_t tlv_room = data[1] < 200 ? kMaxCHIPCertLength : data[1];
    if (data[0] & 1) {
        from_der(data + 2, size - 2, tlv_room);
        from_tlv(data + 2, size - 2, der_room);
    } else {
        from_tlv(data + 2, size - 2, der_room);
        from_der(data + 2, size - 2, tlv_room);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_unit_boot(FuzzUnit{"MatterCert", 16384, VemoLogLevelError, nullptr, serve});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_unit_run(data, size, kInputLimitMs, "a certificate did not finish");
    return 0;
}

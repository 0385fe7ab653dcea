// Keys: latency of a TLS signature requested over the link (from the host's request to its
// response, in firmware time, wrapped and plain device key) and the firmware heap's low-water
// mark while the signing service works. The host peer sends one SignMessage at a time, as the
// protocol asks. Usage: varo_tls_bench [sign]
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include <board/sim_board.h>
#include <services/intercom/intercom.h>
#include <services/tls_crypto/tls_crypto.h>
#include <services/tls_crypto/tls_crypto_messages.h>
#include <support/firmware_system.h>
#include <support/host_peer.h>
#include <support/key_store_fixture.h>
#include <vemo/core/kernel.h>
#include <vemo/core/memmgr.h>
#include <vemo/core/thread.h>

#include "bench_runner.h"

namespace {

constexpr int kRequests = 200;
constexpr size_t kMessage = 256;

HostPeer* peer = nullptr;
uint64_t answered_ns = 0;
bool answered = false;

void start_peer() {
    peer = new HostPeer();
    peer->start();
}

int32_t tls_thread(void*) {
    tls_crypto_srv(nullptr);
    return 0;
}

void measure(const char* what, uint8_t key_id) {
    std::vector<double> ms;
    TlsCryptoRequest request;
    memset(&request, 0, sizeof(request));
    request.type = TlsCryptoRequestTypeSignMessage;
    request.sign_message.key_id = key_id;
    request.message.length = kMessage;
    const size_t free_before = memmgr_get_free_heap();
    for (int i = 0; i < kRequests; ++i) {
        request.id = static_cast<uint16_t>(i);
        memset(request.message.bytes, i, kMessage);
        answered = false;
        const uint64_t start = sim_now_ns();
        peer->link().send(IntercomChannelIdTlsCrypto, reinterpret_cast<uint8_t*>(&request), sizeof(request));
        while (!answered) vemo_delay_ms(1);
        ms.push_back((answered_ns - start) * 1e-6);
    }
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double v : ms) sum += v;
    printf("sign (%s key, %zu-byte message) over the link: %d requests, firmware time per request "
           "min %.3f ms, median %.3f ms, max %.3f ms, mean %.3f ms\n",
           what, kMessage, kRequests, ms.front(), ms[ms.size() / 2], ms.back(), sum / ms.size());
    printf("  free heap before %zu bytes, low-water mark since boot %zu bytes (heap %zu bytes)\n",
           free_before, memmgr_get_minimum_free_heap(), memmgr_get_total_heap());
}

void sign() {
    peer->link().open_channel(IntercomChannelIdTlsCrypto, [](const uint8_t*, size_t size) {
        if (size == sizeof(TlsCryptoResponse)) {
            answered_ns = sim_now_ns();
            answered = true;
        }
    });
    start_intercom_service();
    key_fixture_start_settings_store();
    // Fixed scalars, stored without the software public-key path, so the heap's low-water
    // mark is that of boot, the store and signing.
    KeyBytes scalar(32);
    for (size_t i = 0; i < scalar.size(); ++i) scalar[i] = static_cast<uint8_t>(i + 1);
    key_fixture_store(VemoHalCryptoPartitionMain, VemoHalCryptoKeyTypeEcdsaPriv256, 17, scalar, true);
    vemo_thread_start(vemo_thread_alloc_service("TlsCryptoSrv", 1024, tls_thread, nullptr));
    while (!peer->link().channel_announced(IntercomChannelIdTlsCrypto)) vemo_delay_ms(1);
    measure("wrapped", TlsCryptoKeyIdDevice);
    scalar[0] = 0x42;
    key_fixture_store(VemoHalCryptoPartitionMain, VemoHalCryptoKeyTypeEcdsaPriv256, 16, scalar, false);
    measure("plain", TlsCryptoKeyIdIntermediate);
}

const BenchCase kCases[] = {
    {"sign", sign},
};

}  // namespace

int main(int argc, char** argv) {
    return bench_main(argc, argv, kCases, sizeof(kCases) / sizeof(kCases[0]), start_peer);
}

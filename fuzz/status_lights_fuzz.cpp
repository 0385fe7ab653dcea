// Fuzz target "status_lights": payloads on the StatusLights channel into the booted
// firmware, each followed by some firmware time so that presets play. Input, repeated: a
// byte k, then k & 0x0F payload bytes (a command is 6), then k >> 4 picks the time that
// passes after the frame. Besides crashes, the LED is held to what the commands ask for
// where that is plain: dark after Off and after a finished Notification, and the exact
// duty of a static colour at the brightness last set. Between inputs the LED returns to
// dark at full brightness.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <board/sim_board.h>
#include <services/status_lights/status_lights.h>

#include "support/fuzz_runtime.h"
#include "support/fuzz_system.h"

namespace {

constexpr size_t kMaxCommands = 32;
constexpr uint16_t kAfterMs[16] = {0,   1,   2,   4,   8,    16,   32,   64,
                                   128, 256, 512, 1024, 1536, 2048, 3000, 3500};
// Six steps of 500 ms, the first at once.
constexpr uint64_t kNotificationMs = 2500;

// What the LED should show, from the commands a correct service accepts.
struct Expected {
    enum Show { Dark, Static, Notification, Other } show = Dark;
    Color color{};
    uint8_t brightness = 100;
    uint64_t since_ms = 0;

    void apply(const uint8_t* data, size_t size) {
        if (size != 6) return;
        if (data[0] == 0 && data[1] < StatusLightsPresetsCount) {
            color = Color{data[2], data[3], data[4], data[5]};
            since_ms = sim_now_ns() / 1000000u;
            switch (data[1]) {
                case StatusLightsPresetOff: show = Dark; break;
                case StatusLightsPresetStaticColor: show = Static; break;
                case StatusLightsPresetNotification: show = Notification; break;
                default: show = Other; break;
            }
        } else if (data[0] == 1 && data[1] <= 100) {
            brightness = data[1];
        }
    }

    void check() {
        const SimLed led = sim_controls_led();
        const uint64_t now_ms = sim_now_ns() / 1000000u;
        if (show == Notification && now_ms > since_ms + kNotificationMs) show = Dark;
        if (show == Dark && led.lit) fuzz_fail("the LED is lit where it should be dark");
        if (show != Static) return;
        if (!led.lit) fuzz_fail("a static colour is dark");
        const uint8_t channels[3] = {color.r, color.g, color.b};
        for (int i = 0; i < 3; ++i) {
            const uint16_t duty = status_lights_duty(channels[i], brightness * 0.01f);
            // The PWM keeps duty * period >> 16 counts; both ends of that rounding pass.
            const double want = duty / 65536.0;
            if (led.duty[i] > want + 1e-4 || led.duty[i] < want - 1e-4) {
                fprintf(stderr, "colour %d: duty %f, expected %f\n", i, led.duty[i], want);
                fuzz_fail("a static colour shows the wrong duty");
            }
        }
    }
};

Expected expected;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_system::boot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 0;
    for (size_t commands = 0; commands < kMaxCommands && at < size; ++commands) {
        const uint8_t k = data[at++];
        size_t length = k & 0x0F;
        if (length > size - at) length = size - at;
        fuzz_system::send_frame(fuzz_system::kStatusLights, data + at, length);
        const uint64_t after = kAfterMs[k >> 4];
        fuzz_system::run(after);
        expected.apply(data + at, length);
        // A command has surely been played after a millisecond; earlier, it may still be
        // on its way through the queue.
        if (after > 0) expected.check();
        at += length;
    }
    fuzz_system::reset_status_lights();
    fuzz_system::end_input();
    expected = Expected{};
    return 0;
}

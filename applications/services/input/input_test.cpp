// Input service: debouncing of the simulated buttons and switch, the absolute state, encoder
// deltas and a full queue, with the service on its own thread and the link down.
#include <gtest/gtest.h>

#include <board/sim_board.h>
#include <services/input/input_i.h>
#include <vemo/core/kernel.h>
#include <vemo/core/log.h>
#include <vemo/core/thread.h>
#include <vemo/hal/vemo_hal_gpio.h>
#include <vemo/hal/vemo_hal_interrupt.h>

#include <string>
#include <vector>

#include "support/firmware_test.h"

namespace {

// One event as record_event received it, with the tick it arrived on, so a test can check latency
// against the tick of the edge.
struct Seen {
    uint32_t tick;
    InputCommonEvent event;
};

// Shared by the test body and the service thread. input is set only after input_start has
// returned, so a non-null value tells start_input that the service is running.
struct Harness {
    Input* input = nullptr;
    std::vector<Seen> events;
    uint32_t block_ms = 0;  // the subscriber holds the service up on the first encoder event
};

// The single harness; record_event gets it as its subscriber context.
Harness harness;

// Subscriber that runs on the service thread and records each event with the current tick. On the
// first encoder event with block_ms set, it zeroes block_ms before sleeping, so only that one
// event is held up. While it sleeps the service takes no events, which is what fills the input
// queue in FullQueueDropsTheNewestAndSaysSo.
void record_event(const void* message, void* context) {
    auto* h = static_cast<Harness*>(context);
    const auto* event = static_cast<const InputCommonEvent*>(message);
    h->events.push_back({vemo_get_tick(), *event});
    if (event->device == InputDeviceEncoder && h->block_ms != 0) {
        const uint32_t block_ms = h->block_ms;
        h->block_ms = 0;
        vemo_delay_ms(block_ms);
    }
}

// Body of the service thread. It builds the service and subscribes record_event before the loop
// runs, so the power-up reports the tests expect still reach it. Then it publishes the instance
// and runs the loop on this thread.
int32_t input_thread(void*) {
    Input* input = input_alloc();
    vemo_pubsub_subscribe(input->event_pubsub, record_event, &harness);
    input_start(input);
    harness.input = input;
    vemo_event_loop_run(input->event_loop);
    return 0;
}

// The service without the link, as the board starts it. What it reports of the controls
// at power-up (at least the switch position) is forgotten unless asked for.
Input* start_input(bool keep_power_up_events = false) {
    // The HAL is set up before the thread starts, since input_alloc reads the pins and hooks their
    // interrupts.
    vemo_hal_interrupt_init();
    vemo_hal_gpio_init();
    vemo_thread_start(vemo_thread_alloc_ex("InputSrv", 1024, input_thread, nullptr));
    while (harness.input == nullptr) vemo_delay_ms(1);
    // One more millisecond lets the loop deliver the power-up reports before they are kept or
    // cleared.
    vemo_delay_ms(1);
    if (!keep_power_up_events) harness.events.clear();
    return harness.input;
}

// Builders of expected events. They are zero-initialised so the reserved byte is 0, as in a real
// event.
InputCommonEvent button(InputButton b, InputAction action) {
    InputCommonEvent e = {};
    e.device = InputDeviceButton;
    e.button = {static_cast<uint8_t>(b), static_cast<uint8_t>(action)};
    return e;
}

InputCommonEvent switched(InputSwitchPosition position) {
    InputCommonEvent e = {};
    e.device = InputDeviceSwitch;
    e.switch_event.switch_position = static_cast<uint8_t>(position);
    return e;
}

InputCommonEvent encoder(int16_t delta) {
    InputCommonEvent e = {};
    e.device = InputDeviceEncoder;
    e.encoder_delta = delta;
    return e;
}

// Packs the event as it goes to the host and prints bytes 0, 2 and 3; byte 1 is always 0 after
// packing. Example: encoder(-2) gives "02 fe ff".
std::string text(const InputCommonEvent& e) {
    uint8_t bytes[INPUT_EVENT_SIZE];
    input_event_pack(&e, bytes);
    char out[32];
    snprintf(out, sizeof(out), "%02x %02x %02x", bytes[0], bytes[2], bytes[3]);
    return out;
}

// Both overloads turn a whole sequence into text, so a mismatch shows every event in readable
// form.
std::vector<std::string> texts(const std::vector<Seen>& seen) {
    std::vector<std::string> out;
    for (const Seen& s : seen) out.push_back(text(s.event));
    return out;
}

std::vector<std::string> texts(std::initializer_list<InputCommonEvent> events) {
    std::vector<std::string> out;
    for (const InputCommonEvent& e : events) out.push_back(text(e));
    return out;
}

}  // namespace

// -2 as uint16 is 0xFFFE, so the low byte 0xFE goes first. Start is 2, Release is 1 and Settings
// is 4.
TEST(InputEvent, PacksLittleEndian) {
    uint8_t bytes[INPUT_EVENT_SIZE];
    InputCommonEvent e = encoder(-2);
    input_event_pack(&e, bytes);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), (std::vector<uint8_t>{2, 0, 0xFE, 0xFF}));
    InputCommonEvent back{};
    input_event_unpack(bytes, &back);
    EXPECT_EQ(back.encoder_delta, -2);

    e = button(InputButtonStart, InputActionRelease);
    input_event_pack(&e, bytes);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), (std::vector<uint8_t>{0, 0, 2, 1}));
    e = switched(InputSwitchPositionSettings);
    input_event_pack(&e, bytes);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), (std::vector<uint8_t>{1, 0, 4, 0}));
}

TEST(Input, ShortBounceGivesNothing) {
    run_in_firmware([] {
        Input* input = start_input();
        // Low for 9 samples at most, then high again: the counter never reaches 10.
        sim_controls_press(SimButton::Ok);
        vemo_delay_ms(17);
        sim_controls_release(SimButton::Ok);
        vemo_delay_ms(100);
        EXPECT_TRUE(harness.events.empty());
        EXPECT_EQ(input_get_absolute_state(input).buttons, 0);
        EXPECT_FALSE(input->debounce_running) << "every counter is back at 0";
        EXPECT_EQ(input->key_states[0].debounce_count, 0);
    });
}

TEST(Input, PressAndReleaseMoveTheMaskBit) {
    run_in_firmware([] {
        Input* input = start_input();
        const uint32_t pressed_at = vemo_get_tick();
        sim_controls_press(SimButton::Back);
        vemo_delay_ms(50);
        ASSERT_EQ(texts(harness.events), texts({button(InputButtonBack, InputActionPress)}));
        // Reported on the eleventh 2 ms sample after the edge.
        EXPECT_EQ(harness.events[0].tick, pressed_at + 22);
        EXPECT_EQ(input_get_absolute_state(input).buttons, InputButtonMaskBack);

        // A bouncing contact still gives one event each way.
        SimBounce bounce;
        // Six flips 1 ms apart settle within about 6 ms, well inside the 60 ms waits.
        bounce.flips = 6;
        bounce.interval_us = 1000;
        sim_controls_press(SimButton::Ok, bounce);
        vemo_delay_ms(60);
        EXPECT_EQ(input_get_absolute_state(input).buttons, InputButtonMaskBack | InputButtonMaskOk);
        // Back is released first, yet both contacts settle together and come out in table order,
        // so Ok's release is reported before Back's: Ok precedes Back in input_pins.
        sim_controls_release(SimButton::Back, bounce);
        sim_controls_release(SimButton::Ok, bounce);
        vemo_delay_ms(60);
        EXPECT_EQ(texts(harness.events), texts({button(InputButtonBack, InputActionPress),
                                                button(InputButtonOk, InputActionPress),
                                                button(InputButtonOk, InputActionRelease),
                                                button(InputButtonBack, InputActionRelease)}))
            << "simultaneous changes come out in table order";
        EXPECT_EQ(input_get_absolute_state(input).buttons, 0);
        EXPECT_FALSE(input->debounce_running);
    });
}

TEST(Input, SwitchFromStatusToApps) {
    // Set before the firmware starts, so this is where the service finds the switch at power-up;
    // start_input(true) keeps that report.
    sim_controls_set_switch(SimSwitch::Status);  // where the switch stands at power-up
    run_in_firmware([] {
        Input* input = start_input(true);
        EXPECT_EQ(texts(harness.events), texts({switched(InputSwitchPositionStatus)}));
        EXPECT_EQ(input_get_absolute_state(input).switch_position, InputSwitchPositionStatus);
        harness.events.clear();

        // One move to Apps gives exactly one event after debouncing.
        sim_controls_set_switch(SimSwitch::Apps);
        vemo_delay_ms(60);
        EXPECT_EQ(texts(harness.events), texts({switched(InputSwitchPositionApps)}));
        EXPECT_EQ(input_get_absolute_state(input).switch_position, InputSwitchPositionApps);
    });
}

TEST(Input, ButtonHeldAtPowerUpIsReportedAndItsReleaseDebounced) {
    // Held before start-up. The power-up report lists the button first, then the switch, which was
    // never moved and stands at Varo.
    sim_controls_press(SimButton::Start);
    run_in_firmware([] {
        Input* input = start_input(true);
        EXPECT_EQ(texts(harness.events), texts({button(InputButtonStart, InputActionPress),
                                                switched(InputSwitchPositionVaro)}));
        EXPECT_EQ(input_get_absolute_state(input).buttons, InputButtonMaskStart);
        harness.events.clear();

        // A release that bounces back for a moment is no release.
        sim_controls_release(SimButton::Start);
        // 6 ms is about three 2 ms samples, too few to take the counter from 10 down to 0, so it
        // climbs back without an event.
        vemo_delay_ms(6);
        sim_controls_press(SimButton::Start);
        vemo_delay_ms(100);
        EXPECT_TRUE(harness.events.empty());

        const uint32_t released_at = vemo_get_tick();
        sim_controls_release(SimButton::Start);
        vemo_delay_ms(50);
        ASSERT_EQ(texts(harness.events), texts({button(InputButtonStart, InputActionRelease)}));
        // A release takes the same eleven samples (22 ms) as a press.
        EXPECT_EQ(harness.events[0].tick, released_at + 22);
        EXPECT_EQ(input_get_absolute_state(input).buttons, 0);
    });
}

TEST(Input, LinkDownEventsArePublishedOnly) {
    run_in_firmware([] {
        Input* input = start_input();
        // A one-byte status state like the link's, fed straight to input_intercom_status_callback.
        VemoState* link = vemo_state_alloc(1);
        for (IntercomStatus status : {IntercomStatusUnknown, IntercomStatusErrorTimeout}) {
            *static_cast<uint8_t*>(vemo_state_acquire(link)) = status;
            vemo_state_release(link);
            // Subscribed once, on the first pass; the second pass checks that a later write still
            // reaches the service through that subscription.
            if (status == IntercomStatusUnknown) {
                vemo_state_subscribe(link, input_intercom_status_callback, input);
            }
            EXPECT_EQ(input->intercom_status, status);
            harness.events.clear();
            sim_controls_press(SimButton::Ok);
            vemo_delay_ms(50);
            sim_controls_release(SimButton::Ok);
            vemo_delay_ms(50);
            // No channel was opened: a send attempt would have stopped the system.
            EXPECT_EQ(harness.events.size(), 2u);
            EXPECT_EQ(input->intercom_ch, nullptr);
        }
    });
}

TEST(Input, EncoderMotionAsSignedDeltas) {
    run_in_firmware([] {
        start_input();
        const uint32_t start = vemo_get_tick();
        // Three edges: the first is reported at once as 1 and the other two come with the next 10
        // ms period as 2. The turn of -5 likewise gives -1, then -4.
        sim_controls_turn(3);  // an edge every 2 ms
        vemo_delay_ms(100);
        sim_controls_turn(-5);
        vemo_delay_ms(100);
        // The count since rest at once, then each 10 ms period's difference.
        ASSERT_EQ(texts(harness.events),
                  texts({encoder(1), encoder(2), encoder(-1), encoder(-4)}));
        EXPECT_EQ(harness.events[0].tick, start);
        EXPECT_EQ(harness.events[1].tick, start + 10);
        harness.events.clear();

        // Faster than 16 bits per period: the delta is split, not clipped.
        sim_controls_turn(40000, 0);
        vemo_delay_ms(100);
        // 40000 edges at once: 32767 is the int16 maximum, and 40000 - 32767 = 7233 follows in the
        // next period.
        ASSERT_EQ(texts(harness.events), texts({encoder(32767), encoder(7233)}));
    });
}

TEST(Input, FullQueueDropsTheNewestAndSaysSo) {
    run_in_firmware([] {
        // The subscriber sleeps 2 s on the first encoder event, longer than the 40 motions take
        // (40 x 25 ms = 1 s).
        harness.block_ms = 2000;
        start_input();
        // 40 separate motions of one edge each; the service is held up on the first.
        for (int i = 0; i < 40; ++i) {
            sim_controls_turn(1);
            // 25 ms apart is longer than the 10 ms period, so each edge is its own motion and its
            // own event.
            vemo_delay_ms(25);
        }
        // Lets the held-up subscriber return and the queue drain.
        vemo_delay_ms(2000);
        // Counted from what actually arrived, so the logged number is checked against the real
        // loss.
        const size_t dropped = 40 - harness.events.size();
        // The first event is delivered and held, the queue takes 32 more, and the remaining 7 are
        // dropped.
        EXPECT_EQ(harness.events.size(), 1u + INPUT_QUEUE_LENGTH);
        EXPECT_NE(captured_log().find("Input queue full, " + std::to_string(dropped) + " events dropped"),
                  std::string::npos)
            << captured_log();

        // The service goes on normally.
        harness.events.clear();
        // A single motion after the drain checks that the service recovers from the overflow.
        sim_controls_turn(1);
        vemo_delay_ms(50);
        EXPECT_EQ(texts(harness.events), texts({encoder(1)}));
    });
}

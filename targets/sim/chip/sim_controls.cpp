// The board's controls on the simulated chip: buttons and selector switch as active-low
// pins, the encoder as edges into the decoder, the LED read from the PWM outputs, and the
// text commands of the control interface. Runs on the simulated timeline.
#include "sim_controls.h"

#include <stdio.h>
#include <stdlib.h>

#include "sim_chip.h"

#include <sstream>

#include "sim_gpio.h"
#include "sim_pwm.h"
#include "sim_qei.h"

namespace {

// How the controls are wired to the chip.
constexpr VemoHalGpioPin kButtonPins[] = {
    {VemoHalGpioDomainUulp, 1},  // Ok
    {VemoHalGpioDomainUulp, 3},  // Back
    {VemoHalGpioDomainUulp, 2},  // Start
};
// The index of each pin is the SimSwitch value, and kSwitchNames follows the same order; the
// position is whichever of these contacts reads low, so the table, the enum and the names must
// stay in step.
constexpr VemoHalGpioPin kSwitchPins[] = {
    {VemoHalGpioDomainHp, 50},   // Varo
    {VemoHalGpioDomainUlp, 7},   // Status
    {VemoHalGpioDomainUulp, 0},  // Off
    {VemoHalGpioDomainUlp, 6},   // Apps
    {VemoHalGpioDomainHp, 51},   // Settings
};
// Indexed by SimButton value, like kButtonPins; parsing and the state reply both depend on this
// order.
constexpr const char* kButtonNames[] = {"ok", "back", "start"};
constexpr const char* kSwitchNames[] = {"varo", "status", "off", "apps", "settings"};

// One pending level change of a bounce, allocated per scheduled flip and owned by its event until
// apply_level runs.
struct LevelChange {
    VemoHalGpioPin pin;
    bool high;
};

// Event callback: applies the level, then frees the LevelChange, so each one serves exactly one
// event.
void apply_level(void* context) {
    auto* change = static_cast<LevelChange*>(context);
    sim_gpio_set_level(change->pin, change->high);
    delete change;
}

// Drives the pin to `high` now, then plays the bounce out, ending at `high`.
void drive(VemoHalGpioPin pin, bool high, SimBounce bounce) {
    sim_gpio_set_level(pin, high);
    // Rounds flips up to an even number (0 stays 0, 1 and 2 give 2, 3 and 4 give 4), so the last
    // flip lands on `high`.
    const uint32_t flips = (bounce.flips + 1u) & ~1u;
    for (uint32_t i = 1; i <= flips; ++i) {
        // Odd flips go back to the old level and even ones return to `high`; with 4 flips every
        // 1000 us the levels at 1, 2, 3 and 4 ms are !high, high, !high, high.
        const bool level = (i % 2 == 1) ? !high : high;
        sim_event_schedule_in(static_cast<uint64_t>(bounce.interval_us) * 1000u * i, apply_level,
                              new LevelChange{pin, level});
    }
}

// Simulated time just after the last queued encoder edge; a new turn starts no earlier than this,
// so turns play out one after another.
uint64_t encoder_busy_until_ns = 0;

// The event context carries the direction, so no allocation is needed: non-null counts +1 and null
// counts -1.
void encoder_edge(void* context) { sim_qei_edge(context != nullptr ? 1 : -1); }

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// The whole token must be a base-10 number within [min, max]; "3x" fails the end check, and a
// leading '+' is accepted by strtol, so "+3" works. *out is written only on success.
bool parse_count(const std::string& text, long min, long max, long* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    long value = strtol(text.c_str(), &end, 10);
    if (*end != '\0' || value < min || value > max) return false;
    *out = value;
    return true;
}

// Builds a reply such as "buttons: back start, switch: apps, LED off" from the pin levels, listing
// held buttons in Ok, Back, Start order, or " none".
std::string state_text() {
    std::string text = "buttons:";
    bool any = false;
    for (uint8_t b = 0; b < 3; ++b) {
        if (sim_controls_is_held(static_cast<SimButton>(b))) {
            text += std::string(" ") + kButtonNames[b];
            any = true;
        }
    }
    if (!any) text += " none";
    text += std::string(", switch: ") + kSwitchNames[static_cast<uint8_t>(sim_controls_get_switch())];
    return text + ", " + sim_controls_led_text(false);
}

const char kHelp[] =
    "commands: press BUTTON [BOUNCES] | release BUTTON [BOUNCES] | switch POSITION | "
    "turn [+|-]COUNTS | led | state | help; buttons: ok back start; positions: varo status "
    "off apps settings";

}  // namespace

// Pressing drives the pin low because the inputs are active low; release drives it high.
void sim_controls_press(SimButton button, SimBounce bounce) {
    drive(kButtonPins[static_cast<uint8_t>(button)], false, bounce);
}

void sim_controls_release(SimButton button, SimBounce bounce) {
    drive(kButtonPins[static_cast<uint8_t>(button)], true, bounce);
}

bool sim_controls_is_held(SimButton button) {
    return !sim_gpio_level(kButtonPins[static_cast<uint8_t>(button)]);
}

void sim_controls_set_switch(SimSwitch position, SimBounce bounce) {
    const uint8_t to = static_cast<uint8_t>(position);
    // A contact that already reads low means the switch is there already: no bounce is played and
    // no edges occur.
    if (!sim_gpio_level(kSwitchPins[to])) return;  // already there
    // Every contact opens before the new one closes, so afterwards exactly one reads low, and the
    // old contact rises before the new one falls at the same instant.
    for (const VemoHalGpioPin& pin : kSwitchPins) sim_gpio_set_level(pin, true);
    drive(kSwitchPins[to], false, bounce);
}

// Returns the first contact in enum order that reads low, or Varo when none does, as during a
// bounce on the new contact.
SimSwitch sim_controls_get_switch() {
    for (uint8_t i = 0; i < 5; ++i) {
        if (!sim_gpio_level(kSwitchPins[i])) return static_cast<SimSwitch>(i);
    }
    return SimSwitch::Varo;
}

void sim_controls_turn(int32_t counts, uint32_t interval_us) {
    const uint64_t step_ns = static_cast<uint64_t>(interval_us) * 1000u;
    // Starts at the later of now and the end of the previous turn.
    uint64_t at = encoder_busy_until_ns > sim_now_ns() ? encoder_busy_until_ns : sim_now_ns();
    // Takes the magnitude in 64 bits so that INT32_MIN does not overflow.
    const uint32_t edges = static_cast<uint32_t>(counts < 0 ? -static_cast<int64_t>(counts) : counts);
    for (uint32_t i = 0; i < edges; ++i) {
        // Each edge is its own event at an absolute time: counts 3 at interval 2000 us from t=0
        // gives edges at 0, 2 and 4 ms, and the encoder is busy until 6 ms.
        sim_event_schedule(at, encoder_edge, counts > 0 ? reinterpret_cast<void*>(1) : nullptr);
        at += step_ns;
    }
    encoder_busy_until_ns = at;
}

SimLed sim_controls_led() {
    const SimPwmOutput pwm = sim_pwm_output();
    SimLed led{};
    led.lit = pwm.running;
    for (int i = 0; i < 3; ++i) {
        // Duty is compare over period; a zero period reads as 0.0 rather than dividing by zero.
        led.duty[i] = pwm.period != 0 ? static_cast<double>(pwm.compare[i]) / pwm.period : 0.0;
        // Rounds to the nearest level: a duty of 0.5 gives 127.5 + 0.5, which truncates to 128.
        led.rgb[i] = static_cast<uint8_t>(led.duty[i] * 255.0 + 0.5);
    }
    return led;
}

uint16_t sim_controls_duty16(uint16_t compare, uint16_t period) {
    if (period == 0 || compare == 0) return 0;
    // The smallest 16-bit duty d with (d * period) >> 16 == compare.
    const uint32_t duty = static_cast<uint32_t>(
        (static_cast<uint64_t>(compare) * 65536u + period - 1) / period);
    // A compare equal to the period would give 65536, so it is clamped. Example: compare 30000 of
    // 60000 gives (1966080000 + 59999) / 60000 = 32768.
    return static_cast<uint16_t>(duty > 65535u ? 65535u : duty);
}

std::string sim_controls_led_text(bool colour) {
    const SimLed led = sim_controls_led();
    if (!led.lit) return colour ? "LED off \033[48;2;0;0;0m      \033[0m" : "LED off";
    const SimPwmOutput pwm = sim_pwm_output();
    char text[160];
    snprintf(text, sizeof(text), "LED r %u g %u b %u, duty %u %u %u (PWM %u %u %u of %u)",
             led.rgb[0], led.rgb[1], led.rgb[2], sim_controls_duty16(pwm.compare[0], pwm.period),
             sim_controls_duty16(pwm.compare[1], pwm.period),
             sim_controls_duty16(pwm.compare[2], pwm.period), pwm.compare[0], pwm.compare[1],
             pwm.compare[2], pwm.period);
    std::string result = text;
    // A 24-bit background colour escape around six spaces, then a reset, draws the colour block in
    // a terminal.
    if (colour) {
        snprintf(text, sizeof(text), " \033[48;2;%u;%u;%um      \033[0m", led.rgb[0], led.rgb[1],
                 led.rgb[2]);
        result += text;
    }
    return result;
}

bool sim_controls_parse_button(const std::string& name, SimButton* button) {
    // Matching ignores case; the index found is the enum value.
    const std::string wanted = lower(name);
    for (uint8_t i = 0; i < 3; ++i) {
        if (wanted == kButtonNames[i]) {
            *button = static_cast<SimButton>(i);
            return true;
        }
    }
    return false;
}

bool sim_controls_parse_switch(const std::string& name, SimSwitch* position) {
    const std::string wanted = lower(name);
    for (uint8_t i = 0; i < 5; ++i) {
        if (wanted == kSwitchNames[i]) {
            *position = static_cast<SimSwitch>(i);
            return true;
        }
    }
    return false;
}

std::string sim_controls_command(const std::string& line, bool colour) {
    std::istringstream in(line);
    std::string verb, first, second, extra;
    in >> verb >> first >> second >> extra;
    // Only the verb is lowered here; the parse functions lower button and switch names themselves.
    verb = lower(verb);
    if (verb.empty()) return "";
    // A fourth token means too many arguments for every verb.
    if (!extra.empty()) return "error: too many arguments (try help)";

    if (verb == "press" || verb == "release") {
        SimButton button;
        long flips = 0;
        if (!sim_controls_parse_button(first, &button)) return "error: unknown button '" + first + "'";
        // The bounce count is optional and limited to 0..1000; the flip interval keeps its default
        // of 500 us.
        if (!second.empty() && !parse_count(second, 0, 1000, &flips)) {
            return "error: bounces must be 0 to 1000";
        }
        SimBounce bounce;
        bounce.flips = static_cast<uint32_t>(flips);
        if (verb == "press") {
            sim_controls_press(button, bounce);
        } else {
            sim_controls_release(button, bounce);
        }
        return "ok";
    }
    if (verb == "switch") {
        SimSwitch position;
        if (!second.empty() || !sim_controls_parse_switch(first, &position)) {
            return "error: switch takes one of varo status off apps settings";
        }
        sim_controls_set_switch(position);
        return "ok";
    }
    if (verb == "turn") {
        long counts = 0;
        // The range check runs before the zero check, and a zero count is rejected; turns use the
        // default 2000 us per edge.
        if (!second.empty() || !parse_count(first, -100000, 100000, &counts) || counts == 0) {
            return "error: turn takes a count, -100000 to 100000, not 0";
        }
        sim_controls_turn(static_cast<int32_t>(counts));
        return "ok";
    }
    // This check comes before the verbs that take no arguments are matched, so "jump x" gets "jump
    // takes no arguments" rather than the unknown-command reply.
    if (!first.empty()) return "error: " + verb + " takes no arguments";
    if (verb == "led") return sim_controls_led_text(colour);
    if (verb == "state") return state_text();
    if (verb == "help") return kHelp;
    return "error: unknown command '" + verb + "' (try help)";
}

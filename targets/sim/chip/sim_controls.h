// The device's controls on the simulated board, for tests and for a person at the
// simulator: three buttons, the five-position selector switch, the rotary encoder, and
// the RGB status LED to look at. All inputs are active low, as on the board.
//
// Calls run on the simulated timeline: from firmware code (a test body), from the driver
// while time stands still, or from a simulation event. Other host threads (a terminal)
// post them with sim_post_external(). Bounces and encoder motion are played out as events.
#pragma once

#include <stdint.h>

#include <string>

enum class SimButton : uint8_t { Ok = 0, Back = 1, Start = 2 };
enum class SimSwitch : uint8_t { Varo = 0, Status = 1, Off = 2, Apps = 3, Settings = 4 };

// A contact that bounces: after the first change it flips back and forth `flips` more
// times (flips is made even so the contact ends in the new state), one every interval_us.
struct SimBounce {
    uint32_t flips = 0;
    uint32_t interval_us = 500;
};

void sim_controls_press(SimButton button, SimBounce bounce = {});
void sim_controls_release(SimButton button, SimBounce bounce = {});
bool sim_controls_is_held(SimButton button);

// Moves the switch straight to a position: the old position's contact opens, then the new
// one closes (with its bounce).
void sim_controls_set_switch(SimSwitch position, SimBounce bounce = {});
SimSwitch sim_controls_get_switch();

// Turns the encoder by `counts` quadrature edges (negative: the other way), one edge every
// interval_us. Later turns queue behind earlier ones.
void sim_controls_turn(int32_t counts, uint32_t interval_us = 2000);

// What the LED shows: the duty of each colour (0.0 to 1.0) and its 8-bit rendering.
struct SimLed {
    bool lit;          // the PWM runs (otherwise its pins are pulled down: dark)
    double duty[3];    // red, green, blue
    uint8_t rgb[3];    // duty scaled to 0-255
};
SimLed sim_controls_led();
// "LED r 255 g 71 b 0, duty 65535 18183 0 (PWM 59999 16647 0 of 60000)": 8-bit levels,
// the 16-bit duties the firmware wrote (as far as the PWM's count tells them: the one
// written or one less) and the PWM's compare counts of its period; when colour is true, a
// block of that colour.
std::string sim_controls_led_text(bool colour);
// The 16-bit duty behind a compare count: the smallest one the PWM turns into that count.
uint16_t sim_controls_duty16(uint16_t compare, uint16_t period);

// Names used on the command line and in text commands: ok, back, start; varo, status,
// off, apps, settings.
bool sim_controls_parse_button(const std::string& name, SimButton* button);
bool sim_controls_parse_switch(const std::string& name, SimSwitch* position);

// One text command of the control interface; returns the reply line (without newline).
//   press BUTTON [BOUNCES]   release BUTTON [BOUNCES]   switch POSITION   turn [+|-]COUNTS
//   led   state   help
// With colour, LED replies carry a block of the LED's colour for a terminal.
std::string sim_controls_command(const std::string& line, bool colour = false);

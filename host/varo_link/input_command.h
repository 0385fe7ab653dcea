// varo-link input: the device's input events as the coprocessor reports them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

// One frame of the Input channel for people: "button ok press", "switch apps",
// "encoder -3". False, with the frame's bytes in text, for a frame that is no valid event.
bool input_event_describe(const uint8_t* data, size_t size, std::string* text);

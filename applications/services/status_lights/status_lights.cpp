// Status lights service: plays presets on the LED's PWM from its own thread
// ("StatusLightsSrv"). Commands from the host (Intercom receive thread) and from other
// services come through one queue; the link status arrives as custom events.
#include "status_lights_i.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <vemo/core/check.h>
#include <vemo/core/kernel.h>
#include <vemo/core/log.h>
#include <vemo/core/record.h>
#include <vemo/hal/vemo_hal_pwm.h>

#define TAG "StatusLights"

namespace {

// Exponent of the brightness curve in status_lights_duty; it bends only the brightness factor,
// while the channel value scales linearly.
constexpr float kGamma = 1.85f;

// Converts one colour to three duties and writes them; they only show once run_preset has started
// the PWM. full_brightness uses 1.0 for this write only and leaves lights->brightness as it is.
void output(StatusLights* lights, Color color, bool full_brightness) {
    const float brightness = full_brightness ? 1.0f : lights->brightness;
    vemo_hal_pwm_set_rgb(status_lights_duty(color.r, brightness),
                         status_lights_duty(color.g, brightness),
                         status_lights_duty(color.b, brightness));
}

// Frees the playing instance and stops the step timer, but leaves the PWM running with its last
// duties; each caller that wants the LED dark calls vemo_hal_pwm_stop itself. A second call finds
// preset_instance null and does nothing.
void stop_preset(StatusLights* lights) {
    if (lights->preset_instance == nullptr) return;
    lights->preset_api->free(lights->preset_instance);
    lights->preset_instance = nullptr;
    lights->preset_api = nullptr;
    vemo_event_loop_timer_stop(lights->timer);
}

// Runs on the loop thread, from the periodic timer and once directly from run_preset. The result
// lands in active_color, which set_brightness reuses to redraw. For Notification (repeat_count 6)
// the call from run_preset is step 1, so steps fall at 0, 500, …, 2500 ms and the sixth, dark step
// at 2500 ms ends it.
void step(void* context) {
    auto* lights = static_cast<StatusLights*>(context);
    if (lights->preset_instance == nullptr) return;
    const StatusLightsPresetBase* api = lights->preset_api;
    api->run(lights->preset_instance, &lights->active_color);
    output(lights, lights->active_color, api->override_brightness);
    if (api->repeat_count != 0 && ++lights->repeat_counter >= api->repeat_count) {
        // A finished preset leaves the LED dark; whatever played before is not resumed.
        stop_preset(lights);
        vemo_hal_pwm_stop();
    }
}

// Replaces whatever plays, freeing the old instance first so only one exists. preset_api and
// preset_instance are set before the first step because step returns at once while the instance is
// null. repeat_counter is reset so a new Notification counts its six steps from zero. The direct
// step shows the first colour now instead of one period later.
void run_preset(StatusLights* lights, const StatusLightsCommand& command) {
    // Both queueing paths check the preset before putting a command, so this only fails on a value
    // that got past them.
    vemo_check(command.preset < StatusLightsPresetsCount);
    vemo_log_print_format(VemoLogLevelDebug, TAG, "Preset %s, colour %02X%02X%02X",
                          status_lights_preset_name(command.preset), command.color.r,
                          command.color.g, command.color.b);
    stop_preset(lights);
    const StatusLightsPresetBase* api = status_lights_preset_list[command.preset];
    // Off has no table entry: the LED goes dark and the timer stays stopped by stop_preset.
    if (api == nullptr) {
        vemo_hal_pwm_stop();
        return;
    }
    vemo_hal_pwm_start();
    lights->preset_api = api;
    lights->preset_instance = api->alloc(command.color);
    lights->repeat_counter = 0;
    vemo_event_loop_timer_start(lights->timer, vemo_ms_to_ticks(api->period_ms));
    step(lights);
}

void set_brightness(StatusLights* lights, uint8_t percent) {
    vemo_check(percent <= STATUS_LIGHTS_BRIGHTNESS_MAX);
    vemo_log_print_format(VemoLogLevelDebug, TAG, "Brightness %u%%", percent);
    // Percent to a factor of 0.0 to 1.0: 50 gives 0.5.
    lights->brightness = percent * 0.01f;
    // Only a playing preset shows the change; a dark LED stays dark. The colour shows at the
    // new brightness even during a full-brightness preset, until its next step.
    if (lights->preset_instance != nullptr) {
        output(lights, lights->active_color, false);
    }
}

void command_callback(void* object, void* context) {
    auto* lights = static_cast<StatusLights*>(context);
    StatusLightsCommand command;
    // Timeout 0: the loop calls this when the queue has input, and an empty queue just returns.
    if (vemo_message_queue_get(static_cast<VemoMessageQueue*>(object), &command, 0) != VemoStatusOk) {
        return;
    }
    switch (command.id) {
        case StatusLightsCommandIdRunPreset:
            run_preset(lights, command);
            break;
        case StatusLightsCommandIdSetBrightness:
            set_brightness(lights, command.brightness);
            break;
        default:
            // Only checked commands are queued.
            vemo_crash("Invalid StatusLightsCommandId value");
    }
}

void custom_event_callback(uint32_t events, void* context) {
    auto* lights = static_cast<StatusLights*>(context);
    // The channel opens on the loop thread when the link first reports Ok; the null check keeps
    // later Ok statuses from opening it again.
    if ((events & StatusLightsEventSyncDone) && lights->intercom_channel == nullptr) {
        lights->intercom_channel = intercom_channel_open(
            lights->intercom, IntercomChannelIdStatusLights, status_lights_intercom_rx_callback,
            lights);
    }
    // The channel stays open; light comes back only with a new RunPreset command.
    if (events & StatusLightsEventIntercomError) {
        stop_preset(lights);
        vemo_hal_pwm_stop();
    }
}

}  // namespace

uint16_t status_lights_duty(uint8_t channel, float brightness) {
    if (channel == 0) return 0;
    if (!(brightness > 0.0f)) brightness = 0.0f;  // also catches NaN
    if (brightness > 1.0f) brightness = 1.0f;
    // +4 keeps any lit channel above the PWM's dead zone; +0.5 rounds.
    float duty = channel * (powf(brightness, kGamma) * 257.0f) + 4.0f + 0.5f;
    if (duty > 65535.0f) duty = 65535.0f;
    return static_cast<uint16_t>(duty);
}

// Brightness starts at 100 %. The timer is periodic but idle until run_preset starts it, and
// nothing here touches Intercom.
StatusLights* status_lights_alloc_detached(void) {
    auto* lights = static_cast<StatusLights*>(malloc(sizeof(StatusLights)));
    lights->brightness = STATUS_LIGHTS_BRIGHTNESS_MAX * 0.01f;
    lights->event_loop = vemo_event_loop_alloc();
    vemo_event_loop_set_custom_event_callback(lights->event_loop, custom_event_callback, lights);
    lights->command_queue =
        vemo_message_queue_alloc(STATUS_LIGHTS_COMMAND_QUEUE_LENGTH, sizeof(StatusLightsCommand));
    vemo_event_loop_subscribe_message_queue(lights->event_loop, lights->command_queue,
                                            VemoEventLoopEventIn, command_callback, lights);
    lights->timer = vemo_event_loop_timer_alloc(lights->event_loop, step,
                                                VemoEventLoopTimerTypePeriodic, lights);
    return lights;
}

// Only subscribes; the channel itself opens later, on the loop thread, from custom_event_callback.
void status_lights_attach_intercom(StatusLights* instance, Intercom* intercom) {
    vemo_check(instance);
    vemo_check(intercom);
    instance->intercom = intercom;
    instance->intercom_status_sub = vemo_state_subscribe(
        intercom_get_state(intercom), status_lights_intercom_status_callback, instance);
}

StatusLights* status_lights_alloc(void) {
    StatusLights* lights = status_lights_alloc_detached();
    // The record is published last, after the link is attached.
    status_lights_attach_intercom(lights, static_cast<Intercom*>(vemo_record_open(RECORD_INTERCOM)));
    vemo_record_create(RECORD_STATUS_LIGHTS, lights);
    return lights;
}

// Runs on the thread that updates the link state, so it only raises custom events and leaves the
// work to the loop thread. Statuses other than Ok and the three errors, such as Unknown, change
// nothing.
void status_lights_intercom_status_callback(const void* item, void* context) {
    auto* lights = static_cast<StatusLights*>(context);
    switch (*static_cast<const uint8_t*>(item)) {
        case IntercomStatusOk:
            vemo_event_loop_set_custom_event(lights->event_loop, StatusLightsEventSyncDone);
            break;
        case IntercomStatusErrorSync:
        case IntercomStatusErrorFraming:
        case IntercomStatusErrorTimeout:
            vemo_event_loop_set_custom_event(lights->event_loop, StatusLightsEventIntercomError);
            break;
        default:
            break;
    }
}

// Runs on the Intercom receive thread. It repeats the range checks that run_preset and
// set_brightness enforce with vemo_check, and rejects unknown ids, so a bad host frame is logged
// and dropped. It never reaches the crash in command_callback. The colour bytes of a SetBrightness
// frame are queued but never read.
void status_lights_intercom_rx_callback(const uint8_t* data, size_t size, void* context) {
    auto* lights = static_cast<StatusLights*>(context);
    // The host is not trusted: a command that breaks the format is dropped whole.
    if (size != sizeof(StatusLightsCommand)) {
        vemo_log_print_format(VemoLogLevelWarn, TAG, "Command refused: %u bytes, expected %u",
                              static_cast<unsigned>(size),
                              static_cast<unsigned>(sizeof(StatusLightsCommand)));
        return;
    }
    StatusLightsCommand command;
    memcpy(&command, data, sizeof(command));
    if (command.id == StatusLightsCommandIdRunPreset) {
        if (command.preset >= StatusLightsPresetsCount) {
            vemo_log_print_format(VemoLogLevelWarn, TAG, "Command refused: preset %u unknown",
                                  command.preset);
            return;
        }
    } else if (command.id == StatusLightsCommandIdSetBrightness) {
        if (command.brightness > STATUS_LIGHTS_BRIGHTNESS_MAX) {
            vemo_log_print_format(VemoLogLevelWarn, TAG, "Command refused: brightness %u above %u",
                                  command.brightness, STATUS_LIGHTS_BRIGHTNESS_MAX);
            return;
        }
    } else {
        vemo_log_print_format(VemoLogLevelWarn, TAG, "Command refused: id %u unknown", command.id);
        return;
    }
    // A full queue holds the receive thread, and with it the host through flow control.
    vemo_check(vemo_message_queue_put(lights->command_queue, &command, VemoWaitForever) ==
               VemoStatusOk);
}

// Runs on the caller's thread; the preset is checked here, before it is narrowed to one byte and
// queued.
void status_lights_run_preset(StatusLights* instance, StatusLightsPreset preset, Color color) {
    vemo_check(instance);
    vemo_check(static_cast<uint32_t>(preset) < StatusLightsPresetsCount);
    StatusLightsCommand command = {};
    command.id = StatusLightsCommandIdRunPreset;
    command.preset = static_cast<uint8_t>(preset);
    command.color = color;
    vemo_check(vemo_message_queue_put(instance->command_queue, &command, VemoWaitForever) ==
               VemoStatusOk);
}

// Allocates on this thread, which then runs the loop for good; a return from the loop is fatal.
int32_t status_lights_srv(void*) {
    StatusLights* lights = status_lights_alloc();
    vemo_event_loop_run(lights->event_loop);
    vemo_crash("StatusLightsSrv event loop stopped");
}

// Like status_lights_srv without status_lights_attach_intercom: only record callers can send
// commands.
int32_t status_lights_srv_local(void*) {
    StatusLights* lights = status_lights_alloc_detached();
    vemo_record_create(RECORD_STATUS_LIGHTS, lights);
    vemo_event_loop_run(lights->event_loop);
    vemo_crash("StatusLightsSrv event loop stopped");
}

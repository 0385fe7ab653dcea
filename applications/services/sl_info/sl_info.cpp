// SlInfo: the device's properties to the host at start, one 259-byte frame each on channel 9
// (the last one marked). Runs once on its start-up hook thread.
#include "sl_info.h"

#include <stdlib.h>
#include <string.h>

#include <services/intercom/intercom.h>
#include <vemo/core/check.h>
#include <vemo/core/kernel.h>
#include <vemo/core/log.h>
#include <vemo/core/record.h>
#include <vemo/hal/vemo_hal_info.h>

#include "sl_info_messages.h"

#define TAG "SlInfo"

namespace {

struct SlInfoSender {
    IntercomChannel* channel;
    SlInfoIntercomFrame frame;
};

// Copies at most 128 characters and always terminates; the rest of the field is zeroed.
void copy_text(char* field, const char* text) {
    memset(field, 0, SL_INFO_TEXT_MAX + 1);
    strncpy(field, text, SL_INFO_TEXT_MAX);
}

void send_property(const char* key, const char* value, bool last, void* context) {
    auto* sender = static_cast<SlInfoSender*>(context);
    sl_info_frame_fill(&sender->frame, key, value, last);
    const size_t sent = intercom_tx(sender->channel, reinterpret_cast<const uint8_t*>(&sender->frame),
                                    sizeof(sender->frame), VemoWaitForever);
    vemo_check(sent == sizeof(sender->frame));
}

}  // namespace

void sl_info_frame_fill(SlInfoIntercomFrame* frame, const char* key, const char* value, bool last) {
    copy_text(frame->key, key);
    copy_text(frame->value, value);
    frame->is_last = last ? 1 : 0;
}

void sl_info_on_system_start(void) {
    auto* intercom = static_cast<Intercom*>(vemo_record_open(RECORD_INTERCOM));
    // On the heap: the hook's 1 KiB stack also carries the property source's frames.
    auto* sender = static_cast<SlInfoSender*>(calloc(1, sizeof(SlInfoSender)));
    sender->channel = intercom_channel_open(intercom, IntercomChannelIdSlInfo, nullptr, nullptr);
    vemo_log_print_format(VemoLogLevelDebug, TAG, "Sending info ...");
    vemo_hal_info_get(send_property, '_', sender);
    vemo_log_print_format(VemoLogLevelDebug, TAG, "Info sent");
    free(sender);
    vemo_record_close(RECORD_INTERCOM);
}

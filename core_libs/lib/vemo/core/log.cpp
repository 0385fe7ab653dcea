// Logging: filters lines by level, prefixes them with tick, colour, level letter and tag,
// and hands bytes to the registered sinks. Lines come from threads under the recursive log
// mutex; raw output also comes from interrupts and the crash path, without the mutex.
#include <vemo/core/log.h>

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <kernel/kernel.h>
#include <vemo/core/check.h>
#include <vemo/core/kernel.h>
#include <vemo/core/mutex.h>
#include <vemo/core/string.h>
#include <vemo/hal/vemo_hal_interrupt.h>

struct VemoLogHandlerItem {
    VemoLogHandler handler;
    VemoLogHandlerItem* next;
};

VemoLogParams vemo_log = {VemoLogLevelInfo, nullptr, nullptr};

const VemoLogLevelDescription VEMO_LOG_LEVEL_DESCRIPTIONS[VEMO_LOG_LEVEL_COUNT] = {
    {"default", VemoLogLevelDefault}, {"none", VemoLogLevelNone}, {"error", VemoLogLevelError},
    {"warn", VemoLogLevelWarn},       {"info", VemoLogLevelInfo}, {"debug", VemoLogLevelDebug},
    {"trace", VemoLogLevelTrace},
};

namespace {

struct LevelDecoration {
    const char* letter;
    const char* colour;
};

LevelDecoration decoration(VemoLogLevel level) {
    switch (level) {
        case VemoLogLevelError:
            return {"E", "\033[0;31m"};
        case VemoLogLevelWarn:
            return {"W", "\033[0;33m"};
        case VemoLogLevelInfo:
            return {"I", "\033[0;32m"};
        case VemoLogLevelDebug:
            return {"D", "\033[0;34m"};
        case VemoLogLevelTrace:
            return {"T", "\033[0;35m"};
        default:
            return {" ", "\033[0m"};
    }
}

// Sinks currently running, in any context. Sinks are not reentrant: a write that would
// enter them a second time (an interrupt, or a crash inside a sink) is dropped.
volatile uint32_t sinks_depth = 0;

void call_sinks(const uint8_t* data, size_t size) {
    sinks_depth = sinks_depth + 1;
    for (VemoLogHandlerItem* item = vemo_log.tx_handlers; item != nullptr; item = item->next) {
        item->handler.callback(data, size, item->handler.context);
    }
    sinks_depth = sinks_depth - 1;
}

// Neither an interrupt, nor masked interrupts, nor a stopped scheduler allow waiting.
bool may_wait() {
    return vemo_kernel_is_running() && !vemo_kernel_is_irq_or_masked();
}

// Raw output that cannot wait for the mutex. The sinks are free when nobody holds the
// mutex, or when the caller itself holds it outside the sinks (a crash in the middle of
// a line, or before the scheduler starts).
void tx_without_lock(const uint8_t* data, size_t size) {
    if (sinks_depth != 0) {
        return;
    }
    const VemoThreadId owner = vemo_mutex_get_owner(vemo_log.mutex);
    if (owner != nullptr) {
        const bool in_interrupt = vemo_hal_interrupt_get_active_exception() != 0;
        if (in_interrupt || owner != static_cast<VemoThreadId>(k_task_current())) {
            return;
        }
    }
    call_sinks(data, size);
}

// Takes the mutex for a list change; waits only where waiting is possible.
void lock_or_crash() {
    const uint32_t timeout = may_wait() ? VemoWaitForever : 0;
    vemo_check(vemo_mutex_acquire(vemo_log.mutex, timeout) == VemoStatusOk);
}

void unlock() {
    vemo_check(vemo_mutex_release(vemo_log.mutex) == VemoStatusOk);
}

bool same_handler(const VemoLogHandler& a, const VemoLogHandler& b) {
    return a.callback == b.callback && a.context == b.context;
}

}  // namespace

void vemo_log_init(void) {
    vemo_log.log_level = VemoLogLevelInfo;
    vemo_log.mutex = vemo_mutex_alloc(VemoMutexTypeRecursive);
    vemo_log.tx_handlers = nullptr;
}

bool vemo_log_add_handler(VemoLogHandler handler) {
    vemo_check(handler.callback != nullptr);
    vemo_check(vemo_log.mutex != nullptr);

    lock_or_crash();
    bool added = true;
    for (VemoLogHandlerItem* item = vemo_log.tx_handlers; item != nullptr; item = item->next) {
        if (same_handler(item->handler, handler)) {
            added = false;
            break;
        }
    }
    if (added) {
        auto* item = static_cast<VemoLogHandlerItem*>(malloc(sizeof(VemoLogHandlerItem)));
        item->handler = handler;
        item->next = vemo_log.tx_handlers;
        // Raw writers walk the list without the mutex: publish the item complete.
        __atomic_store_n(&vemo_log.tx_handlers, item, __ATOMIC_RELEASE);
    }
    unlock();
    return added;
}

bool vemo_log_remove_handler(VemoLogHandler handler) {
    vemo_check(vemo_log.mutex != nullptr);

    lock_or_crash();
    bool removed = false;
    VemoLogHandlerItem** link = &vemo_log.tx_handlers;
    while (*link != nullptr) {
        VemoLogHandlerItem* item = *link;
        if (same_handler(item->handler, handler)) {
            __atomic_store_n(link, item->next, __ATOMIC_RELEASE);
            free(item);
            removed = true;
        } else {
            link = &item->next;
        }
    }
    unlock();
    return removed;
}

void vemo_log_tx(const uint8_t* data, size_t size) {
    vemo_check(data != nullptr || size == 0);
    if (vemo_log.mutex == nullptr) {
        return;  // not initialised: there is no sink yet
    }
    if (!may_wait()) {
        tx_without_lock(data, size);
        return;
    }
    vemo_check(vemo_mutex_acquire(vemo_log.mutex, VemoWaitForever) == VemoStatusOk);
    // Holding the mutex, only this thread can be inside the sinks: a sink that logs.
    if (sinks_depth == 0) {
        call_sinks(data, size);
    }
    unlock();
}

void vemo_log_puts(const char* text) {
    vemo_check(text != nullptr);
    vemo_log_tx(reinterpret_cast<const uint8_t*>(text), strlen(text));
}

void vemo_log_putu32(uint32_t value) {
    char digits[10];
    size_t count = 0;
    do {
        digits[sizeof(digits) - 1 - count] = static_cast<char>('0' + value % 10);
        value /= 10;
        count++;
    } while (value != 0);
    vemo_log_tx(reinterpret_cast<const uint8_t*>(&digits[sizeof(digits) - count]), count);
}

void vemo_log_puthex32(uint32_t value) {
    char digits[8];
    size_t count = 0;
    do {
        digits[sizeof(digits) - 1 - count] = "0123456789abcdef"[value & 0xFu];
        value >>= 4;
        count++;
    } while (value != 0);
    vemo_log_tx(reinterpret_cast<const uint8_t*>(&digits[sizeof(digits) - count]), count);
}

void vemo_log_print_format(VemoLogLevel level, const char* tag, const char* format, ...) {
    if (level > vemo_log.log_level) {
        return;
    }
    // Lines need the heap: interrupt handlers get none.
    if (vemo_log.mutex == nullptr || vemo_hal_interrupt_get_active_exception() != 0) {
        return;
    }
    // A thread with interrupts masked cannot wait, but nothing else runs until it unmasks: the
    // line is written as it stands unless another thread is in the middle of one (the raw
    // writes below then drop it).
    const bool masked = vemo_kernel_is_irq_or_masked();
    if (!masked) {
        const uint32_t timeout = vemo_kernel_is_running() ? VemoWaitForever : 0;
        if (vemo_mutex_acquire(vemo_log.mutex, timeout) != VemoStatusOk) {
            return;
        }
    } else {
        const VemoThreadId owner = vemo_mutex_get_owner(vemo_log.mutex);
        if (owner != nullptr && owner != static_cast<VemoThreadId>(k_task_current())) return;
    }

    const LevelDecoration dec = decoration(level);
    VemoString* line = vemo_string_alloc();
    vemo_string_printf(line, "%lu %s[%s][%s] \033[0m", static_cast<unsigned long>(vemo_get_tick()),
                       dec.colour, dec.letter, tag != nullptr ? tag : "");
    vemo_log_puts(vemo_string_get_cstr(line));

    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        vemo_string_vprintf(line, format, args);
        va_end(args);
        vemo_log_puts(vemo_string_get_cstr(line));
    }

    vemo_string_free(line);
    vemo_log_puts("\r\n");
    if (!masked) unlock();
}

void vemo_log_set_level(VemoLogLevel level) {
    vemo_check(static_cast<uint32_t>(level) <= VemoLogLevelTrace);
    vemo_log.log_level = level == VemoLogLevelDefault ? VemoLogLevelInfo : level;
}

VemoLogLevel vemo_log_get_level(void) {
    return vemo_log.log_level;
}

bool vemo_log_level_to_string(VemoLogLevel level, const char** text) {
    for (const VemoLogLevelDescription& description : VEMO_LOG_LEVEL_DESCRIPTIONS) {
        if (description.level == level) {
            *text = description.name;
            return true;
        }
    }
    return false;
}

bool vemo_log_level_from_string(const char* text, VemoLogLevel* level) {
    if (text == nullptr) {
        return false;
    }
    for (const VemoLogLevelDescription& description : VEMO_LOG_LEVEL_DESCRIPTIONS) {
        if (strcmp(description.name, text) == 0) {
            *level = description.level;
            return true;
        }
    }
    return false;
}

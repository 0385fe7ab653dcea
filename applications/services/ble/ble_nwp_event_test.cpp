// NWP events into the worker: copied and handled in order on the worker's loop, refused
// while the worker does not run, kept (not lost) while the worker is busy for longer than
// the queue holds, and never leaving the worker unable to stop.
#include "ble_nwp_event.h"

#include <gtest/gtest.h>

#include <vemo/core/kernel.h>
#include <vemo/core/semaphore.h>
#include <vemo/core/thread.h>

#include <vector>

#include "support/firmware_test.h"

namespace {

std::vector<int> handled;  // first data byte of each handled event
VemoSemaphore* hold = nullptr;  // a busy worker: the first event waits on it
bool first = true;

bool record(size_t size, const void* data, void*) {
    if (first && hold != nullptr) {
        first = false;
        vemo_semaphore_acquire(hold, VemoWaitForever);
    }
    handled.push_back(size == 0 ? -1 : static_cast<const uint8_t*>(data)[0]);
    return true;
}

const BleIncomingNwpEventHandler kHandlers[BleIncomingNwpEventTypeCount] = {
    nullptr, record, record, record, record, record, record, record, record, record, record, record,
    record,  record, record, record, record};

struct Worker {
    BleIncomingNwpEventProcessor* processor;
    VemoEventLoop* loop = nullptr;
    VemoThread* thread = nullptr;
};

int32_t worker_thread(void* context) {
    Worker* w = static_cast<Worker*>(context);
    w->loop = vemo_event_loop_alloc();
    ble_incoming_nwp_event_processor_subscribe(w->processor, w->loop);
    vemo_event_loop_run(w->loop);
    ble_incoming_nwp_event_processor_unsubscribe(w->processor, w->loop);
    vemo_event_loop_free(w->loop);
    return 0;
}

bool exit_handler(size_t, const void*, void* context) {
    vemo_event_loop_stop(static_cast<Worker*>(context)->loop);
    return true;
}

void start(Worker& w) {
    w.thread = vemo_thread_alloc_ex("BleWorker", 3072, worker_thread, &w);
    vemo_thread_start(w.thread);
    vemo_delay_ms(10);
}

void stop(Worker& w) {
    ble_incoming_nwp_event_processor_spawn_event(w.processor, BleIncomingNwpEventTypeExit, 0, nullptr);
    vemo_thread_join(w.thread);
    vemo_thread_free(w.thread);
}

}  // namespace

TEST(BleNwpEvent, HandledInOrderOnlyWhileTheWorkerRuns) {
    run_in_firmware([] {
        static BleIncomingNwpEventHandler handlers[BleIncomingNwpEventTypeCount];
        for (int i = 0; i < BleIncomingNwpEventTypeCount; ++i) handlers[i] = kHandlers[i];
        handlers[BleIncomingNwpEventTypeExit] = exit_handler;
        Worker w;
        w.processor = ble_incoming_nwp_event_processor_alloc(&w, handlers);
        uint8_t data[30] = {7};
        EXPECT_FALSE(ble_incoming_nwp_event_processor_spawn_event(w.processor, BleIncomingNwpEventTypeConnected, 30, data));
        start(w);
        for (uint8_t i = 1; i <= 3; ++i) {
            data[0] = i;
            EXPECT_TRUE(ble_incoming_nwp_event_processor_spawn_event(w.processor, BleIncomingNwpEventTypeWrite, 30, data));
            data[0] = 0xEE;  // the event holds its own copy
        }
        // Malformed posts change nothing.
        EXPECT_FALSE(ble_incoming_nwp_event_processor_spawn_event(w.processor, BleIncomingNwpEventTypeUnknown, 1, data));
        EXPECT_FALSE(ble_incoming_nwp_event_processor_spawn_event(w.processor, BleIncomingNwpEventTypeCount, 1, data));
        EXPECT_FALSE(ble_incoming_nwp_event_processor_spawn_event(w.processor, BleIncomingNwpEventTypeWrite, 300, data));
        vemo_delay_ms(10);
        EXPECT_EQ(handled, std::vector<int>({1, 2, 3}));
        stop(w);
        EXPECT_FALSE(ble_incoming_nwp_event_processor_spawn_event(w.processor, BleIncomingNwpEventTypeMtu, 8, data));
        EXPECT_EQ(handled.size(), 3u);
        ble_incoming_nwp_event_processor_free(w.processor);
    });
}

TEST(BleNwpEvent, BusyWorkerLosesNothingAndStillStops) {
    run_in_firmware([] {
        static BleIncomingNwpEventHandler handlers[BleIncomingNwpEventTypeCount];
        for (int i = 0; i < BleIncomingNwpEventTypeCount; ++i) handlers[i] = kHandlers[i];
        handlers[BleIncomingNwpEventTypeExit] = exit_handler;
        hold = vemo_semaphore_alloc(1, 0);
        Worker w;
        w.processor = ble_incoming_nwp_event_processor_alloc(&w, handlers);
        start(w);
        // The SDK's event thread posts more than the queue holds while the worker is stuck.
        static Worker* worker = &w;
        VemoThread* sdk = vemo_thread_alloc_ex(
            "SdkBleEvents", 2048,
            [](void*) -> int32_t {
                for (uint8_t i = 0; i < BLE_NWP_EVENT_QUEUE_SIZE + 5; ++i)
                    if (!ble_incoming_nwp_event_processor_spawn_event(worker->processor, BleIncomingNwpEventTypeWrite, 1, &i))
                        return 1;
                return 0;
            },
            nullptr);
        vemo_thread_start(sdk);
        vemo_delay_ms(3000);  // the worker is stuck for 3 s, longer than one offer lasts
        vemo_semaphore_release(hold);
        EXPECT_TRUE(vemo_thread_join(sdk));
        vemo_delay_ms(100);
        std::vector<int> expected;
        for (int i = 0; i < BLE_NWP_EVENT_QUEUE_SIZE + 5; ++i) expected.push_back(i);
        EXPECT_EQ(handled, expected);
        stop(w);
        vemo_thread_free(sdk);
        ble_incoming_nwp_event_processor_free(w.processor);
    });
}

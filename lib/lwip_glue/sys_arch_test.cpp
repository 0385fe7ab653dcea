// The TCP/IP stack's OS interface on the runtime: mailboxes, mutexes, threads, time.
#include <gtest/gtest.h>
#include <lwip/stats.h>
#include <lwip/sys.h>
#include <support/firmware_test.h>
#include <vemo/core/kernel.h>

namespace {

// Exercises the lwIP system layer inside the firmware runtime. Each test calls sys_init first,
// then checks mailbox capacity, posting and fetching with and without timeouts, mutexes, nested
// protection and thread start. It also checks that lwIP's usage and error statistics follow each
// creation, failure and free.
TEST(SysArch, MailboxFetchPostAndTimeouts) {
    run_in_firmware([] {
        sys_init();
        sys_mbox_t mbox = {};
        ASSERT_EQ(sys_mbox_new(&mbox, 2), ERR_OK);
        EXPECT_EQ(lwip_stats.sys.mbox.used, 1u);
        int a = 1;
        int b = 2;
        EXPECT_EQ(sys_mbox_trypost(&mbox, &a), ERR_OK);
        sys_mbox_post(&mbox, &b);
        const auto errors = lwip_stats.sys.mbox.err;
        // The two-slot box already holds a and b, so a third trypost fails at once and adds
        // exactly one mailbox error.
        EXPECT_EQ(sys_mbox_trypost(&mbox, &a), ERR_MEM);
        EXPECT_EQ(lwip_stats.sys.mbox.err, errors + 1);
        void* msg = nullptr;
        EXPECT_EQ(sys_arch_mbox_fetch(&mbox, &msg, 0), 1u);
        EXPECT_EQ(msg, &a);
        EXPECT_EQ(sys_arch_mbox_fetch(&mbox, nullptr, 10), 1u);  // discarded
        const uint32_t before = sys_now();
        msg = &a;
        // The box is empty now: the fetch waits its 20 ms, returns SYS_ARCH_TIMEOUT and sets msg
        // to nullptr, which is why msg was made non-null first.
        EXPECT_EQ(sys_arch_mbox_fetch(&mbox, &msg, 20), SYS_ARCH_TIMEOUT);
        EXPECT_EQ(msg, nullptr);
        EXPECT_EQ(sys_arch_mbox_fetch(&mbox, nullptr, 20), SYS_ARCH_TIMEOUT);
        // Two 20 ms timeouts have elapsed since before was taken, so at least 40 ms must show.
        EXPECT_GE(sys_now() - before, 40u);
        EXPECT_EQ(sys_arch_mbox_tryfetch(&mbox, &msg), SYS_MBOX_EMPTY);
        sys_mbox_free(&mbox);
        EXPECT_FALSE(sys_mbox_valid(&mbox));
        EXPECT_EQ(lwip_stats.sys.mbox.used, 0u);
    });
}

TEST(SysArch, MutexesProtectionAndThreads) {
    run_in_firmware([] {
        sys_init();
        sys_mutex_t mutex = {};
        ASSERT_EQ(sys_mutex_new(&mutex), ERR_OK);
        EXPECT_EQ(lwip_stats.sys.mutex.used, 1u);
        sys_mutex_lock(&mutex);
        sys_mutex_unlock(&mutex);
        // The protection lock nests.
        const sys_prot_t outer = sys_arch_protect();
        const sys_prot_t inner = sys_arch_protect();
        sys_arch_unprotect(inner);
        sys_arch_unprotect(outer);
        static volatile int ran = 0;
        static int seven = 7;
        // The lambda captures nothing, so it converts to a plain thread function and reaches ran
        // and seven only because they are static; the 10 ms delay gives the thread time to run
        // before the check.
        sys_thread_new("LwipTest", [](void* arg) { ran = *static_cast<int*>(arg); }, &seven, 1024, 0);
        vemo_delay_ms(10);
        EXPECT_EQ(ran, 7);
        sys_mutex_free(&mutex);
    });
}

}  // namespace

// netstat with the TCP/IP thread running: endpoint lines for listening TCP and bound UDP
// endpoints, the pool table, options; run as the shell runs commands (own thread, pipe).
#include <containers/pipe.h>
#include <gtest/gtest.h>
#include <lwip/tcp.h>
#include <lwip/tcpip.h>
#include <lwip/udp.h>
#include <vemo/core/string.h>
#include <vemo/core/thread.h>

#include <string>

#include "network.h"
#include "netstat.h"
#include "support/firmware_test.h"

namespace {

// Runs one netstat command on its own thread with a pipe as its stdio, the way the shell runs
// commands.
struct Session {
    std::string args;
    PipeSideBundle pipe = pipe_alloc(8192, 1);
    VemoThread* thread;

    explicit Session(std::string a) : args(std::move(a)) {
        thread = vemo_thread_alloc_ex("Command", 2048, run, this);
        vemo_thread_start(thread);
    }
    static int32_t run(void* context) {
        auto* s = static_cast<Session*>(context);
        // The command writes to bobs_side; finish reads what arrived on alices_side.
        pipe_install_as_stdio(s->pipe.bobs_side);
        VemoString* args = vemo_string_alloc_set_str(s->args.c_str());
        netstat_cli_command_entry(s->pipe.bobs_side, args, nullptr);
        vemo_string_free(args);
        // Flushes buffered stdout so that every printed byte is in the pipe before the thread
        // ends.
        vemo_thread_stdout_flush();
        return 0;
    }
    std::string finish() {
        // Joined first, so the whole output is in the pipe before it is read in one go.
        vemo_thread_join(thread);
        vemo_thread_free(thread);
        std::string text(pipe_bytes_available(pipe.alices_side), '\0');
        pipe_receive(pipe.alices_side, text.data(), text.size());
        pipe_free(pipe.alices_side);
        pipe_free(pipe.bobs_side);
        return text;
    }
};

// Runs one command to its end and returns everything it printed; empty args give the endpoint
// table.
std::string netstat(const std::string& args) { return Session(args).finish(); }

TEST(Netstat, EndpointsPoolsAndOptions) {
    run_in_firmware([] {
        network_on_system_start();
        LOCK_TCPIP_CORE();
        struct tcp_pcb* pcb = tcp_new();
        // A TCP listener on 5540 and a UDP endpoint on 5353 give the endpoint lines the table is
        // checked for.
        ASSERT_EQ(tcp_bind(pcb, IP6_ADDR_ANY, 5540), ERR_OK);
        struct tcp_pcb* listener = tcp_listen(pcb);
        struct udp_pcb* udp = udp_new();
        ASSERT_EQ(udp_bind(udp, IP6_ADDR_ANY, 5353), ERR_OK);
        UNLOCK_TCPIP_CORE();

        const std::string table = netstat("");
        EXPECT_NE(table.find("Proto  Recv-Q Send-Q Local Address          Foreign Address        State\033[0K\r\n"),
                  std::string::npos) << table;
        EXPECT_NE(table.find("TCP    0      0      *:5540                 *:*                    LISTEN\033[0K\r\n"),
                  std::string::npos) << table;
        EXPECT_NE(table.find("UDP    0      0      *:5353                 *:*                   "), std::string::npos)
            << table;

        const std::string pools = netstat("--stats");
        EXPECT_NE(pools.find("Pool                   Used  Total Watermark Errors  %Util\033[0K\r\n"), std::string::npos)
            << pools;
        // The one listener is 1 of 4 listen pools, hence the 25 in %Util.
        EXPECT_NE(pools.find("TCP_PCB_LISTEN            1      4         1      0     25"), std::string::npos) << pools;
        EXPECT_NE(pools.find("PBUF_POOL                 0     32"), std::string::npos) << pools;

        const std::string help = netstat("-h");
        EXPECT_NE(help.find("Usage: netstat [options]\033[0K\r\n"), std::string::npos);
        EXPECT_EQ(help.find("Proto"), std::string::npos);
        const std::string unknown = netstat("-s --bogus");
        // The unknown word stops parsing, so the message comes first and no pool table follows,
        // even though -s came before it.
        EXPECT_EQ(unknown.find("Unknown argument: --bogus\r\nUsage: netstat [options]"), 0u) << unknown;
        EXPECT_EQ(unknown.find("Pool"), std::string::npos);

        // The endpoints are closed under the core lock, as they were made.
        LOCK_TCPIP_CORE();
        tcp_close(listener);
        udp_remove(udp);
        UNLOCK_TCPIP_CORE();
    });
}

}  // namespace

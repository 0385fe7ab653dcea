// "netstat": the local stack's TCP and UDP endpoints, or its pool usage, once or every
// second. The text is built under the core lock and printed after it is released, so the
// TCP/IP thread is never held up by the shell.
#include "netstat.h"

#include <cli/cli_args.h>
#include <lwip/ip6_addr.h>
#include <lwip/memp.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/stats.h>
#include <lwip/tcp.h>
#include <lwip/tcpip.h>
#include <lwip/udp.h>
#include <services/wifi/wifi.h>
#include <stdio.h>
#include <string.h>
#include <vemo/core/kernel.h>
#include <vemo/core/string.h>

// Erases to the end of the line before CRLF, so a line redrawn in continuous mode leaves no
// characters from a longer earlier line.
#define EOL "\033[0K\r\n"

namespace {

constexpr uint32_t kRefreshMs = 1000;
// The one-second wait is split into 50 ms slices so that Ctrl-C or a broken pipe is noticed within
// about 50 ms.
constexpr uint32_t kPollSliceMs = 50;

struct NetstatCliArguments {
    bool continuous = false;
    bool help = false;
    bool stats = false;
};

// Indexed by lwIP's tcp_state from CLOSED (0) to TIME_WAIT (10); append_tcp prints UNKNOWN for
// anything larger.
const char* const netstat_cli_connection_state_string_map[] = {
    "CLOSED", "LISTEN", "SYN-SENT", "SYN-RECEIVED", "ESTABLISHED", "FIN-WAIT-1",
    "FIN-WAIT-2", "CLOSE-WAIT", "CLOSING", "LAST-ACK", "TIME-WAIT",
};

void netstat_cli_print_usage(void) {
    printf("Usage: netstat [options]" EOL);
    printf("Print network stack state." EOL);
    printf("Options:" EOL);
    printf("  -c, --continuous    Continuous output mode (refresh every 1s)" EOL);
    printf("  -s, --stats         Show lwIP buffer statistics" EOL);
    printf("  -h, --help          Show this help message" EOL);
}

// A null or any-address prints as "*", and port 0 prints as "*"; for example, the any-address with
// port 5540 gives "*:5540". Addresses are formatted through their IPv6 form.
void format_address(char* out, size_t size, const ip_addr_t* address, u16_t port) {
    char text[IP6ADDR_STRLEN_MAX] = "*";
    if (address != nullptr && !ip_addr_isany(address)) ip6addr_ntoa_r(ip_2_ip6(address), text, sizeof(text));
    if (port == 0) {
        snprintf(out, size, "%s:*", text);
    } else {
        snprintf(out, size, "%s:%hu", text, port);
    }
}

// SYN and FIN each take one sequence number, so a 100-byte segment carrying FIN counts as 101.
uint32_t segments_length(const struct tcp_seg* seg) {
    uint32_t total = 0;
    for (; seg != nullptr; seg = seg->next) {
        total += seg->len + ((TCPH_FLAGS(seg->tcphdr) & (TCP_SYN | TCP_FIN)) ? 1u : 0u);
    }
    return total;
}

void append_tcp(VemoString* out, const struct tcp_pcb* pcb) {
    char local[64];
    char foreign[64];
    unsigned long recv_q = 0;
    unsigned long send_q = 0;
    format_address(local, sizeof(local), &pcb->local_ip, pcb->local_port);
    const char* state = pcb->state <= TIME_WAIT ? netstat_cli_connection_state_string_map[pcb->state] : "UNKNOWN";
    // Closed and listening endpoints have no peer, so their foreign address is "*:*".
    if (pcb->state == CLOSED || pcb->state == LISTEN) {
        format_address(foreign, sizeof(foreign), nullptr, 0);
        if (pcb->state == LISTEN) {
#if TCP_LISTEN_BACKLOG
            // A listening endpoint reports its pending accepts as Recv-Q, and only when the
            // backlog is compiled in; otherwise Recv-Q stays 0.
            recv_q = reinterpret_cast<const struct tcp_pcb_listen*>(pcb)->accepts_pending;
#endif
        }
    } else {
        format_address(foreign, sizeof(foreign), &pcb->remote_ip, pcb->remote_port);
        // Recv-Q is data the application refused and the stack still holds; Send-Q is the unsent
        // and the unacknowledged segments together.
        recv_q = pcb->refused_data != nullptr ? pcb->refused_data->tot_len : 0;
        send_q = segments_length(pcb->unsent) + segments_length(pcb->unacked);
    }
    vemo_string_cat_printf(out, "TCP    %-6lu %-6lu %-22s %-22s %s" EOL, recv_q, send_q, local, foreign, state);
}

void netstat_cli_print_pcb_table(VemoString* out) {
    vemo_string_reset(out);
    vemo_string_cat_printf(out, "%-6s %-6s %-6s %-22s %-22s %s" EOL, "Proto", "Recv-Q", "Send-Q", "Local Address",
                           "Foreign Address", "State");
    // The endpoint lists change on the TCP/IP thread, so they are walked only under the core lock;
    // the header is written before it is taken.
    LOCK_TCPIP_CORE();
    for (size_t list = 0; list < NUM_TCP_PCB_LISTS; ++list) {
        for (const struct tcp_pcb* pcb = *tcp_pcb_lists[list]; pcb != nullptr; pcb = pcb->next) {
            append_tcp(out, pcb);
        }
    }
    for (const struct udp_pcb* pcb = udp_pcbs; pcb != nullptr; pcb = pcb->next) {
        char local[64];
        char foreign[64];
        format_address(local, sizeof(local), &pcb->local_ip, pcb->local_port);
        format_address(foreign, sizeof(foreign), &pcb->remote_ip, pcb->remote_port);
        // UDP endpoints have no queues or state, so both counts are 0 and the state column is left
        // off.
        vemo_string_cat_printf(out, "UDP    %-6lu %-6lu %-22s %-22s" EOL, 0ul, 0ul, local, foreign);
    }
    UNLOCK_TCPIP_CORE();
}

void netstat_cli_print_memp_stats(VemoString* out) {
    vemo_string_reset(out);
    vemo_string_cat_printf(out, "%-20s %6s %6s %9s %6s %6s" EOL, "Pool", "Used", "Total", "Watermark", "Errors",
                           "%Util");
    LOCK_TCPIP_CORE();
    for (size_t i = 0; i < MEMP_MAX; ++i) {
        const struct stats_mem* pool = lwip_stats.memp[i];
        if (pool == nullptr) continue;
        // Integer percent, 0 for a pool with no capacity; for example, 1 used of 4 gives 25.
        const unsigned long util = pool->avail ? pool->used * 100ul / pool->avail : 0;
        vemo_string_cat_printf(out, "%-20s %6u %6u %9u %6hu %6lu" EOL, pool->name, static_cast<unsigned>(pool->used),
                               static_cast<unsigned>(pool->avail), static_cast<unsigned>(pool->max), pool->err, util);
    }
    vemo_string_cat_printf(out, "%-20s %6u %6u %9u %6hu" EOL, "HEAP", static_cast<unsigned>(lwip_stats.mem.used),
                           static_cast<unsigned>(lwip_stats.mem.avail), static_cast<unsigned>(lwip_stats.mem.max),
                           lwip_stats.mem.err);
    // Read while the lock is held and printed after it is released.
    const unsigned mbox_err = lwip_stats.sys.mbox.err;
    UNLOCK_TCPIP_CORE();
    vemo_string_cat_printf(out, "Mailbox full: %u" EOL, mbox_err);
    uint32_t tx_drops = 0;
    uint32_t rx_drops = 0;
    // Drop counts appear only when wifi_drop_counts reports them.
    if (wifi_drop_counts(&tx_drops, &rx_drops)) {
        vemo_string_cat_printf(out, "Dropped frames: tx %lu, rx %lu" EOL, static_cast<unsigned long>(tx_drops),
                               static_cast<unsigned long>(rx_drops));
    }
}

// Returns true as soon as the pipe is broken or Ctrl-C (ETX) is next; false once the full duration
// has passed.
bool wait_or_stop(PipeSide* pipe, uint32_t duration_ms) {
    while (duration_ms > 0) {
        const uint32_t slice = duration_ms < kPollSliceMs ? duration_ms : kPollSliceMs;
        vemo_delay_ms(slice);
        duration_ms -= slice;
        if (cli_is_pipe_broken_or_is_etx_next_char(pipe)) return true;
    }
    return false;
}

}  // namespace

void netstat_cli_command_entry(PipeSide* pipe, VemoString* args, void*) {
    NetstatCliArguments arguments;
    VemoString* word = vemo_string_alloc();
    while (args_read_string_and_trim(args, word)) {
        const char* w = vemo_string_get_cstr(word);
        if (strcmp(w, "-c") == 0 || strcmp(w, "--continuous") == 0) {
            arguments.continuous = true;
        } else if (strcmp(w, "-s") == 0 || strcmp(w, "--stats") == 0) {
            arguments.stats = true;
        } else if (strcmp(w, "-h") == 0 || strcmp(w, "--help") == 0) {
            arguments.help = true;
        } else {
            // Parsing stops at the first unknown word, and only the usage follows, even if -s or
            // -c came before it.
            printf("Unknown argument: %s\r\n", w);
            arguments.help = true;
            break;
        }
    }
    vemo_string_free(word);
    if (arguments.help) {
        netstat_cli_print_usage();
        return;
    }
    VemoString* out = vemo_string_alloc();
    for (;;) {
        if (arguments.stats) {
            netstat_cli_print_memp_stats(out);
        } else {
            netstat_cli_print_pcb_table(out);
        }
        // Continuous mode homes the cursor, redraws over the old text, and then clears the rest of
        // the screen, so a shorter table leaves no stale lines.
        if (arguments.continuous) printf("\033[1;1H");
        fputs(vemo_string_get_cstr(out), stdout);
        if (!arguments.continuous) break;
        printf("\033[0J");
        fflush(stdout);
        if (wait_or_stop(pipe, kRefreshMs)) break;
    }
    vemo_string_free(out);
}

// Configuration of the TCP/IP stack: IPv6 only, core locking, statistics, and the pools
// the interface "WL" and the Matter node are sized for. Everything not set here keeps
// lwIP's default (lwip/opt.h).
#pragma once

// ---- operating system: threads, core lock, protection
#define NO_SYS 0
#define SYS_LIGHTWEIGHT_PROT 1
#define LWIP_TCPIP_CORE_LOCKING 1
#define LWIP_TCPIP_CORE_LOCKING_INPUT 0
#define TCPIP_THREAD_NAME "LwipWorker"
#define TCPIP_THREAD_STACKSIZE 2048
#define TCPIP_THREAD_PRIO 2
#define TCPIP_MBOX_SIZE 6
#define DEFAULT_THREAD_STACKSIZE 2048
#define DEFAULT_RAW_RECVMBOX_SIZE 6
#define DEFAULT_UDP_RECVMBOX_SIZE 6
#define DEFAULT_TCP_RECVMBOX_SIZE 6
#define DEFAULT_ACCEPTMBOX_SIZE 6
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_NETIF_API 0

// ---- memory: the heap from the firmware's allocator, fixed pools for the rest
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 0
// 4 on the chip; 8 on a 64-bit simulator host, where pool elements hold 8-byte pointers.
#define MEM_ALIGNMENT __SIZEOF_POINTER__
#define PBUF_POOL_SIZE 32
#define PBUF_POOL_BUFSIZE 1516
#define MEMP_NUM_PBUF 16
#define MEMP_NUM_TCPIP_MSG_INPKT 12
#define MEMP_NUM_TCPIP_MSG_API 8
#define MEMP_NUM_UDP_PCB 8
#define MEMP_NUM_TCP_PCB 4
#define MEMP_NUM_TCP_PCB_LISTEN 4
#define MEMP_NUM_TCP_SEG 9
#define MEMP_NUM_RAW_PCB 2
#define MEMP_NUM_SYS_TIMEOUT 4
#define MEMP_NUM_ND6_QUEUE 8
#define MEMP_NUM_MLD6_GROUP 4
#define MEMP_NUM_NETBUF 2
#define MEMP_NUM_NETCONN 0
#define MEMP_NUM_FRAG_PBUF 0
#define MEMP_NUM_REASSDATA 0

// ---- protocols: IPv6 over Ethernet, no IPv4 in the stack
#define LWIP_IPV4 0
#define LWIP_IPV6 1
#define LWIP_ARP 0
#define LWIP_ETHERNET 1
#define LWIP_RAW 1
#define LWIP_UDP 1
#define LWIP_TCP 1
#define LWIP_ICMP6 1
#define LWIP_IPV6_NUM_ADDRESSES 5
#define LWIP_IPV6_ADDRESS_LIFETIMES 1
#define LWIP_IPV6_SCOPES 1
#define LWIP_IPV6_AUTOCONFIG 1
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 1
#define LWIP_IPV6_MLD 1
#define LWIP_IPV6_FRAG 0
#define LWIP_IPV6_REASS 0
#define LWIP_IPV6_DHCP6 0
#define LWIP_ND6_ALLOW_RA_UPDATES 1
#define LWIP_DNS 0
#define LWIP_IGMP 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0

// ---- TCP sized to the nine segments of the pool
#define TCP_MSS 1220
#define TCP_WND (2 * TCP_MSS)
#define TCP_SND_BUF (2 * TCP_MSS)
#define TCP_SND_QUEUELEN 8

// ---- the network interface
#define LWIP_NETIF_STATUS_CALLBACK 1
#define LWIP_NETIF_LINK_CALLBACK 0
#define LWIP_SINGLE_NETIF 0
#define LWIP_NETIF_HWADDRHINT 0
#define LWIP_NETIF_LOOPBACK 0

// ---- statistics (read by netstat)
#define LWIP_STATS 1
#define LWIP_STATS_DISPLAY 1  // keeps the pool names, read by netstat
#define MEM_STATS 1
#define MEMP_STATS 1
#define SYS_STATS 1
#define LINK_STATS 1
#define IP6_STATS 1
#define ICMP6_STATS 1
#define ND6_STATS 1
#define MLD6_STATS 1
#define UDP_STATS 1
#define TCP_STATS 1

#define LWIP_RAND() ((u32_t)lwip_glue_random())
#ifdef __cplusplus
extern "C" {
#endif
unsigned int lwip_glue_random(void);
#ifdef __cplusplus
}
#endif

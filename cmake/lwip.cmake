# lwIP 2.1 from Debian's source package, fetched into the build tree by
# scripts/fetch_lwip.sh (scripts/setup.sh runs it too), compiled with the firmware's own
# lwipopts.h and OS glue (lib/lwip_glue). Only the stack's core, IPv6 and Ethernet are built.
set(VARO_LWIP_DIR ${CMAKE_BINARY_DIR}/_deps/lwip/src)
if(NOT EXISTS ${VARO_LWIP_DIR}/src/core/tcp.c)
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/fetch_lwip.sh ${CMAKE_BINARY_DIR}
                  RESULT_VARIABLE lwip_fetch_result)
  if(NOT lwip_fetch_result EQUAL 0 OR NOT EXISTS ${VARO_LWIP_DIR}/src/core/tcp.c)
    message(FATAL_ERROR "lwIP source unavailable: scripts/fetch_lwip.sh ${CMAKE_BINARY_DIR} "
                        "could not fetch Debian's 'lwip' source package (see its message above)")
  endif()
endif()

set(VARO_LWIP_SOURCES)
foreach(unit def inet_chksum init ip mem memp netif pbuf raw stats sys tcp tcp_in tcp_out timeouts udp)
  list(APPEND VARO_LWIP_SOURCES ${VARO_LWIP_DIR}/src/core/${unit}.c)
endforeach()
foreach(unit ethip6 icmp6 inet6 ip6 ip6_addr mld6 nd6)
  list(APPEND VARO_LWIP_SOURCES ${VARO_LWIP_DIR}/src/core/ipv6/${unit}.c)
endforeach()
list(APPEND VARO_LWIP_SOURCES ${VARO_LWIP_DIR}/src/api/tcpip.c
                              ${VARO_LWIP_DIR}/src/netif/ethernet.c)
add_library(varo_lwip STATIC ${VARO_LWIP_SOURCES})
target_include_directories(varo_lwip SYSTEM PUBLIC ${VARO_LWIP_DIR}/src/include)
target_include_directories(varo_lwip PUBLIC ${CMAKE_SOURCE_DIR}/lib/lwip_glue)
target_compile_options(varo_lwip PRIVATE -fno-strict-aliasing -w)
# lwIP runs as firmware code: its heap and stdio are the firmware's too (renamed on the
# simulator; on the Cortex-M4 the firmware's heap and stdio are the C library's names).
if(NOT CMAKE_SYSTEM_PROCESSOR STREQUAL "arm")
  add_custom_command(TARGET varo_lwip POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --redefine-syms=${CMAKE_SOURCE_DIR}/cmake/libc_redirect.syms
            $<TARGET_FILE:varo_lwip>
    COMMENT "Redirecting the C library of lwIP")
endif()
# The services use lwIP; lwIP calls its OS glue (lib/lwip_glue, firmware code) back, which
# resolves in the final link.
target_link_libraries(varo_firmware PUBLIC varo_lwip)

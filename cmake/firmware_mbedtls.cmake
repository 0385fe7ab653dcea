# Mbed TLS for firmware code. Debian's build has no allocation hook, so the firmware gets its
# own copy of the static archives: every symbol they define is renamed (prefix varo_fw_) and
# their calloc/free go to the firmware heap (libc_redirect.syms). Firmware code is renamed
# with the same map, so it links to this copy while the simulated NWP keeps the shared
# library and the host's heap. Result: target varo_fw_mbedtls and
# VARO_FW_MBEDTLS_SYMS (the rename map, for the firmware archive).
find_file(VARO_MBEDCRYPTO_A libmbedcrypto.a PATH_SUFFIXES lib/x86_64-linux-gnu lib REQUIRED)
find_file(VARO_MBEDX509_A libmbedx509.a PATH_SUFFIXES lib/x86_64-linux-gnu lib REQUIRED)
find_program(VARO_NM NAMES nm REQUIRED)

set(VARO_FW_MBEDTLS_DIR ${CMAKE_BINARY_DIR}/firmware_mbedtls)
set(VARO_FW_MBEDTLS_SYMS ${VARO_FW_MBEDTLS_DIR}/rename.syms)
file(MAKE_DIRECTORY ${VARO_FW_MBEDTLS_DIR})
execute_process(COMMAND ${VARO_NM} -g --defined-only ${VARO_MBEDCRYPTO_A} ${VARO_MBEDX509_A}
                OUTPUT_VARIABLE nm_out ERROR_QUIET RESULT_VARIABLE nm_result)
if(NOT nm_result EQUAL 0)
  message(FATAL_ERROR "nm failed on the Mbed TLS archives")
endif()
string(REGEX MATCHALL "[0-9a-f]+ [A-TV-Z] [A-Za-z_][A-Za-z0-9_]*" defined "${nm_out}")
set(map "")
foreach(line ${defined})
  string(REGEX REPLACE "^[0-9a-f]+ . " "" sym "${line}")
  list(APPEND syms ${sym})
endforeach()
list(REMOVE_DUPLICATES syms)
foreach(sym ${syms})
  string(APPEND map "${sym} varo_fw_${sym}\n")
endforeach()
file(WRITE ${VARO_FW_MBEDTLS_SYMS}.new "${map}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${VARO_FW_MBEDTLS_SYMS}.new ${VARO_FW_MBEDTLS_SYMS})

set(fw_archives "")
foreach(archive ${VARO_MBEDX509_A} ${VARO_MBEDCRYPTO_A})
  get_filename_component(name ${archive} NAME_WE)
  set(out ${VARO_FW_MBEDTLS_DIR}/${name}_fw.a)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_OBJCOPY} --redefine-syms=${VARO_FW_MBEDTLS_SYMS}
            --redefine-syms=${CMAKE_SOURCE_DIR}/cmake/libc_redirect.syms ${archive} ${out}
    DEPENDS ${archive} ${VARO_FW_MBEDTLS_SYMS} ${CMAKE_SOURCE_DIR}/cmake/libc_redirect.syms
    COMMENT "Firmware copy of ${name}")
  list(APPEND fw_archives ${out})
endforeach()
add_custom_target(varo_fw_mbedtls_archives DEPENDS ${fw_archives})
add_library(varo_fw_mbedtls INTERFACE)
add_dependencies(varo_fw_mbedtls varo_fw_mbedtls_archives)
# x509 before crypto: the first uses the second.
target_link_libraries(varo_fw_mbedtls INTERFACE ${fw_archives})

# Cross-build of the firmware for the Cortex-M4F (firmware only: no tests, no host tools).
# Selected by the root CMakeLists.txt when the toolchain file sets CMAKE_SYSTEM_PROCESSOR arm:
#   cmake -S . -B build-m4 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-cortex-m4.cmake
# Products: varo-firmware-m4.elf (board qemu, QEMU's mps2-an386) with its map file, and the
# library of the chip board (targets/r31), compiled so that its register code keeps building.
enable_language(ASM)

# -Os: flash and RAM are what the chip runs short of first, and this build measures them.
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE MinSizeRel CACHE STRING "" FORCE)
endif()
set(CMAKE_C_FLAGS_MINSIZEREL "-Os -g")
set(CMAKE_CXX_FLAGS_MINSIZEREL "-Os -g")

set(VARO_FIRMWARE_FLAGS -fno-exceptions -fno-rtti -Wall -Wextra -Werror
    -Wno-builtin-declaration-mismatch)
# newlib declares strdup, strnlen and friends only on request.
add_compile_definitions(_GNU_SOURCE=1)

# ---- build record
set(VARO_GENERATED ${CMAKE_BINARY_DIR}/generated)
add_custom_target(varo_version ALL
  COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR} -DOUT=${VARO_GENERATED}/version_data.h
          -DTARGET_NUMBER=0 -P ${CMAKE_SOURCE_DIR}/cmake/version.cmake
  BYPRODUCTS ${VARO_GENERATED}/version_data.h
  COMMENT "Build record")

set(VARO_FIRMWARE_INCLUDES
  ${CMAKE_SOURCE_DIR}/core_libs/lib
  ${CMAKE_SOURCE_DIR}/lib
  ${CMAKE_SOURCE_DIR}/applications
  ${CMAKE_SOURCE_DIR}/platform
  ${VARO_GENERATED})

# ---- firmware: the same sources as on every board
file(GLOB_RECURSE VARO_FIRMWARE_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/core_libs/*.cpp
  ${CMAKE_SOURCE_DIR}/lib/*.cpp
  ${CMAKE_SOURCE_DIR}/applications/*.cpp)
list(FILTER VARO_FIRMWARE_SOURCES EXCLUDE REGEX "_test\\.cpp$")
add_library(varo_firmware STATIC ${VARO_FIRMWARE_SOURCES})
add_dependencies(varo_firmware varo_version)
target_compile_options(varo_firmware PRIVATE ${VARO_FIRMWARE_FLAGS})
target_include_directories(varo_firmware PUBLIC ${VARO_FIRMWARE_INCLUDES})

# NVM3 store over the board's flash (targets/qemu: a region of RAM).
file(GLOB VARO_NVM3_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/nvm3/*.cpp)
list(FILTER VARO_NVM3_SOURCES EXCLUDE REGEX "_test\\.cpp$")
target_sources(varo_firmware PRIVATE ${VARO_NVM3_SOURCES})

# lwIP, the same build as on the simulator (Debian's source package, fetched into this tree).
include(${CMAKE_SOURCE_DIR}/cmake/lwip.cmake)

# Mbed TLS: no ARM build of it here yet. The firmware compiles against Debian's headers
# (only those, not the host's other headers) and the qemu board answers its few entry points
# with failures (targets/qemu/mbedtls_absent.cpp).
set(VARO_M4_MBEDTLS_HEADERS ${CMAKE_BINARY_DIR}/mbedtls_headers)
file(MAKE_DIRECTORY ${VARO_M4_MBEDTLS_HEADERS})
foreach(dir mbedtls psa)
  if(EXISTS /usr/include/${dir} AND NOT EXISTS ${VARO_M4_MBEDTLS_HEADERS}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${VARO_M4_MBEDTLS_HEADERS}/${dir} SYMBOLIC)
  endif()
endforeach()
if(NOT EXISTS ${VARO_M4_MBEDTLS_HEADERS}/mbedtls/ecp.h)
  message(FATAL_ERROR "Mbed TLS headers missing: install libmbedtls-dev (scripts/setup.sh)")
endif()
target_include_directories(varo_firmware SYSTEM PUBLIC ${VARO_M4_MBEDTLS_HEADERS})

# ---- our kernel: portable core and the Cortex-M4 port
file(GLOB VARO_KERNEL_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/platform/kernel/*.cpp
  ${CMAKE_SOURCE_DIR}/platform/kernel/cortex_m4/*.cpp
  ${CMAKE_SOURCE_DIR}/platform/kernel/cortex_m4/*.S)
list(FILTER VARO_KERNEL_SOURCES EXCLUDE REGEX "_test\\.cpp$")
add_library(varo_kernel STATIC ${VARO_KERNEL_SOURCES})
target_compile_options(varo_kernel PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${VARO_FIRMWARE_FLAGS}>)
target_include_directories(varo_kernel PUBLIC ${CMAKE_SOURCE_DIR}/platform)

# ---- the chip board: register code, compiled only (there is no chip to run it on here)
file(GLOB_RECURSE VARO_R31_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/targets/r31/*.cpp)
list(FILTER VARO_R31_SOURCES EXCLUDE REGEX "_test\\.cpp$")
if(VARO_R31_SOURCES)
  add_library(varo_r31_board STATIC ${VARO_R31_SOURCES})
  add_dependencies(varo_r31_board varo_version)
  target_compile_options(varo_r31_board PRIVATE ${VARO_FIRMWARE_FLAGS})
  target_include_directories(varo_r31_board PRIVATE ${VARO_FIRMWARE_INCLUDES}
                             ${CMAKE_SOURCE_DIR}/targets/r31)
endif()

# ---- the qemu board and the firmware image
file(GLOB_RECURSE VARO_QEMU_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/targets/qemu/*.cpp
  ${CMAKE_SOURCE_DIR}/targets/qemu/*.S)
list(FILTER VARO_QEMU_SOURCES EXCLUDE REGEX "_test\\.cpp$")
set(VARO_QEMU_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/targets/qemu/mps2_an386.ld)
add_executable(varo-firmware-m4.elf ${VARO_QEMU_SOURCES})
add_dependencies(varo-firmware-m4.elf varo_version)
target_compile_options(varo-firmware-m4.elf PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${VARO_FIRMWARE_FLAGS}>)
target_include_directories(varo-firmware-m4.elf PRIVATE ${VARO_FIRMWARE_INCLUDES}
                           ${CMAKE_SOURCE_DIR}/targets/qemu)
target_link_options(varo-firmware-m4.elf PRIVATE
  -T${VARO_QEMU_LINKER_SCRIPT} -nostartfiles
  -Wl,-Map=${CMAKE_BINARY_DIR}/varo-firmware-m4.map -Wl,--print-memory-usage)
set_target_properties(varo-firmware-m4.elf PROPERTIES LINK_DEPENDS ${VARO_QEMU_LINKER_SCRIPT})
# The Matter stack's Mbed TLS entry points: none is built for this board, so each one answers
# "feature unavailable" (targets/qemu/mbedtls_absent.cpp) and the Matter service reports that
# it could not start (its random generator cannot be seeded).
set(VARO_M4_MBEDTLS_ABSENT
  mbedtls_asn1_get_mpi
  mbedtls_asn1_get_tag
  mbedtls_ccm_auth_decrypt
  mbedtls_ccm_encrypt_and_tag
  mbedtls_ccm_free
  mbedtls_ccm_init
  mbedtls_ccm_setkey
  mbedtls_ctr_drbg_init
  mbedtls_ctr_drbg_random
  mbedtls_ctr_drbg_seed
  mbedtls_ecdh_compute_shared
  mbedtls_ecdsa_sign
  mbedtls_ecdsa_verify
  mbedtls_ecp_check_privkey
  mbedtls_ecp_check_pubkey
  mbedtls_ecp_gen_keypair
  mbedtls_ecp_group_free
  mbedtls_ecp_group_init
  mbedtls_ecp_is_zero
  mbedtls_ecp_muladd
  mbedtls_ecp_point_free
  mbedtls_ecp_point_init
  mbedtls_ecp_point_write_binary
  mbedtls_hkdf
  mbedtls_md_hmac
  mbedtls_md_info_from_type
  mbedtls_mpi_add_int
  mbedtls_mpi_add_mpi
  mbedtls_mpi_cmp_mpi
  mbedtls_mpi_copy
  mbedtls_mpi_exp_mod
  mbedtls_mpi_free
  mbedtls_mpi_get_bit
  mbedtls_mpi_init
  mbedtls_mpi_lset
  mbedtls_mpi_mod_mpi
  mbedtls_mpi_mul_mpi
  mbedtls_mpi_read_binary
  mbedtls_mpi_shift_r
  mbedtls_mpi_sub_int
  mbedtls_mpi_sub_mpi
  mbedtls_mpi_write_binary
  mbedtls_sha256_clone
  mbedtls_sha256_finish_ret
  mbedtls_sha256_free
  mbedtls_sha256_init
  mbedtls_sha256_starts_ret
  mbedtls_sha256_update_ret)
foreach(sym ${VARO_M4_MBEDTLS_ABSENT})
  target_link_options(varo-firmware-m4.elf PRIVATE -Wl,--defsym=${sym}=varo_mbedtls_entry_absent)
endforeach()
# The firmware, the kernel and the board call each other.
target_link_libraries(varo-firmware-m4.elf PRIVATE
  -Wl,--start-group varo_firmware varo_matter_m4 varo_lwip varo_kernel -lstdc++ -lsupc++ -lm -lc -lgcc -Wl,--end-group)

# ---- the kernel's own tests on this port, as a QEMU image (tests/m4_qemu_test.cpp runs it):
# GoogleTest from Debian's source package, without threads, exceptions, RTTI or processes.
set(VARO_GTEST_SOURCE /usr/src/googletest/googletest)
if(EXISTS ${VARO_GTEST_SOURCE}/src/gtest-all.cc)
  add_library(varo_gtest_m4 STATIC ${VARO_GTEST_SOURCE}/src/gtest-all.cc)
  target_include_directories(varo_gtest_m4 SYSTEM PUBLIC ${VARO_GTEST_SOURCE}/include
                             PRIVATE ${VARO_GTEST_SOURCE})
  target_compile_definitions(varo_gtest_m4 PUBLIC GTEST_HAS_PTHREAD=0 GTEST_HAS_EXCEPTIONS=0
    GTEST_HAS_RTTI=0 GTEST_HAS_POSIX_RE=0 GTEST_HAS_STREAM_REDIRECTION=0 GTEST_HAS_DEATH_TEST=0
    GTEST_HAS_FILE_SYSTEM=0 PATH_MAX=256)
  target_compile_options(varo_gtest_m4 PRIVATE -fno-exceptions -fno-rtti -w)

  file(GLOB VARO_KERNEL_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/kernel/*_test.cpp)
  file(GLOB VARO_KERNEL_TEST_SUPPORT CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/platform/kernel/cortex_m4/testing/*.cpp)
  add_executable(varo-kernel-tests-m4.elf ${VARO_KERNEL_TESTS} ${VARO_KERNEL_TEST_SUPPORT})
  set_source_files_properties(${VARO_KERNEL_TESTS} PROPERTIES COMPILE_OPTIONS
    "-include;${CMAKE_SOURCE_DIR}/platform/kernel/cortex_m4/testing/gtest_m4.h")
  target_compile_options(varo-kernel-tests-m4.elf PRIVATE -fno-exceptions -fno-rtti -Wall -Wextra
                         -Werror)
  target_include_directories(varo-kernel-tests-m4.elf PRIVATE ${CMAKE_SOURCE_DIR}/platform
                             ${CMAKE_SOURCE_DIR}/platform/kernel)
  target_link_options(varo-kernel-tests-m4.elf PRIVATE -T${VARO_QEMU_LINKER_SCRIPT} -nostartfiles)
  target_link_libraries(varo-kernel-tests-m4.elf PRIVATE
    -Wl,--start-group varo_kernel varo_gtest_m4 -lstdc++ -lsupc++ -lm -lc -lgcc -Wl,--end-group)
endif()

# ---- the Matter stack (platform/matter): in the image with the Matter service that runs it.
file(GLOB_RECURSE VARO_MATTER_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/matter/*.cpp)
list(FILTER VARO_MATTER_SOURCES EXCLUDE REGEX "_test\\.cpp$|/testing/")
add_library(varo_matter_m4 STATIC ${VARO_MATTER_SOURCES})
target_compile_options(varo_matter_m4 PRIVATE ${VARO_FIRMWARE_FLAGS})
target_include_directories(varo_matter_m4 PRIVATE ${VARO_FIRMWARE_INCLUDES})
target_include_directories(varo_matter_m4 SYSTEM PRIVATE ${VARO_M4_MBEDTLS_HEADERS})

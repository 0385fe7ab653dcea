# Include rules of the layers, checked on every build (cmake -DSRC=<tree> -DSTAMP=<file> -P):
#  1. kernel.h (the kernel's interface) is the runtime's: only the runtime
#     (core_libs/lib/vemo/core, vemo.cpp), the kernel itself, the boards and chip models under
#     targets/ and the kernel's benchmark include it. Services, libraries, the shared HAL and
#     tests of those go through the runtime.
#  2. A private header (*_i.h) is seen only in its own folder (its module's sources and tests).
#  3. Firmware code (core_libs, lib, applications, platform) never includes the simulated
#     chip, board or program (targets/sim: chip/, board/, program/, vemo_hal/); the kernel's
#     portable core includes nothing of a port.
# A broken rule fails the build with the file and the include.
#
# Known exceptions: the crypto command's test drives the TlsCrypto and CryptoBackup servers
# from their insides (to be removed); the fuzz device is provisioned with the enclave
# check's own key set.
set(private_exceptions "applications/system/crypto/crypto_command_test.cpp"
                       "fuzz/support/fuzz_system.cpp")
if(NOT SRC OR NOT STAMP)
  message(FATAL_ERROR "usage: cmake -DSRC=<source tree> -DSTAMP=<stamp file> -P include_rules.cmake")
endif()

set(roots core_libs/lib lib applications platform targets/sim)
set(kernel_h_allowed
  "^platform/kernel/"
  "^core_libs/lib/vemo/core/"
  "^core_libs/lib/vemo/vemo\\.cpp$"
  "^targets/"
  "^bench/varo_bench\\.cpp$")
set(firmware_dirs "^(core_libs|lib|applications|platform)/")

file(GLOB_RECURSE files RELATIVE ${SRC}
  ${SRC}/core_libs/*.cpp ${SRC}/core_libs/*.h ${SRC}/lib/*.cpp ${SRC}/lib/*.h
  ${SRC}/applications/*.cpp ${SRC}/applications/*.h ${SRC}/platform/*.cpp ${SRC}/platform/*.h
  ${SRC}/targets/*.cpp ${SRC}/targets/*.h ${SRC}/tests/*.cpp ${SRC}/tests/*.h
  ${SRC}/bench/*.cpp ${SRC}/bench/*.h ${SRC}/fuzz/*.cpp ${SRC}/fuzz/*.h
  ${SRC}/host/*.cpp ${SRC}/host/*.h)

set(errors "")
foreach(file ${files})
  file(STRINGS ${SRC}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  if(NOT includes)
    continue()
  endif()
  get_filename_component(dir ${file} DIRECTORY)
  set(is_test FALSE)
  if(file MATCHES "_test\\.cpp$")
    set(is_test TRUE)
  endif()
  foreach(line ${includes})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*([<\"])([^>\"]+)[>\"].*$" "\\1;\\2" parsed "${line}")
    list(GET parsed 0 bracket)
    list(GET parsed 1 path)

    # 1. kernel.h
    if(path STREQUAL "kernel/kernel.h")
      set(allowed FALSE)
      foreach(pattern ${kernel_h_allowed})
        if(file MATCHES "${pattern}")
          set(allowed TRUE)
        endif()
      endforeach()
      if(NOT allowed)
        string(APPEND errors "  ${file}: includes <kernel/kernel.h>, which only the runtime may use\n")
      endif()
    endif()

    # 2. private headers
    if(path MATCHES "_i\\.h$")
      set(header_dir "")
      if(bracket STREQUAL "\"")
        get_filename_component(resolved ${SRC}/${dir}/${path} ABSOLUTE)
        if(EXISTS ${resolved})
          file(RELATIVE_PATH rel ${SRC} ${resolved})
          get_filename_component(header_dir ${rel} DIRECTORY)
        endif()
      endif()
      if(header_dir STREQUAL "")
        foreach(root ${roots})
          if(EXISTS ${SRC}/${root}/${path})
            get_filename_component(header_dir ${root}/${path} DIRECTORY)
            break()
          endif()
        endforeach()
      endif()
      if(NOT header_dir STREQUAL "")
        string(FIND "${dir}/" "${header_dir}/" at)
        list(FIND private_exceptions "${file}" excepted)
        if(NOT at EQUAL 0 AND excepted EQUAL -1)
          string(APPEND errors "  ${file}: includes ${path}, private to ${header_dir}\n")
        endif()
      endif()
    endif()

    # 3. the simulator from firmware code; a port from the kernel's core
    if(file MATCHES "${firmware_dirs}" AND NOT is_test AND NOT file MATCHES "^platform/kernel/(posix|cortex_m4)/"
       AND path MATCHES "^(chip|board|program|vemo_hal)/")
      string(APPEND errors "  ${file}: includes <${path}> of the simulator\n")
    endif()
    if(file MATCHES "^platform/kernel/[^/]+$" AND path MATCHES "^kernel/(posix|cortex_m4)/|^(chip|board)/")
      string(APPEND errors "  ${file}: the kernel's core includes <${path}> of a port\n")
    endif()
  endforeach()
endforeach()

if(errors)
  message(FATAL_ERROR "Include rules broken (cmake/include_rules.cmake):\n${errors}")
endif()
file(WRITE ${STAMP} "ok\n")

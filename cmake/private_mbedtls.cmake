# Makes a private copy of Mbed TLS's crypto library for the simulated NWP: every symbol the
# library defines gets the prefix "simnwp_", in the copy and in the model's own objects, so
# the model never shares a symbol (or an allocator) with the firmware's use of Mbed TLS.
# In: LIB (libmbedcrypto.a), OUT_LIB, OUT_SYMS, NM, OBJCOPY.
execute_process(COMMAND ${NM} --defined-only -g ${LIB} OUTPUT_VARIABLE listing ERROR_QUIET)
string(REPLACE "\n" ";" lines "${listing}")
set(map "")
foreach(line ${lines})
  if(line MATCHES "^[0-9a-f]+ [A-Za-z] ([A-Za-z_][A-Za-z0-9_]*)$")
    string(APPEND map "${CMAKE_MATCH_1} simnwp_${CMAKE_MATCH_1}\n")
  endif()
endforeach()
file(WRITE ${OUT_SYMS} "${map}")
# The copy's own calloc and free go to the model's allocator (sim_nwp_memory.cpp); the model's
# objects keep the C library's.
execute_process(COMMAND ${OBJCOPY} --redefine-syms=${OUT_SYMS} --redefine-sym calloc=simnwp_calloc
                        --redefine-sym free=simnwp_free ${LIB} ${OUT_LIB} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objcopy failed on ${LIB}")
endif()

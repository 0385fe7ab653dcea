# The Matter stack (platform/matter): firmware code, one folder per layer, built into the
# firmware archive so that it shares its heap and its Mbed TLS copy. Tests beside each layer
# check it against matter.js (tests/matter_js_reference.mjs, run from the build tree's node
# folder where scripts/setup.sh installs the packages pinned by tools/matter-js).
file(GLOB_RECURSE VARO_MATTER_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/matter/*.cpp)
list(FILTER VARO_MATTER_SOURCES EXCLUDE REGEX "_test\\.cpp$|/testing/")
target_sources(varo_firmware PRIVATE ${VARO_MATTER_SOURCES})

set(VARO_MATTER_JS_DIR ${CMAKE_BINARY_DIR}/_deps/node)
configure_file(${CMAKE_SOURCE_DIR}/tests/matter_js_reference.mjs
               ${VARO_MATTER_JS_DIR}/matter_js_reference.mjs COPYONLY)
configure_file(${CMAKE_SOURCE_DIR}/tests/matter_e2e_controller.mjs
               ${VARO_MATTER_JS_DIR}/matter_e2e_controller.mjs COPYONLY)
file(GLOB_RECURSE VARO_MATTER_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/matter/*_test.cpp)
foreach(test_file ${VARO_MATTER_TESTS})
  get_filename_component(stem ${test_file} NAME_WE)
  string(REGEX REPLACE "_test$" "" unit ${stem})
  target_compile_definitions(test_${unit} PRIVATE VARO_MATTER_JS_DIR="${VARO_MATTER_JS_DIR}"
                             VARO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endforeach()
# The crypto tests ask OpenSSL for the same results.
find_package(OpenSSL COMPONENTS Crypto)
foreach(t test_matter_crypto test_matter_credentials test_matter_commissioning)
  if(TARGET ${t} AND OPENSSL_FOUND)
    target_link_libraries(${t} PRIVATE OpenSSL::Crypto)
  endif()
endforeach()
# The development identity script, its outputs checked with OpenSSL (skipped without it: 77).
add_test(NAME MatterDevIdentity.ScriptMakesAChainAndVerifier
         COMMAND ${CMAKE_SOURCE_DIR}/tests/matter_dev_identity_test.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(MatterDevIdentity.ScriptMakesAChainAndVerifier PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)

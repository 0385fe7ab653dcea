# Wi-Fi end to end through TAP interfaces in network namespaces (skipped without root or
# /dev/net/tun: exit 77).
if(TARGET varo-sim AND TARGET varo-link)
  add_test(NAME WifiEndToEnd.NamespacesAndTaps
           COMMAND ${CMAKE_SOURCE_DIR}/tests/wifi_e2e_test.sh $<TARGET_FILE:varo-sim> $<TARGET_FILE:varo-link>)
  set_tests_properties(WifiEndToEnd.NamespacesAndTaps PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 240
                       RUN_SERIAL TRUE)
endif()
# Matter end to end with matter.js as the outside controller, in a namespace with the access
# point's TAP (skipped without root, /dev/net/tun, node or the packages: exit 77).
if(TARGET varo-sim AND TARGET varo-link)
  add_test(NAME MatterEndToEnd.CommissionedAndSwitchedByMatterJs
           COMMAND ${CMAKE_SOURCE_DIR}/tests/matter_e2e_test.sh $<TARGET_FILE:varo-sim> $<TARGET_FILE:varo-link>
                   ${CMAKE_BINARY_DIR}/_deps/node)
  set_tests_properties(MatterEndToEnd.CommissionedAndSwitchedByMatterJs PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 240
                       RUN_SERIAL TRUE)
endif()

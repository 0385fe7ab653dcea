# Wi-Fi end to end through TAP interfaces in network namespaces (skipped without root or
# /dev/net/tun: exit 77).
if(TARGET varo-sim AND TARGET varo-link)
  add_test(NAME WifiEndToEnd.NamespacesAndTaps
           COMMAND ${CMAKE_SOURCE_DIR}/tests/wifi_e2e_test.sh $<TARGET_FILE:varo-sim> $<TARGET_FILE:varo-link>)
  set_tests_properties(WifiEndToEnd.NamespacesAndTaps PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 240
                       RUN_SERIAL TRUE)
endif()

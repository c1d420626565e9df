# RTP senders, receivers and transceivers (statistics, encoder backend) and the program's own
# network controller with its bandwidth probing, added to the bridge core.
target_sources(zorv_bridge PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/livekit_ffi/network_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/webrtc_bridge/rtp_stats_entries.cpp)

if(ZORV_BUILD_TESTS)
  zorv_add_gtest(zorv_bridge_rtp_unit_test LABEL bridge
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/tests/network/network_controller_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/rtp/encoder_selector_swap_test.cpp
    LIBS zorv_bridge)
  target_include_directories(zorv_bridge_rtp_unit_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tests/protection)

  # Our peer connections carrying media to each other, in a loopback-only network namespace.
  zorv_add_gtest(zorv_bridge_rtp_test EXECUTOR ${ZORV_BRIDGE_NETNS} LABEL bridge TIMEOUT 120
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/rtp/rtp_objects_test.cpp
    LIBS zorv_bridge_test_support nlohmann_json::nlohmann_json)
  target_compile_options(zorv_bridge_rtp_test PRIVATE -Wno-missing-field-initializers)
endif()

if(ZORV_BUILD_TESTS)
  # The controller on a loopback link shaped to 2 Mbit/s inside the test's network namespace.
  # Alone: with a dozen other tests on the cores, the encoder cannot fill the link.
  zorv_add_gtest(zorv_bridge_shaped_link_test EXECUTOR ${ZORV_BRIDGE_NETNS} LABEL bridge TIMEOUT 120 RUN_SERIAL
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/network/shaped_link_test.cpp
    LIBS zorv_bridge_test_support nlohmann_json::nlohmann_json)
  target_include_directories(zorv_bridge_shaped_link_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tests/rtp)
  target_compile_options(zorv_bridge_shaped_link_test PRIVATE -Wno-missing-field-initializers)
endif()

if(ZORV_BUILD_TESTS)
  # Our RTP objects against headless Chromium (tests/chromium_peer), loopback only.
  zorv_add_gtest(zorv_bridge_rtp_browser_test EXECUTOR ${ZORV_BRIDGE_NETNS} LABEL bridge TIMEOUT 120
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/rtp/chromium_rtp_test.cpp
    LIBS zorv_chromium_bridge_fixture)
  target_compile_options(zorv_bridge_rtp_browser_test PRIVATE -Wno-missing-field-initializers)
endif()

# Screen sharing: the pacer, the share's picture sink over our own screen encoder, test
# pictures, the capture into memory or on the card and the share start (zorv_call::video, screen side).
find_package(X11 REQUIRED COMPONENTS Xext Xcomposite Xdamage)
zorv_add_library(zorv_call_screen
  SOURCES
    src/gpu_share/card_screen_capture.cpp
    src/gpu_share/x11_card_capture.cpp
    src/video/screen_capture_pacing.cpp
    src/video/screen_codec_support.cpp
    src/video/screen_memory_capture.cpp
    src/video/screen_pacer.cpp
    src/video/screen_share_start.cpp
    src/video/share_capture_threads.cpp
    src/video/share_picture_sink.cpp
    src/video/share_test_pictures.cpp
  INCLUDE_DIRS ${CMAKE_CURRENT_SOURCE_DIR}/src
  PUBLIC_LIBS zorv_bridge zorv_call_pictures zorv_win_encoder zorv_runtime Threads::Threads
  PRIVATE_LIBS X11::X11 X11::Xext X11::Xcomposite X11::Xdamage)

# The call engine carries its screen side.
get_target_property(_zorv_call_kind zorv_call TYPE)
if(_zorv_call_kind STREQUAL "INTERFACE_LIBRARY")
  target_link_libraries(zorv_call INTERFACE zorv_call_screen)
else()
  target_link_libraries(zorv_call PUBLIC zorv_call_screen)
endif()

if(ZORV_BUILD_TESTS)
  set(_zorv_screen_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/screen)
  add_executable(zorv_screen_test_window ${_zorv_screen_tests}/screen_test_window.cpp)
  target_link_libraries(zorv_screen_test_window PRIVATE X11::X11)
  zorv_add_gtest(zorv_call_screen_test LABEL capture TIMEOUT 180
    SOURCES
      ${_zorv_screen_tests}/screen_pacer_test.cpp
      ${_zorv_screen_tests}/share_picture_sink_test.cpp
      ${_zorv_screen_tests}/screen_share_test.cpp
      ${_zorv_screen_tests}/x11_card_capture_test.cpp
    LIBS zorv_call_screen X11::X11
    ENVIRONMENT ZORV_ENCODED_PACING=off)
  target_compile_definitions(zorv_call_screen_test PRIVATE
    ZORV_SCREEN_TEST_WINDOW="$<TARGET_FILE:zorv_screen_test_window>")
  target_include_directories(zorv_call_screen_test PRIVATE
    ${_zorv_screen_tests} ${CMAKE_SOURCE_DIR}/win-encoder/tests)
  add_dependencies(zorv_call_screen_test zorv_screen_test_window)
  target_compile_options(zorv_call_screen_test PRIVATE -Wno-missing-field-initializers)
endif()

# A share's pre-encoded track decoded by headless Chromium, loopback only.
if(ZORV_BUILD_TESTS AND TARGET zorv_chromium_bridge_fixture)
  # The bridge's loopback-only network namespace wrapper (its variable is the bridge folder's own).
  zorv_add_gtest(zorv_call_screen_browser_test EXECUTOR ${CMAKE_SOURCE_DIR}/webrtc-bridge/tests/loopback-netns
    LABEL capture TIMEOUT 120
    SOURCES ${_zorv_screen_tests}/share_browser_test.cpp
    LIBS zorv_call_screen zorv_chromium_bridge_fixture)
  target_compile_options(zorv_call_screen_browser_test PRIVATE -Wno-missing-field-initializers)
endif()

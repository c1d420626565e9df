# The own shared screen and camera in the call session: the share's start, change and stop, the
# codec switch, the watcher, the sound and its pump, the camera. Part of zorv_call.
find_package(X11 REQUIRED)
target_sources(zorv_call PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/session/camera.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/session/own_screen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/session/screen_codec_switch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/session/screen_publish.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/session/screen_share_capture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/session/screen_share_change.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/session/screen_share_sound.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/session/screen_share_start.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/session/screen_share_stop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/session/screen_sound_pump.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/session/screen_watcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/session/still_pictures.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/session/window_process.cpp)
target_link_libraries(zorv_call PRIVATE X11::X11)

zorv_add_gtest(zorv_call_share_session_test LABEL call
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/session/share_slots_test.cpp
  LIBS zorv_call)

# The share and the camera on the test media server beside a plain room peer.
if(ZORV_BUILD_TESTS)
  zorv_add_gtest(zorv_call_share_live_test LABEL call TIMEOUT 240
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/session/share_live_test.cpp
    LIBS zorv_call zorv_bridge_test_support zorv_livekit_media_server
    EXECUTOR ${CMAKE_SOURCE_DIR}/webrtc-bridge/tests/loopback-netns)
  if(TARGET zorv_call_share_live_test)
    target_compile_options(zorv_call_share_live_test PRIVATE -Wno-mismatched-new-delete -Wno-missing-field-initializers)
  endif()
endif()

# The sound of a shared window: a program of its own plays one tone, another program another,
# and bob hears only the first. A private display (the window) and PulseAudio server.
if(ZORV_BUILD_TESTS)
  add_executable(zorv_test_sounding_window ${CMAKE_CURRENT_LIST_DIR}/tests/session/sounding_window.cpp)
  target_link_libraries(zorv_test_sounding_window PRIVATE X11::X11)
  zorv_add_gtest(zorv_call_share_sound_test LABEL call TIMEOUT 240
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/session/share_sound_test.cpp
    LIBS zorv_call zorv_bridge_test_support zorv_livekit_media_server
    EXECUTOR ${CMAKE_SOURCE_DIR}/src/tests/isolated-display)
  if(TARGET zorv_call_share_sound_test)
    target_compile_definitions(zorv_call_share_sound_test PRIVATE
      ZORV_SOUNDING_WINDOW="$<TARGET_FILE:zorv_test_sounding_window>")
    target_compile_options(zorv_call_share_sound_test PRIVATE -Wno-mismatched-new-delete -Wno-missing-field-initializers)
    add_dependencies(zorv_call_share_sound_test zorv_test_sounding_window)
  endif()
endif()

# Real windows of a private display shared into a room: raw and by our own encoder, a change to a
# closed window, and windows whose sound cannot be sent.
if(ZORV_BUILD_TESTS)
  zorv_add_gtest(zorv_call_share_window_test LABEL call TIMEOUT 240
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/session/share_window_test.cpp
    LIBS zorv_call zorv_bridge_test_support zorv_livekit_media_server X11::X11
    EXECUTOR ${CMAKE_SOURCE_DIR}/src/tests/isolated-display)
  if(TARGET zorv_call_share_window_test)
    target_compile_definitions(zorv_call_share_window_test PRIVATE
      ZORV_SCREEN_TEST_WINDOW="$<TARGET_FILE:zorv_screen_test_window>")
    target_include_directories(zorv_call_share_window_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tests/screen)
    target_compile_options(zorv_call_share_window_test PRIVATE -Wno-mismatched-new-delete -Wno-missing-field-initializers)
    add_dependencies(zorv_call_share_window_test zorv_screen_test_window)
  endif()
endif()

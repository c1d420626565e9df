# The microphone's side of the call session: its pump, its publication and its RED switch.
target_sources(zorv_call PRIVATE
  src/session/microphone.cpp
  src/session/microphone_control.cpp
  src/session/microphone_pump.cpp
  src/session/microphone_red_switch.cpp
  src/session/own_microphone.cpp
  src/session/voice_tasks.cpp)

if(ZORV_BUILD_TESTS)
  zorv_add_gtest(zorv_call_microphone_test LABEL call TIMEOUT 120
    SOURCES
      tests/microphone/microphone_pump_test.cpp
    LIBS zorv_call)
  # The microphone in calls against the test media server, in a loopback-only network namespace.
  zorv_add_gtest(zorv_call_microphone_session_test LABEL call TIMEOUT 300
    EXECUTOR ${CMAKE_SOURCE_DIR}/webrtc-bridge/tests/loopback-netns
    SOURCES
      tests/microphone/microphone_publication_test.cpp
      tests/microphone/red_switch_test.cpp
      tests/microphone/microphone_sound_test.cpp
    LIBS zorv_call zorv_livekit_media_server zorv_bridge_test_support)
  if(TARGET zorv_call_microphone_session_test)
    target_compile_options(zorv_call_microphone_session_test PRIVATE -Wno-mismatched-new-delete -Wno-missing-field-initializers)
  endif()
endif()

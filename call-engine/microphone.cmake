# The microphone's side of the call session: its pump, its publication and its RED switch.
target_sources(zorv_call PRIVATE
  src/session/microphone_pump.cpp)

if(ZORV_BUILD_TESTS)
  zorv_add_gtest(zorv_call_microphone_test LABEL call TIMEOUT 120
    SOURCES
      tests/microphone/microphone_pump_test.cpp
    LIBS zorv_call)
endif()

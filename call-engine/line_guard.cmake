# The guard of the incoming line: its judgement (line_level) and the task that reads a room's
# receive statistics and applies the level to the room's remote video. Part of zorv_call.
target_sources(zorv_call PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/line_guard/line_level.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/line_guard/line_guard.cpp)

if(ZORV_BUILD_TESTS)
  zorv_add_gtest(zorv_call_line_guard_test LABEL call
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/tests/line_guard/line_level_test.cpp
    LIBS zorv_call)
endif()

# The calls bridge's statistics command and its answer's JSON.
target_sources(zorv_lib PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/stats_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stats_json.cpp)

zorv_add_gtest(zorv_calls_stats_tests LABEL calls
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/stats_json_test.cpp
  LIBS zorv_lib)

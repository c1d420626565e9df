# Call statistics: the per-track summaries and the call's statistics for the page, the notes on
# still pictures, and the statistics watcher's lines. Part of zorv_call.
target_sources(zorv_call PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/session/call_stats.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/session/picture_notes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/session/track_summary.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/watch_stats/stats_lines.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/watch_stats/watch_stats.cpp)

if(ZORV_BUILD_TESTS)
  zorv_add_gtest(zorv_call_stats_test LABEL call
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/tests/stats/track_summary_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/stats/call_stats_steps_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/stats/stats_lines_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/stats/picture_notes_test.cpp
    LIBS zorv_call)
  zorv_call_server_test(zorv_call_stats_live_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/stats/call_stats_live_test.cpp)
  if(TARGET zorv_call_stats_live_test)
    # A shared window of another program gives the own share's entry its capture figures.
    target_compile_definitions(zorv_call_stats_live_test PRIVATE
      ZORV_SCREEN_TEST_WINDOW="$<TARGET_FILE:zorv_screen_test_window>")
    target_include_directories(zorv_call_stats_live_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tests/screen)
    add_dependencies(zorv_call_stats_live_test zorv_screen_test_window)
  endif()
endif()

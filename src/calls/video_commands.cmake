# The calls bridge's video commands: camera, still pictures, screen sharing, share sources.
target_sources(zorv_lib PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/camera_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/picture_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/screen_share_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/share_arguments.cpp
  ${CMAKE_CURRENT_LIST_DIR}/share_source_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/share_sources.cpp)

zorv_add_gtest(zorv_calls_video_tests LABEL calls
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/share_arguments_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/picture_commands_test.cpp
  LIBS zorv_lib)

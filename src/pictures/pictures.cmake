# The picture windows: a native window per watched video, its input, controls and frame task
# (namespace zorv_lib::pictures).
target_sources(zorv_lib PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/compose_canvas.cpp
  ${CMAKE_CURRENT_LIST_DIR}/controls/canvas.cpp
  ${CMAKE_CURRENT_LIST_DIR}/controls/controls_layout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/controls/draw_controls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/picture_frame_task.cpp
  ${CMAKE_CURRENT_LIST_DIR}/picture_input.cpp
  ${CMAKE_CURRENT_LIST_DIR}/picture_layout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/picture_placement.cpp
  ${CMAKE_CURRENT_LIST_DIR}/picture_window_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/picture_window_input.cpp
  ${CMAKE_CURRENT_LIST_DIR}/picture_window_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/picture_windows.cpp)

# The arithmetic and the drawing of picture windows, without a display.
zorv_add_gtest(zorv_pictures_tests LABEL calls
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/picture_layout_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/controls_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/picture_input_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/picture_placement_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/compose_canvas_test.cpp
  LIBS zorv_lib)

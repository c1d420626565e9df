# Cameras for calls: the camera list and codec names, the capture thread, the camera start and
# the test camera, over the camera layer and the bridge's video source.
zorv_add_library(zorv_call_video
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/src/video/camera_capture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/video/camera_format_requests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/video/camera_list.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/video/camera_report.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/video/camera_start.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/video/test_camera.cpp
  INCLUDE_DIRS ${CMAKE_CURRENT_LIST_DIR}/src
  PUBLIC_LIBS zorv_bridge zorv_camera zorv_runtime)
target_compile_options(zorv_call_video PRIVATE -Wno-missing-field-initializers)

zorv_add_gtest(zorv_call_camera_tests LABEL capture
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/video/camera_list_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/video/camera_start_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/video/test_camera_test.cpp
  LIBS zorv_call_video)
if(TARGET zorv_call_camera_tests)
  target_compile_options(zorv_call_camera_tests PRIVATE -Wno-missing-field-initializers)
endif()

# The call engine carries its camera side.
get_target_property(_zorv_call_kind zorv_call TYPE)
if(_zorv_call_kind STREQUAL "INTERFACE_LIBRARY")
  target_link_libraries(zorv_call INTERFACE zorv_call_video)
else()
  target_link_libraries(zorv_call PUBLIC zorv_call_video)
endif()

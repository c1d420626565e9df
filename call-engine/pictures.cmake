# Pictures of video for people: the picture channels and feeders of watched remote video, the
# upright I420 form of a received picture, the picture windows' view, still pictures (JPEG, raw I420) and share thumbnails (PNG).
find_package(PNG REQUIRED)
zorv_add_library(zorv_call_pictures
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/src/pictures/picture_conversion.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/pictures/picture_feeder.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/pictures/picture_view.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/pictures/png_encoder.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/pictures/share_thumbnail.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/pictures/still_picture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/pictures/video_frame_stream.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/pictures/video_picture.cpp
  INCLUDE_DIRS ${CMAKE_CURRENT_LIST_DIR}/src
  PUBLIC_LIBS zorv_runtime zorv_bridge zorv_camera
  PRIVATE_LIBS PNG::PNG)
target_compile_options(zorv_call_pictures PRIVATE -Wno-missing-field-initializers -Wno-clobbered)

if(ZORV_BUILD_TESTS)
  find_package(X11 REQUIRED)
  zorv_add_gtest(zorv_call_pictures_tests LABEL capture
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/tests/pictures/picture_conversion_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/pictures/picture_view_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/pictures/png_encoder_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/pictures/share_thumbnail_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/pictures/still_picture_test.cpp
    LIBS zorv_call_pictures zorv_x11_other_window PNG::PNG ZLIB::ZLIB X11::X11)
  target_compile_options(zorv_call_pictures_tests PRIVATE -Wno-missing-field-initializers)
endif()

# The call engine carries its pictures.
get_target_property(_zorv_call_kind zorv_call TYPE)
if(_zorv_call_kind STREQUAL "INTERFACE_LIBRARY")
  target_link_libraries(zorv_call INTERFACE zorv_call_pictures)
else()
  target_link_libraries(zorv_call PUBLIC zorv_call_pictures)
endif()

# The picture channels and their feeders, over real library tracks.
if(ZORV_BUILD_TESTS)
  zorv_add_gtest(zorv_call_picture_feed_test LABEL call
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/tests/pictures/picture_channel_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/pictures/picture_feeder_test.cpp
    LIBS zorv_call_pictures)
endif()

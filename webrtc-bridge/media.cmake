# Bridge media: frame buffers, video and audio sources and sinks, the audio device the library
# pulls remote audio through, the desktop capturer and the audio processing module.
set(_zorv_media_dir ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_sources(zorv_bridge PRIVATE
  ${_zorv_media_dir}/livekit_ffi/adm_proxy.cpp
  ${_zorv_media_dir}/livekit_ffi/audio_processing.cpp
  ${_zorv_media_dir}/livekit_ffi/audio_sink.cpp
  ${_zorv_media_dir}/livekit_ffi/audio_track_source.cpp
  ${_zorv_media_dir}/livekit_ffi/desktop_capturer.cpp
  ${_zorv_media_dir}/livekit_ffi/factory_media_tracks.cpp
  ${_zorv_media_dir}/livekit_ffi/pre_encoded_buffer_maker.cpp
  ${_zorv_media_dir}/livekit_ffi/pre_encoded_frames.cpp
  ${_zorv_media_dir}/livekit_ffi/synthetic_audio_device.cpp
  ${_zorv_media_dir}/livekit_ffi/video_frame_buffer.cpp
  ${_zorv_media_dir}/livekit_ffi/video_sink.cpp
  ${_zorv_media_dir}/livekit_ffi/video_track_source.cpp
  ${_zorv_media_dir}/livekit_ffi/x_errors.cpp
  ${_zorv_media_dir}/livekit_ffi/yuv_helpers.cpp
  ${_zorv_media_dir}/webrtc_bridge/audio_track.cpp
  ${_zorv_media_dir}/webrtc_bridge/desktop_capturer.cpp
  ${_zorv_media_dir}/webrtc_bridge/video_track.cpp)
# The video source hands frame metadata and publish timing to the packet trailer.
target_link_libraries(zorv_bridge PUBLIC zorv_bridge_protection)
# The audio device's pulls run at the priority of the threads that move sound.
target_link_libraries(zorv_bridge PRIVATE zorv_audio_device)

if(ZORV_BUILD_TESTS)
  set(_zorv_media_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/media)
  # Pictures, sources, sinks and the audio device without a network.
  zorv_add_gtest(zorv_bridge_media_test LABEL media
    SOURCES
      ${_zorv_media_tests}/audio_device_test.cpp
      ${_zorv_media_tests}/audio_processing_test.cpp
      ${_zorv_media_tests}/audio_source_test.cpp
      ${_zorv_media_tests}/video_frame_buffer_test.cpp
      ${_zorv_media_tests}/video_source_test.cpp
    LIBS zorv_bridge zorv_audio_device)
  # The protection tests' fake encoded frames drive the packet trailer.
  target_include_directories(zorv_bridge_media_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/protection)
  target_compile_options(zorv_bridge_media_test PRIVATE -Wno-missing-field-initializers)

  # The desktop capturer against windows of another program on the test's X display.
  find_package(X11 REQUIRED)
  add_executable(zorv_x11_test_window ${_zorv_media_tests}/x11_test_window.cpp)
  target_link_libraries(zorv_x11_test_window PRIVATE X11::X11)
  # Tests start it through this library (the call engine's thumbnail tests too).
  add_library(zorv_x11_other_window STATIC ${_zorv_media_tests}/other_window.cpp)
  target_include_directories(zorv_x11_other_window PUBLIC ${_zorv_media_tests})
  target_compile_definitions(zorv_x11_other_window PRIVATE
    ZORV_X11_TEST_WINDOW="$<TARGET_FILE:zorv_x11_test_window>")
  target_link_libraries(zorv_x11_other_window PUBLIC X11::X11)
  zorv_target_defaults(zorv_x11_other_window)
  add_dependencies(zorv_x11_other_window zorv_x11_test_window)
  zorv_add_gtest(zorv_bridge_desktop_test LABEL media
    SOURCES ${_zorv_media_tests}/desktop_capturer_test.cpp
    LIBS zorv_bridge zorv_x11_other_window X11::X11)
  target_compile_options(zorv_bridge_desktop_test PRIVATE -Wno-missing-field-initializers)

  # Media both ways with headless Chromium, loopback only.
  zorv_add_gtest(zorv_bridge_media_browser_test EXECUTOR ${ZORV_BRIDGE_NETNS} LABEL media TIMEOUT 120
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/browser/media_chromium_test.cpp
    LIBS zorv_chromium_bridge_fixture)
  target_compile_options(zorv_bridge_media_browser_test PRIVATE -Wno-missing-field-initializers)
endif()

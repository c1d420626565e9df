# Video coding: pre-encoded access units and their pass-through encoder, AV1 access units, the
# encoder and decoder factories, the NVIDIA runtime test and the H.26x packet buffer.
set(_zorv_video_dir ${CMAKE_CURRENT_SOURCE_DIR}/src/video_coding)
zorv_add_library(zorv_bridge_video
  SOURCES
    ${_zorv_video_dir}/av1_access_unit.cpp
    ${_zorv_video_dir}/cuda_context.cpp
    ${_zorv_video_dir}/encoded_video_frame_buffer.cpp
    ${_zorv_video_dir}/fixed_video_encoder_selector.cpp
    ${_zorv_video_dir}/h26x_packet_buffer.cpp
    ${_zorv_video_dir}/nvdec_session.cpp
    ${_zorv_video_dir}/nvidia_decoders.cpp
    ${_zorv_video_dir}/passthrough_video_encoder.cpp
    ${_zorv_video_dir}/selector_swaps.cpp
    ${_zorv_video_dir}/video_decoder_factory.cpp
    ${_zorv_video_dir}/video_encoder_factory.cpp
  PUBLIC_LIBS tg_owt::tg_owt zorv_bridge_protection zorv_nvidia
  INCLUDE_DIRS ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(zorv_bridge PUBLIC zorv_bridge_video)

if(ZORV_BUILD_TESTS AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/video/CMakeLists.txt)
  add_subdirectory(tests/video)
endif()

# The bridge core over tg_owt: runtime, field trials, factory, peer connections, descriptions,
# data channels, statistics and RTP parameters (webrtc_bridge::<concern> and livekit_ffi).
find_package(tg_owt REQUIRED)

# tg_owt's headers are not warning-clean under -Wall -Wextra; take them as system headers.
get_target_property(_zorv_tgowt_includes tg_owt::tg_owt INTERFACE_INCLUDE_DIRECTORIES)
set_target_properties(tg_owt::tg_owt PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_zorv_tgowt_includes}")
get_target_property(_zorv_tgowt_build_includes tg_owt::libwebrtcbuild INTERFACE_INCLUDE_DIRECTORIES)
set_target_properties(tg_owt::libwebrtcbuild PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_zorv_tgowt_build_includes}")
# Debian builds tg_owt without NDEBUG, so its classes carry their debug-check members; every
# file that includes its headers must see the same layout, in release builds too.
set_property(TARGET tg_owt::tg_owt APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS DCHECK_ALWAYS_ON)

zorv_add_library(zorv_bridge
  SOURCES
    src/livekit_ffi/audio_codecs.cpp
    src/livekit_ffi/config_mapping.cpp
    src/livekit_ffi/data_channel.cpp
    src/livekit_ffi/factory_seams.cpp
    src/livekit_ffi/field_trials.cpp
    src/livekit_ffi/library_clock.cpp
    src/livekit_ffi/log_sink.cpp
    src/livekit_ffi/media_stream.cpp
    src/livekit_ffi/peer_connection.cpp
    src/livekit_ffi/peer_connection_factory.cpp
    src/livekit_ffi/rtc_error.cpp
    src/livekit_ffi/rtc_runtime.cpp
    src/livekit_ffi/rtp_objects.cpp
    src/livekit_ffi/rtp_parameters.cpp
    src/livekit_ffi/sdp_observers.cpp
    src/livekit_ffi/session_description.cpp
    src/webrtc_bridge/data_channel.cpp
    src/webrtc_bridge/ffi_guard.cpp
    src/webrtc_bridge/peer_connection.cpp
    src/webrtc_bridge/peer_connection_factory.cpp
    src/webrtc_bridge/rtc_error.cpp
    src/webrtc_bridge/webrtc.cpp
  PUBLIC_LIBS tg_owt::tg_owt zorv_runtime
  INCLUDE_DIRS ${CMAKE_CURRENT_SOURCE_DIR}/src)

# Tests that open peer connections run in a network namespace of their own whose only interface is
# loopback, so that ICE can neither gather nor reach any other address of the machine.
set(ZORV_BRIDGE_NETNS ${CMAKE_CURRENT_SOURCE_DIR}/tests/loopback-netns)

if(ZORV_BUILD_TESTS)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(ZORV_TEST_AVCODEC REQUIRED IMPORTED_TARGET libavcodec libavutil)
  add_library(zorv_bridge_test_support STATIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/bridge_peer.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/h265_reading_decoders.cpp)
  target_include_directories(zorv_bridge_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/support)
  target_link_libraries(zorv_bridge_test_support PUBLIC zorv_bridge PRIVATE PkgConfig::ZORV_TEST_AVCODEC)
  zorv_target_defaults(zorv_bridge_test_support)

  # Tables and conventions: no network.
  zorv_add_gtest(zorv_bridge_unit_test LABEL bridge
    SOURCES
      ${CMAKE_CURRENT_SOURCE_DIR}/tests/unit/config_mapping_test.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/tests/unit/error_texts_test.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/tests/unit/ffi_conventions_test.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/tests/unit/field_trials_test.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/tests/unit/library_clock_test.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/tests/unit/log_forwarding_test.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/tests/unit/rtp_parameters_test.cpp
    LIBS zorv_bridge)

  # Our peer connections against each other, in a loopback-only network namespace.
  zorv_add_gtest(zorv_bridge_peer_test EXECUTOR ${ZORV_BRIDGE_NETNS} LABEL bridge
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/unit/peer_connection_test.cpp
    LIBS zorv_bridge_test_support zorv_audio_device nlohmann_json::nlohmann_json)

  # Our peer connection against headless Chromium (tests/chromium_peer), loopback only.
  if(NOT TARGET zorv_chromium_peer)
    include(${CMAKE_CURRENT_SOURCE_DIR}/../tests/chromium_peer/CMakeLists.txt)
  endif()
  zorv_add_gtest(zorv_bridge_browser_test EXECUTOR ${ZORV_BRIDGE_NETNS} LABEL bridge TIMEOUT 90
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/browser/chromium_test.cpp
    LIBS zorv_chromium_bridge_fixture)

  zorv_add_gtest(zorv_bridge_smoke_test EXECUTOR ${ZORV_BRIDGE_NETNS} LABEL bridge
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/smoke/tgowt_smoke_test.cpp
    LIBS tg_owt::tg_owt)

  # Tests build records with designated initializers and leave defaulted fields out on purpose.
  foreach(t zorv_bridge_unit_test zorv_bridge_peer_test zorv_bridge_browser_test zorv_bridge_test_support)
    target_compile_options(${t} PRIVATE -Wno-missing-field-initializers)
  endforeach()
endif()

# The bridge core over tg_owt: runtime, field trials, factory, peer connections, descriptions,
# data channels, statistics and RTP parameters (webrtc_bridge::<concern> and livekit_ffi).
find_package(tg_owt REQUIRED)

# tg_owt's headers are not warning-clean under -Wall -Wextra; take them as system headers.
get_target_property(_zorv_tgowt_includes tg_owt::tg_owt INTERFACE_INCLUDE_DIRECTORIES)
set_target_properties(tg_owt::tg_owt PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_zorv_tgowt_includes}")
get_target_property(_zorv_tgowt_build_includes tg_owt::libwebrtcbuild INTERFACE_INCLUDE_DIRECTORIES)
set_target_properties(tg_owt::libwebrtcbuild PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_zorv_tgowt_build_includes}")

# Tests that open peer connections run in a network namespace of their own whose only interface is
# loopback, so that ICE can neither gather nor reach any other address of the machine.
set(ZORV_BRIDGE_NETNS ${CMAKE_CURRENT_SOURCE_DIR}/tests/loopback-netns)

if(ZORV_BUILD_TESTS)
  zorv_add_gtest(zorv_bridge_smoke_test LABEL bridge
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/smoke/tgowt_smoke_test.cpp
    LIBS tg_owt::tg_owt)
  set_property(TARGET zorv_bridge_smoke_test PROPERTY CROSSCOMPILING_EMULATOR ${ZORV_BRIDGE_NETNS})
endif()

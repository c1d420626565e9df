# The call session: rooms, remote media, keys, codec announcements and the room-event loop, over
# the room client and the audio engine. Part of zorv_call.
target_sources(zorv_call PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/session/call_event.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/session/call_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/session/codec_announcements.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/session/codec_answers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/session/connect.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/session/decryption_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/session/guarded.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/session/held_off.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/session/keys.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/session/leave.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/session/own_camera.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/session/remote_audio.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/session/remote_media.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/session/remote_video.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/session/room_bookkeeping.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/session/room_event_loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/session/screen_watch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/session/track_keys.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/session/utf8.cpp)
target_link_libraries(zorv_call PUBLIC zorv_room PRIVATE nlohmann_json::nlohmann_json)
target_compile_options(zorv_call PRIVATE -Wno-missing-field-initializers)

zorv_add_gtest(zorv_call_session_unit_test LABEL call
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/session/codec_answers_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/session/media_parts_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/session/room_bookkeeping_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/session/session_parts_test.cpp
  LIBS zorv_call)
# The page contract, whose call event kinds the session's kinds must be.
if(TARGET zorv_call_session_unit_test)
  target_compile_definitions(zorv_call_session_unit_test PRIVATE
    ZORV_PAGE_CONTRACT="${CMAKE_SOURCE_DIR}/web/src/native/contract.json")
  target_link_libraries(zorv_call_session_unit_test PRIVATE nlohmann_json::nlohmann_json)
endif()

# The session on real rooms against the test media server, in a loopback-only network namespace.
if(ZORV_BUILD_TESTS)
  function(zorv_call_server_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    zorv_room_server_test(${name} LABEL call SOURCES ${ARG_SOURCES})
    if(TARGET ${name})
      target_link_libraries(${name} PRIVATE zorv_call ${ARG_LIBS})
      target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/room-client/tests
                                                 ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/tests/audio)
    endif()
  endfunction()

  zorv_call_server_test(zorv_call_session_e2e_test
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/tests/session/call_events_e2e_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/session/encrypted_call_e2e_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/session/group_sound_e2e_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/session/line_guard_e2e_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/session/remote_sound_e2e_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/session/remote_video_e2e_test.cpp)
endif()

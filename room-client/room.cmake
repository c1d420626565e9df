# The room (livekit::room), its procedure-call tables and the data-stream module.
target_sources(zorv_room PRIVATE
  src/data_stream/data_stream_error.cpp
  src/data_stream/deflate_raw.cpp
  src/data_stream/incoming_stream_manager.cpp
  src/data_stream/outgoing_text_stream.cpp
  src/data_stream/stream_reader.cpp
  src/data_stream/stream_uuid.cpp
  src/plugin/plugin_registry.cpp
  src/room/rpc_error.cpp
  src/room/rpc_tables.cpp
  src/room/video_layers.cpp)
target_link_libraries(zorv_room PRIVATE ZLIB::ZLIB ${CMAKE_DL_LIBS})

zorv_add_gtest(zorv_room_unit_test LABEL room
  SOURCES
    tests/data_stream/deflate_raw_test.cpp
    tests/data_stream/incoming_stream_manager_test.cpp
    tests/data_stream/outgoing_text_stream_test.cpp
    tests/plugin/plugin_registry_test.cpp
    tests/room/promise_test.cpp
    tests/room/rpc_answering_test.cpp
    tests/room/rpc_error_test.cpp
    tests/room/rpc_tables_test.cpp
    tests/room/video_layers_test.cpp
  LIBS zorv_room)
target_sources(zorv_room PRIVATE
  src/room/event_dispatcher.cpp
  src/room/participant_updates.cpp
  src/room/room.cpp
  src/room/room_task.cpp
  src/room/room_events_data.cpp
  src/room/room_events_participants.cpp
  src/room/room_events_reconnect.cpp
  src/room/room_resync.cpp
  src/room/room_events_data_tracks.cpp
  src/room/data_stream_send.cpp
  src/room/rpc_answering.cpp
  src/room/room_rpc.cpp
  src/room/room_data_send.cpp
  src/room/rpc_calls.cpp)

# Rooms on real peer connections against the test media server, in a loopback-only
# network namespace.
zorv_room_server_test(zorv_room_e2e_test LABEL room
  SOURCES
    tests/room/room_e2e_test.cpp
    tests/room/room_participants_test.cpp
    tests/room/room_reconnect_test.cpp
    tests/room/room_server_events_test.cpp
  # Rooms without a factory of their own use the process's runtime, which must gather on
  # loopback in the namespace.
  ENVIRONMENT ZORV_WEBRTC_LOOPBACK=1)
# The room's data side between Rooms on the test media server.
zorv_room_server_test(zorv_room_data_test LABEL room
  SOURCES
    tests/room/room_data_test.cpp)
# A receiver of video whose timestamps jump, from the media server run as a program of its own
# (this process keeps the program's own library clock).
zorv_room_server_test(zorv_room_timestamp_jump_test LABEL room
  SOURCES
    tests/room/timestamp_jump_test.cpp)
if(TARGET zorv_room_timestamp_jump_test)
  target_compile_definitions(zorv_room_timestamp_jump_test PRIVATE
    ZORV_MEDIA_SERVER_PROGRAM="$<TARGET_FILE:zorv_livekit_media_server_program>")
  add_dependencies(zorv_room_timestamp_jump_test zorv_livekit_media_server_program)
endif()
if(TARGET zorv_room_unit_test)
  target_compile_options(zorv_room_unit_test PRIVATE -Wno-missing-field-initializers)
endif()

# Participants, tracks, publications, publish options and end-to-end encryption of a room.
target_sources(zorv_room PRIVATE
  src/room/options/publish_options.cpp
  src/room/options/room_error.cpp
  src/room/options/video_encodings.cpp
  src/room/track/track_types.cpp
  src/room/track/track.cpp
  src/room/track/local_video_track.cpp
  src/room/publication/track_publication.cpp
  src/room/participant/participant.cpp
  src/room/participant/remote_participant.cpp
  src/room/participant/engine_requests.cpp
  src/room/participant/publish_request.cpp
  src/room/participant/publish_track.cpp
  src/room/e2ee/manager.cpp
  src/room/e2ee/data_packet_crypto.cpp
  src/room/e2ee/engine_data_cryptor.cpp
  src/room/track/track_stats.cpp
  src/room/track/video_timing.cpp)
target_link_libraries(zorv_room PUBLIC nlohmann_json::nlohmann_json)
target_sources(zorv_room PRIVATE src/rtc_engine/pending_tracks.cpp)

zorv_add_gtest(zorv_room_participants_unit_test LABEL participants
  SOURCES
    tests/participants/video_encodings_test.cpp
    tests/participants/publish_options_test.cpp
    tests/participants/track_test.cpp
    tests/participants/publication_test.cpp
    tests/participants/participant_test.cpp
    tests/participants/publish_request_test.cpp
    tests/participants/e2ee_test.cpp
    tests/participants/track_stats_test.cpp
  LIBS zorv_room)
if(TARGET zorv_room_participants_unit_test)
  target_compile_options(zorv_room_participants_unit_test PRIVATE -Wno-mismatched-new-delete)
endif()

# Publishing and subscribing through the test media server, in the loopback-only namespace.
zorv_room_server_test(zorv_room_participants_e2e_test LABEL participants
  SOURCES
    tests/participants/publish_e2e_test.cpp)


# Encrypted media end to end through the test media server.
zorv_room_server_test(zorv_room_encrypted_media_e2e_test LABEL participants
  SOURCES
    tests/participants/encrypted_media_e2e_test.cpp)

# An encrypted room: media sealed end to end through the test media server.
zorv_room_server_test(zorv_room_encrypted_e2e_test LABEL participants
  SOURCES
    tests/participants/encrypted_room_e2e_test.cpp)

# Simulcast layers chosen by the subscriber, and dynacast at the publisher.
zorv_room_server_test(zorv_room_simulcast_e2e_test LABEL participants
  SOURCES
    tests/participants/simulcast_e2e_test.cpp)

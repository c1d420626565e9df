# Data tracks: the local and remote managers, their wire form, where they meet the engine,
# and the room's side of them.
target_sources(zorv_room PRIVATE
  src/data_track/inputs.cpp
  src/data_track/local_manager.cpp
  src/data_track/packet.cpp
  src/data_track/remote_manager.cpp
  src/room/room_data_tracks.cpp)

zorv_add_gtest(zorv_data_track_unit_test LABEL room
  SOURCES
    tests/data_track/packet_test.cpp
    tests/data_track/managers_test.cpp
  LIBS zorv_room)
if(TARGET zorv_data_track_unit_test)
  target_compile_options(zorv_data_track_unit_test PRIVATE -Wno-mismatched-new-delete -Wno-missing-field-initializers)
endif()

# Two rooms on the test media server: a data track published by one, received by the other.
zorv_room_server_test(zorv_data_track_e2e_test LABEL room
  SOURCES
    tests/data_track/data_track_e2e_test.cpp)

# LiveKit protocol records and their encoding (namespace livekit_protocol).
set(ZORV_SIGNALING_PROTOCOL_SOURCES
  src/protocol/wire.cpp
  src/protocol/record_info.cpp
  src/protocol/text.cpp
  src/protocol/codec_core.cpp
  src/protocol/codec.cpp
  src/protocol/track.cpp
  src/protocol/data_track.cpp
  src/protocol/room.cpp
  src/protocol/join.cpp
  src/protocol/session.cpp
  src/protocol/updates.cpp
  src/protocol/signal_request.cpp
  src/protocol/signal_response.cpp
  src/protocol/data_stream.cpp
  src/protocol/data_packet.cpp
  src/protocol/join_request.cpp)
zorv_add_library(zorv_signaling_protocol
  SOURCES ${ZORV_SIGNALING_PROTOCOL_SOURCES}
  PUBLIC_LIBS zorv_runtime fmt::fmt
  INCLUDE_DIRS ${CMAKE_CURRENT_SOURCE_DIR}/src)

if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/protocol/protocol.cmake)
  include(${CMAKE_CURRENT_SOURCE_DIR}/tests/protocol/protocol.cmake)
endif()

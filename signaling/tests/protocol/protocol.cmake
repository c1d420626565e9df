# Tests of the protocol records: wire rules, byte examples, text forms, and a cross-check
# against libprotobuf (test-only) built from livekit_check.proto.
zorv_add_gtest(zorv_signaling_protocol_test
  LABEL signaling
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/wire_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/records_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/text_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fuzz_corpus_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../../fuzz/protocol_fuzz.cpp
  LIBS zorv_signaling_protocol)
if(TARGET zorv_signaling_protocol_test)
  get_filename_component(zorv_fuzz_dir ${CMAKE_CURRENT_LIST_DIR}/../../fuzz ABSOLUTE)
  target_compile_definitions(zorv_signaling_protocol_test PRIVATE ZORV_FUZZ_DIR="${zorv_fuzz_dir}")
endif()

if(ZORV_BUILD_TESTS OR ZORV_BUILD_BENCH)
  find_package(Protobuf)
endif()
if(Protobuf_FOUND AND (ZORV_BUILD_TESTS OR ZORV_BUILD_BENCH) AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/crosscheck_test.cpp)
  # The libprotobuf twin of our records, shared by the cross-check test and the benchmark.
  add_library(zorv_signaling_protocol_check STATIC ${CMAKE_CURRENT_LIST_DIR}/livekit_check.proto)
  protobuf_generate(TARGET zorv_signaling_protocol_check LANGUAGE cpp
    IMPORT_DIRS ${CMAKE_CURRENT_LIST_DIR}
    PROTOC_OUT_DIR ${CMAKE_CURRENT_BINARY_DIR}/protocol_check)
  target_include_directories(zorv_signaling_protocol_check PUBLIC ${CMAKE_CURRENT_BINARY_DIR}/protocol_check)
  target_link_libraries(zorv_signaling_protocol_check PUBLIC protobuf::libprotobuf)

  zorv_add_gtest(zorv_signaling_protocol_crosscheck_test
    LABEL signaling
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/crosscheck_test.cpp
    LIBS zorv_signaling_protocol zorv_signaling_protocol_check)
endif()

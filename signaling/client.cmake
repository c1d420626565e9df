# The signal client: connect address, lifecycle, stream, sending, keep-alive, regions.
zorv_add_library(zorv_signaling
  SOURCES
    src/client/client_task.cpp
    src/client/connect_address.cpp
    src/client/gzip_base64.cpp
    src/client/http_status.cpp
    src/client/join.cpp
    src/client/join_request.cpp
    src/client/lifecycle.cpp
    src/client/region/region_cache.cpp
    src/client/region/region_url_provider.cpp
    src/client/region/regions_answer.cpp
    src/client/resume.cpp
    src/client/signal_client.cpp
    src/client/signal_error.cpp
    src/client/signal_stream.cpp
    src/client/transport/network_transport.cpp
    src/client/transport/proxy.cpp
    src/client/transport/transport_error.cpp
    src/client/url_explain.cpp
  PUBLIC_LIBS zorv_runtime zorv_sysinfo Boost::headers OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB nlohmann_json::nlohmann_json
  PRIVATE_LIBS boost_url
  INCLUDE_DIRS ${CMAKE_CURRENT_SOURCE_DIR}/src)
# GCC 12 reports Asio's coroutine frame allocator as a mismatched new/delete pair.
target_compile_options(zorv_signaling PRIVATE -Wno-mismatched-new-delete)
if(TARGET zorv_signaling_protocol)
  target_link_libraries(zorv_signaling PUBLIC zorv_signaling_protocol)
endif()

zorv_add_gtest(zorv_signaling_client_tests LABEL signaling
  SOURCES
    tests/client/connect_address_test.cpp
    tests/client/connect_e2e_test.cpp
    tests/client/deadline_e2e_test.cpp
    tests/client/lifecycle_test.cpp
    tests/client/region_e2e_test.cpp
    tests/client/region_test.cpp
    tests/client/session_e2e_test.cpp
    tests/client/signal_error_test.cpp
    tests/client/stream_close_e2e_test.cpp
    tests/client/url_and_proxy_test.cpp
  LIBS zorv_signaling zorv_livekit_test_server)
if(TARGET zorv_signaling_client_tests)
  target_compile_options(zorv_signaling_client_tests PRIVATE -Wno-mismatched-new-delete)
endif()

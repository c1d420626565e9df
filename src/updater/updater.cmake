# The updater: release manifest, HTTPS download, minisign check, install folder swap
# (namespace zorv_lib::updater).
find_package(LibArchive REQUIRED)
target_sources(zorv_lib PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/https_get.cpp
  ${CMAKE_CURRENT_LIST_DIR}/install_folder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/package_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/release_manifest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unpack_archive.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updater.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updater_plugin.cpp)
target_link_libraries(zorv_lib PRIVATE LibArchive::LibArchive)

# The processor the program is built for, in the updater's words: the program asks for this
# platform's package, and scripts/package names and lists the package by the same word, read
# from update-platform in the build folder.
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" _zorv_processor)
if(_zorv_processor MATCHES "^(x86_64|amd64|x64)$" AND CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(ZORV_UPDATE_ARCH i686)
elseif(_zorv_processor MATCHES "^(x86_64|amd64|x64)$")
  set(ZORV_UPDATE_ARCH x86_64)
elseif(_zorv_processor MATCHES "^(aarch64|arm64)$")
  set(ZORV_UPDATE_ARCH aarch64)
elseif(_zorv_processor MATCHES "^arm")
  set(ZORV_UPDATE_ARCH armv7)
elseif(_zorv_processor MATCHES "^(i[3-6]86|x86)$")
  set(ZORV_UPDATE_ARCH i686)
else()
  set(ZORV_UPDATE_ARCH "${_zorv_processor}")
endif()
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/release_manifest.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS ZORV_UPDATE_ARCH="${ZORV_UPDATE_ARCH}")
file(WRITE ${CMAKE_BINARY_DIR}/update-platform "linux-${ZORV_UPDATE_ARCH}\n")

# The updater's parts against archives, folders and a loopback HTTPS server made at test time.
zorv_add_gtest(zorv_updater_tests LABEL shell TIMEOUT 60
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/package_file_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/release_manifest_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/unpack_archive_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/updater_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/update_fixture.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/stub_homeserver.cpp
  LIBS zorv_lib zorv_livekit_test_server Boost::headers OpenSSL::SSL LibArchive::LibArchive)
if(TARGET zorv_updater_tests)
  target_include_directories(zorv_updater_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests ${CMAKE_CURRENT_LIST_DIR}/tests)
  target_compile_options(zorv_updater_tests PRIVATE -Wno-mismatched-new-delete)
endif()

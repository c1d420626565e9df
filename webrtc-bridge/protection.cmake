# Media protection: end-to-end encryption of frames and data packets with per-participant key
# rings, and the packet trailer carrying per-frame metadata. Plugs into tg_owt's frame transformers.
if(NOT TARGET tg_owt::tg_owt)
  find_package(tg_owt REQUIRED)
  get_target_property(_zorv_tgowt_includes tg_owt::tg_owt INTERFACE_INCLUDE_DIRECTORIES)
  set_target_properties(tg_owt::tg_owt PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_zorv_tgowt_includes}")
endif()

find_package(PkgConfig REQUIRED)
pkg_check_modules(ZORV_GCRYPT REQUIRED IMPORTED_TARGET libgcrypt)
set(_zorv_protection_dir ${CMAKE_CURRENT_SOURCE_DIR}/src/protection)
zorv_add_library(zorv_bridge_protection
  SOURCES
    ${_zorv_protection_dir}/chained_frame_transformer.cpp
    ${_zorv_protection_dir}/crypto.cpp
    ${_zorv_protection_dir}/data_packet_cryptor.cpp
    ${_zorv_protection_dir}/engine_observers.cpp
    ${_zorv_protection_dir}/frame_cryptor.cpp
    ${_zorv_protection_dir}/frame_cryptor_transformer.cpp
    ${_zorv_protection_dir}/frame_details.cpp
    ${_zorv_protection_dir}/frame_format.cpp
    ${_zorv_protection_dir}/frame_sealing.cpp
    ${_zorv_protection_dir}/key_provider.cpp
    ${_zorv_protection_dir}/packet_trailer_format.cpp
    ${_zorv_protection_dir}/packet_trailer_handler.cpp
    ${_zorv_protection_dir}/packet_trailer_transformer.cpp
    ${_zorv_protection_dir}/ratchet.cpp
    ${_zorv_protection_dir}/sent_frame_capture_times.cpp
    ${_zorv_protection_dir}/serial_worker.cpp
  PUBLIC_LIBS tg_owt::tg_owt OpenSSL::Crypto zorv_runtime
  PRIVATE_LIBS PkgConfig::ZORV_GCRYPT
  INCLUDE_DIRS ${CMAKE_CURRENT_SOURCE_DIR}/src)

if(ZORV_BUILD_TESTS AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/protection/CMakeLists.txt)
  add_subdirectory(tests/protection)
endif()

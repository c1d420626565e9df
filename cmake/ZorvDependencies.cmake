# Dependencies shared by several modules. A module that alone needs a library finds it itself.
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
if(ZORV_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(ZORV_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# WebRTC (tg_owt), found here so that every module shares one target. Its H.264 decoder calls
# libavcodec, which its package links (with the rest of FFmpeg) into every program that uses it:
# the library and the codecs' own libraries would then be loaded at every start. zorv_libav
# (platform/libav) defines the functions it calls and loads the library at the first of them.
find_package(tg_owt REQUIRED)
get_target_property(_zorv_tgowt_links tg_owt::tg_owt INTERFACE_LINK_LIBRARIES)
list(FILTER _zorv_tgowt_links EXCLUDE REGEX "/lib(avcodec|avformat|avutil|swscale|swresample)\\.so$")
list(APPEND _zorv_tgowt_links zorv_libav)
set_target_properties(tg_owt::tg_owt PROPERTIES INTERFACE_LINK_LIBRARIES "${_zorv_tgowt_links}")

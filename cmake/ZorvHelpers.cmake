set(ZORV_HELPERS_DIR ${CMAKE_CURRENT_LIST_DIR})

# Warnings and sanitizers for our own targets only.
function(zorv_target_defaults target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(ZORV_SANITIZE)
    list(JOIN ZORV_SANITIZE "," san)
    target_compile_options(${target} PRIVATE -fsanitize=${san} -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=${san})
    if(type STREQUAL "EXECUTABLE" AND "address" IN_LIST ZORV_SANITIZE)
      target_sources(${target} PRIVATE ${ZORV_HELPERS_DIR}/sanitizers/lsan_system_libraries.cpp
                                       ${ZORV_HELPERS_DIR}/sanitizers/keep_libraries_loaded.cpp)
      # The undefined-behaviour checks leave a pointer-filled record per check site in the data;
      # a position-independent program carries a dynamic relocation for each of those pointers
      # (a third of a test program). A fixed-address program needs none and is checked alike.
      target_link_options(${target} PRIVATE -no-pie)
    endif()
    if(type STREQUAL "EXECUTABLE" AND "undefined" IN_LIST ZORV_SANITIZE)
      target_sources(${target} PRIVATE ${ZORV_HELPERS_DIR}/sanitizers/ubsan_options.cpp)
    endif()
  endif()
endfunction()

# zorv_add_library(name SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A module library with its folder as the public include root.
function(zorv_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS;INCLUDE_DIRS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  if(ARG_INCLUDE_DIRS)
    target_include_directories(${name} PUBLIC ${ARG_INCLUDE_DIRS})
  else()
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  zorv_target_defaults(${name})
endfunction()

# zorv_add_gtest(name LABEL label SOURCES ... [LIBS ...] [ENVIRONMENT ...] [TIMEOUT s] [RUN_SERIAL])
# One GoogleTest program; every case becomes a ctest test with the module's label. RUN_SERIAL
# keeps other tests from running beside its cases (for cases that measure the machine's pace).
function(zorv_add_gtest name)
  if(NOT ZORV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "RUN_SERIAL;GTEST_MAIN" "LABEL;TIMEOUT;EXECUTOR" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  if(NOT ARG_LABEL)
    message(FATAL_ERROR "zorv_add_gtest(${name}): a LABEL is required")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  # Our main sets up logging from ZORV_LOG; GTEST_MAIN keeps GoogleTest's own (the logging tests).
  if(ARG_GTEST_MAIN)
    set(main GTest::gtest_main)
  else()
    set(main zorv_test_main)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock ${main} zorv_test_support)
  zorv_target_defaults(${name})
  # The executor (e.g. the loopback namespace wrapper) runs both the listing and every case;
  # discovery reads it when it is set up, so it must be in place before.
  if(ARG_EXECUTOR)
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${ARG_EXECUTOR})
  endif()
  # A folder's sanitizer options (ZORV_TEST_ASAN_OPTIONS) ride in a property of their own:
  # discovery hands the properties on word by word, so ENVIRONMENT keeps one entry per property.
  # An empty value would be dropped there too, so only what is set is passed.
  set(environment "")
  if(ARG_ENVIRONMENT)
    set(environment ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  if(ZORV_TEST_ASAN_OPTIONS AND "address" IN_LIST ZORV_SANITIZE)
    list(APPEND environment ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=set:${ZORV_TEST_ASAN_OPTIONS}")
  endif()
  if(ARG_RUN_SERIAL)
    list(APPEND environment RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT} ${environment})
endfunction()

# zorv_add_bench(name SOURCES ... [LIBS ...]): a Google Benchmark program under bench/.
function(zorv_add_bench name)
  if(NOT ZORV_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main zorv_test_support)
  zorv_target_defaults(${name})
endfunction()

# Adds every direct subfolder of the current folder that has a CMakeLists.txt.
function(zorv_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# ASan options for tests whose processes host Qt WebEngine (ZORV_TEST_ASAN_OPTIONS of their
# folder). Chromium's own code frees some objects through a base of another size, which ASan
# reports as a sized-delete mismatch and cannot suppress by stack.
set(ZORV_WEBENGINE_ASAN_OPTIONS "new_delete_type_mismatch=0")

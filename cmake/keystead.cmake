# Build helpers shared by every folder.

set(KEYSTEAD_TESTDATA_DIR "${PROJECT_SOURCE_DIR}/../shared/testdata" CACHE PATH
    "Public test vectors, read by path at test time")

function(keystead_add_all_subdirectories root)
  file(GLOB_RECURSE lists RELATIVE ${PROJECT_SOURCE_DIR}
       CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${root}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(list_file IN LISTS lists)
    get_filename_component(dir ${list_file} DIRECTORY)
    add_subdirectory(${PROJECT_SOURCE_DIR}/${dir} ${PROJECT_BINARY_DIR}/${dir})
  endforeach()
endfunction()

# A library's or a test's sources include the same SDK and Asio templates: compiled together in
# unity units (up to eight sources each) they are parsed and instantiated once, which roughly
# halves a typical suite's compile time. Turn it off to compile every source on its own.
option(KEYSTEAD_UNITY "Compile libraries and tests as unity units" ON)

# keystead_unity(<target> [source ...]): unity units for <target> when KEYSTEAD_UNITY is on; the
# sources named (helpers of the same name as another source's) stay out of them.
function(keystead_unity target)
  if(KEYSTEAD_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
    if(ARGN)
      set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endif()
endfunction()

# keystead_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [ALONE source ...])
# Builds the static library keystead_<name>; includes are rooted at src/. Outside the crypto
# libraries (whose constant-time code is reviewed file by file) the sources compile as unity
# units when KEYSTEAD_UNITY is on; sources named under ALONE stay out of them.
function(keystead_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS;ALONE" ${ARGN})
  add_library(keystead_${name} STATIC ${ARG_SOURCES})
  if(NOT name MATCHES "^crypto_")
    keystead_unity(keystead_${name} ${ARG_ALONE})
  endif()
  target_include_directories(keystead_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(keystead_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(name MATCHES "^crypto_")
    # The warning is silenced for the Asio coroutine frames it misreports (top-level
    # CMakeLists.txt); the crypto libraries have none, and keep it.
    target_compile_options(keystead_${name} PRIVATE -Wmismatched-new-delete)
  endif()
  if(KEYSTEAD_SANITIZE STREQUAL "address" AND name MATCHES "^crypto_")
    target_compile_options(keystead_${name} PRIVATE -O1 -fsanitize=alignment,null)
  endif()
  if(CMAKE_BUILD_TYPE STREQUAL "Debug" AND name MATCHES "^crypto_")
    # The P-256 kernels' inline assembly needs the registers an unoptimised build keeps for itself.
    target_compile_options(keystead_${name} PRIVATE -O1)
  endif()
endfunction()

# How the whole program compiles Asio and Beast: once, in keystead_asio (src/asio).
set(KEYSTEAD_ASIO_DEFINITIONS
    BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
    BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE)

# The definitions every test target is compiled with, Asio's among them: the shared test
# precompiled header holds Asio's core and is built with the same set, so that every test can
# reuse it.
set(KEYSTEAD_TEST_DEFINITIONS
    KEYSTEAD_TESTDATA_DIR="${KEYSTEAD_TESTDATA_DIR}"
    KEYSTEAD_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KEYSTEAD_BINARY_DIR="${PROJECT_BINARY_DIR}"
    ${KEYSTEAD_ASIO_DEFINITIONS})

# Sources per unity unit of a test executable (scripts/build-cost measures the choice).
set(KEYSTEAD_TEST_UNITY_BATCH 8 CACHE STRING "Sources per unity unit of a test executable")

option(KEYSTEAD_TEST_PCH "Compile the tests with one shared precompiled header" ON)

# Test code is compiled at -O1 in every build: it is three quarters of the build's compile time,
# -O1 compiles it about a quarter faster than -O2, and what the tests measure, the libraries,
# keeps the build type's optimisation.
set(KEYSTEAD_TEST_COMPILE_OPTIONS -O1)
if(KEYSTEAD_SANITIZE STREQUAL "address")
  # The instrumented build compiles everything outside the crypto libraries at -Og (see the
  # top-level CMakeLists.txt).
  set(KEYSTEAD_TEST_COMPILE_OPTIONS -Og)
endif()

# keystead_test_pch_target(): the target that compiles tests/support/test_pch.h once.
function(keystead_test_pch_target)
  add_library(keystead_test_pch STATIC ${PROJECT_SOURCE_DIR}/tests/support/test_pch.cpp)
  target_include_directories(keystead_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/src
                                                       ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(keystead_test_pch PRIVATE GTest::gmock GTest::gtest)
  target_compile_definitions(keystead_test_pch PRIVATE ${KEYSTEAD_TEST_DEFINITIONS})
  target_compile_options(keystead_test_pch PRIVATE ${KEYSTEAD_TEST_COMPILE_OPTIONS})
  if(KEYSTEAD_TEST_PCH)
    target_precompile_headers(keystead_test_pch PRIVATE
                              ${PROJECT_SOURCE_DIR}/tests/support/test_pch.h)
  endif()
endfunction()

# keystead_test_target_setup(<target>): include paths, definitions and the shared precompiled
# header of a test executable or test-only library.
function(keystead_test_target_setup target)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${target} PRIVATE ${KEYSTEAD_TEST_DEFINITIONS})
  target_compile_options(${target} PRIVATE ${KEYSTEAD_TEST_COMPILE_OPTIONS})
  # keystead_asio: the precompiled header's Asio part names Asio's error categories.
  target_link_libraries(${target} PRIVATE GTest::gmock GTest::gtest keystead_asio)
  if(KEYSTEAD_TEST_PCH)
    target_precompile_headers(${target} REUSE_FROM keystead_test_pch)
  endif()
endfunction()

# keystead_test(<name> SOURCES ... [DEPS ...] [ENV k=v ...] [ALONE source ...] [COST seconds])
# One GoogleTest executable registered with CTest as one test; every test links the shared test
# helpers (tests/support). Sources named under ALONE (helpers of the same name as another
# source's) stay out of the unity units.
#
# COST: about how long the test runs under AddressSanitizer (the slower suite), given for the
# longest tests only. CTest starts tests in descending order of cost when it has no timings of
# its own (a clean checkout, as in CI), so the longest ones start first and the parallel slots
# finish together instead of one of them ending the run alone on a long test.
function(keystead_test name)
  cmake_parse_arguments(ARG "" "COST" "SOURCES;DEPS;ENV;ALONE" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  keystead_test_target_setup(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} keystead_test_support GTest::gmock
                        GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  keystead_unity(${name} ${ARG_ALONE})
  set_target_properties(${name} PROPERTIES UNITY_BUILD_BATCH_SIZE ${KEYSTEAD_TEST_UNITY_BATCH})
  if(ARG_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENV}")
  endif()
  if(ARG_COST)
    set_tests_properties(${name} PROPERTIES COST ${ARG_COST})
  endif()
endfunction()

# keystead_bench(<name> SOURCES ... [DEPS ...]) builds bin/bench_<name>; never part of the tests.
function(keystead_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${ARG_SOURCES})
  target_include_directories(bench_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/bench)
  target_link_libraries(bench_${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

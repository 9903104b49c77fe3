# The fuzz targets: one per parser, each a fuzz/<name>_fuzz.cpp defining LLVMFuzzerTestOneInput,
# with its seed corpus in fuzz/corpus/<name>/.
#
# keystead_fuzz_targets(REPLAY) builds each target with the regular compiler and a small driver
# (fuzz/replay_main.cpp) and registers a CTest entry that runs the target's whole corpus.
# keystead_fuzz_targets(LIBFUZZER) builds each target as a libFuzzer program bin/fuzz_<name>
# (clang, used by scripts/fuzz).

# name | libraries (comma-separated) | extra sources (comma-separated) | the libraries that hold
# the extra sources. The libFuzzer programs compile the extra sources themselves, so that the
# fuzz build need not build (with clang, instrumented) the rest of the libraries that hold them;
# the replay programs, built with the test suite where those libraries are built anyway, link
# them instead.
set(KEYSTEAD_FUZZ_TARGETS
    "toml|keystead_common_toml|"
    "config|keystead_common_config,keystead_common_fs,nlohmann_json::nlohmann_json|"
    "json|keystead_sdk_forgel_json|"
    "xml|keystead_sdk_forgel_xml|"
    "datetime_number|keystead_sdk_forgel_types|"
    "der|keystead_crypto_bytestring,keystead_crypto_core|"
    "bn|keystead_crypto_bn,keystead_crypto_bytestring,keystead_crypto_core|"
    # The command line parser alone, without the executable's run-time parts.
    "cli|keystead_common_base,fmt::fmt|${PROJECT_SOURCE_DIR}/src/agent/cli.cpp|keystead_agent"
    # The telemetry CBOR code, the profile-file reader and the agent's request gate alone,
    # without their libraries' signing, service clients and listener.
    "cbor_error|keystead_common_base,keystead_sdk_forgel_json,keystead_sdk_forgel_types,fmt::fmt|${PROJECT_SOURCE_DIR}/src/common/telemetry/cbor.cpp,${PROJECT_SOURCE_DIR}/src/common/telemetry/payload.cpp|keystead_common_telemetry"
    "profile|keystead_sdk_forgel_types,keystead_base|${PROJECT_SOURCE_DIR}/src/sdk/profile-files/profile_parser.cpp|keystead_sdk_profile_files"
    "request_gate|keystead_common_config,keystead_base|${PROJECT_SOURCE_DIR}/src/vaultra_provider/parse.cpp|keystead_vaultra_provider")

function(keystead_fuzz_targets mode)
  foreach(entry IN LISTS KEYSTEAD_FUZZ_TARGETS)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 libs)
    list(GET parts 2 extra)
    list(LENGTH parts fields)
    set(holders "")
    if(fields GREATER 3)
      list(GET parts 3 holders)
    endif()
    string(REPLACE "," ";" libs "${libs}")
    string(REPLACE "," ";" extra "${extra}")
    if(mode STREQUAL "REPLAY" AND holders)
      set(extra "")
      list(APPEND libs ${holders})
    endif()
    set(sources ${PROJECT_SOURCE_DIR}/fuzz/${name}_fuzz.cpp ${extra})
    if(mode STREQUAL "REPLAY")
      if(NOT TARGET keystead_fuzz_replay_main)
        # One driver object for every replay program.
        add_library(keystead_fuzz_replay_main OBJECT ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
        target_include_directories(keystead_fuzz_replay_main PRIVATE ${PROJECT_SOURCE_DIR}/fuzz)
      endif()
      set(target fuzz_replay_${name})
      add_executable(${target} ${sources})
      target_link_libraries(${target} PRIVATE keystead_fuzz_replay_main)
      add_test(NAME ${target} COMMAND ${target} ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
    else()
      set(target fuzz_${name})
      add_executable(${target} ${sources})
      target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    endif()
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/fuzz)
    target_link_libraries(${target} PRIVATE ${libs})
  endforeach()
endfunction()

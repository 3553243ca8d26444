# kestrane_layer(<name> DEPS <targets...> [TEST_DEPS <targets...>])
# One static library per folder under src/ (every .cpp below it), and one test
# executable per library from tests/<name>/ (every .cpp below it), registered
# with CTest in as many shards as the table below gives (kestrane_add_gtests).
# GCC 12's optimiser reports -Wrestrict and -Wmaybe-uninitialized inside
# libstdc++ inlines that are not faults of ours (std::string and std::optional);
# they are silenced in optimised builds only (Debug keeps them as errors).
# The fuzz tree is built by clang, whose warnings differ from GCC's: there
# they are shown, not fatal (the GCC builds keep them as errors).
set(KESTRANE_WARNINGS -Wall -Wextra -Werror
    $<$<NOT:$<CONFIG:Debug>>:-Wno-restrict> $<$<NOT:$<CONFIG:Debug>>:-Wno-maybe-uninitialized>
    $<$<BOOL:${KESTRANE_FUZZ}>:-Wno-error>)

# The headers nearly every translation unit of ours parses: the JSON DOM and
# the standard containers, and in tests GoogleTest and GoogleMock. Each target
# compiles them once (kestrane_precompile).
set(KESTRANE_PCH_HEADERS <nlohmann/json.hpp> <string> <string_view> <vector> <map> <set> <optional>
    <memory> <functional> <chrono> <variant> <algorithm> <stdexcept>)
set(KESTRANE_TEST_PCH_HEADERS ${KESTRANE_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# kestrane_precompile(<target> [TEST])
function(kestrane_precompile target)
  if(NOT KESTRANE_PCH)
    return()
  endif()
  if("TEST" IN_LIST ARGN)
    target_precompile_headers(${target} PRIVATE ${KESTRANE_TEST_PCH_HEADERS})
  else()
    target_precompile_headers(${target} PRIVATE ${KESTRANE_PCH_HEADERS})
  endif()
endfunction()

# kestrane_add_gtests(<target> [SHARDS <n>] [TIMEOUT <seconds>] [ENVIRONMENT <VAR=value...>])
# Registers a GoogleTest executable with CTest as <n> entries named
# "<target>.<i>of<n>": each runs one shard of the executable's tests
# (GTEST_TOTAL_SHARDS / GTEST_SHARD_INDEX) in one process, so the whole
# executable costs <n> starts instead of one per test, and `ctest -j` still
# spreads the shards. A failing entry's output names each failing test.
function(kestrane_add_gtests target)
  cmake_parse_arguments(ARG "" "SHARDS;TIMEOUT" "ENVIRONMENT" ${ARGN})
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 1)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 900)
  endif()
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(index RANGE ${last})
    math(EXPR number "${index} + 1")
    set(name ${target}.${number}of${ARG_SHARDS})
    add_test(NAME ${name} COMMAND ${target})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT
        "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${index};KESTRANE_TEST_BINARY_DIR=${PROJECT_BINARY_DIR}")
    if(ARG_ENVIRONMENT)
      set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT ${ARG_ENVIRONMENT})
    endif()
  endforeach()
endfunction()

# Shards per test program, for the programs that run longest (about a minute
# of one core each under the sanitizers): enough that `ctest -j` on a larger
# machine is not left waiting on one of them, few enough that starts stay cheap.
# The others run as one entry.
set(KESTRANE_TEST_SHARDS_governance 3)
set(KESTRANE_TEST_SHARDS_mcp 3)
set(KESTRANE_TEST_SHARDS_desktop 2)
set(KESTRANE_TEST_SHARDS_commander 2)
set(KESTRANE_TEST_SHARDS_remote 2)
set(KESTRANE_TEST_SHARDS_app 2)

function(kestrane_layer name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  if(NOT sources)
    # A layer with headers only so far: an interface library, so the tree
    # still configures while its sources are being written.
    add_library(kestrane_${name} INTERFACE)
    target_include_directories(kestrane_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(kestrane_${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(kestrane_${name} STATIC ${sources})
  target_include_directories(kestrane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(kestrane_${name} PUBLIC ${ARG_DEPS})
  target_compile_options(kestrane_${name} PRIVATE ${KESTRANE_WARNINGS})
  kestrane_precompile(kestrane_${name})

  if(KESTRANE_TESTS)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${name}/*.cpp)
    if(tests)
      add_executable(${name}_tests ${tests})
      target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
      target_link_libraries(${name}_tests PRIVATE kestrane_${name} ${ARG_TEST_DEPS}
                            GTest::gtest GTest::gmock GTest::gtest_main)
      target_compile_options(${name}_tests PRIVATE ${KESTRANE_WARNINGS})
      kestrane_precompile(${name}_tests TEST)
      kestrane_add_gtests(${name}_tests SHARDS ${KESTRANE_TEST_SHARDS_${name}})
    endif()
  endif()
endfunction()

# kestrane_layer(<name> DEPS <targets...>)
# One static library per folder under src/ (every .cpp below it), and one test
# executable per library from tests/<name>/ (every .cpp below it).
# GCC 12's optimiser reports -Wrestrict and -Wmaybe-uninitialized inside
# libstdc++ inlines that are not faults of ours (std::string and std::optional);
# they are silenced in optimised builds only (Debug keeps them as errors).
# The fuzz tree is built by clang, whose warnings differ from GCC's: there
# they are shown, not fatal (the GCC builds keep them as errors).
set(KESTRANE_WARNINGS -Wall -Wextra -Werror
    $<$<NOT:$<CONFIG:Debug>>:-Wno-restrict> $<$<NOT:$<CONFIG:Debug>>:-Wno-maybe-uninitialized>
    $<$<BOOL:${KESTRANE_FUZZ}>:-Wno-error>)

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

  if(KESTRANE_TESTS)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${name}/*.cpp)
    if(tests)
      add_executable(${name}_tests ${tests})
      target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
      target_link_libraries(${name}_tests PRIVATE kestrane_${name} ${ARG_TEST_DEPS}
                            GTest::gtest GTest::gmock GTest::gtest_main)
      target_compile_options(${name}_tests PRIVATE ${KESTRANE_WARNINGS})
      gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60
                           PROPERTIES ENVIRONMENT "KESTRANE_TEST_BINARY_DIR=${PROJECT_BINARY_DIR}")
    endif()
  endif()
endfunction()

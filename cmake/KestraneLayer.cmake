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

# Unity builds: each program's sources compiled in batches of eight, so the
# headers they share are parsed, and the templates they share instantiated and
# compiled, once per batch instead of once per file. That halves the test
# tree's compile time; `make test` turns it on (scripts/test), while release
# builds compile file by file. A file that defines a helper under a name that another
# file of its target defines too (in an anonymous namespace) cannot share a
# batch with it: those files are compiled alone. A new such pair shows in the
# unity build as a redefinition or an ambiguous call: add one of its files here.
option(KESTRANE_UNITY "Compile each target's sources in unity batches" OFF)
set(KESTRANE_UNITY_ALONE
    src/app/HandoverCommand.cpp
    src/app/LocalAppBrokerBridge.cpp
    src/app/LocalAppBrokerDaemon.cpp
    src/app/ProgramEntry.cpp
    src/app/RemoteTrustCommands.cpp
    src/app/ServeCommand.cpp
    src/app/StdioServer.cpp
    src/commander/fs/PathJail.cpp
    src/commander/tools/CommanderMCPToolPack.cpp
    src/core/DriverResultsJson.cpp
    src/core/ElementLocatorJson.cpp
    src/core/ElementQueryJson.cpp
    src/core/JsonDecoding.cpp
    src/core/ReferenceStoreError.cpp
    src/core/ServiceError.cpp
    src/core/ServiceErrorJson.cpp
    src/governance/BrokerContext.cpp
    src/governance/WorkspaceMemorySecretGuard.cpp
    # After the X11 back end in its batch, core headers would meet Xlib macros.
    src/platform/Platform.cpp
    src/platform/linux/LinuxCommanderDriver.cpp
    src/platform/linux/X11ClipboardBackend.cpp
    src/platform/linux/X11Display.cpp
    src/platform/linux/X11HumanInput.cpp
    src/remote/auth/DeviceIdentityStore.cpp
    src/remote/auth/ScopedTokenAuthority.cpp
    src/remote/transport/NWRemoteTransportDriver.cpp
    tests/cli/CLIRunnerParsingTest.cpp
    tests/cli/CLIRunnerTest.cpp
    tests/cli/InteractionSettingsTest.cpp
    tests/cli/RemoteCommandHelpersTest.cpp
    tests/commander/CommanderMCPToolPackTest.cpp
    tests/commander/FSReadAndSearchServiceTest.cpp
    tests/commander/ProcessSandboxTest.cpp
    tests/commander/ProcessSupervisorTest.cpp
    tests/core/DriverErrorTest.cpp
    tests/core/ElementLocatorTest.cpp
    tests/core/ElementQueryTest.cpp
    tests/core/RemoteContractsTest.cpp
    tests/desktop/ReferenceStoreTest.cpp
    tests/desktop/SessionLockManagerTest.cpp
    tests/desktop/SnapshotAnalysisTest.cpp
    tests/governance/WorkspaceMemoryStoreTest.cpp
    tests/platform/AXElementReaderTest.cpp
    tests/platform/LegacyBridgesTest.cpp
    tests/platform/NativeAccessibilityDriverTest.cpp
    tests/remote/NetworkTunnelClientTest.cpp
    tests/remote/NonceReplayCacheTest.cpp
    tests/remote/SignedApprovalVerifierTest.cpp)

# kestrane_unity(<target>): a unity build of <target> when KESTRANE_UNITY is on.
# Call it in the folder that adds the target's sources.
function(kestrane_unity target)
  if(NOT KESTRANE_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  get_target_property(sources ${target} SOURCES)
  foreach(source ${sources})
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
    if(relative IN_LIST KESTRANE_UNITY_ALONE)
      set_property(SOURCE ${source} PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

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
  kestrane_unity(kestrane_${name})

  if(KESTRANE_TESTS)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${name}/*.cpp)
    if(tests)
      add_executable(${name}_tests ${tests})
      target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
      target_link_libraries(${name}_tests PRIVATE kestrane_${name} ${ARG_TEST_DEPS}
                            GTest::gtest GTest::gmock GTest::gtest_main)
      target_compile_options(${name}_tests PRIVATE ${KESTRANE_WARNINGS})
      kestrane_unity(${name}_tests)
      kestrane_add_gtests(${name}_tests SHARDS ${KESTRANE_TEST_SHARDS_${name}})
    endif()
  endif()
endfunction()

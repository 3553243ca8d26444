# Shared libraries loaded on first use (see src/support/LazyLibrary.h).
#
# kestrane_lazy_link(<target> USAGE <targets...> LIBRARIES <names...>)
#   Makes the interface library <target>: the compile usage (include
#   directories, definitions, options) of the USAGE targets, and the libraries
#   lib<name>.so. On x86-64 Linux those are not linked: <target> links stubs
#   generated from each library's exported functions (cmake/lazy_stubs.py), so
#   the library is loaded when the program first calls it. Elsewhere <target>
#   links the USAGE targets as usual.
#
# kestrane_lazy_stubs(<stub target> LIBRARY <file or target> [SONAME <name>])
#   The stubs of one library as a static library (x86-64 Linux only);
#   SONAME overrides the name loaded at run time.

if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$"
   AND CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(KESTRANE_LAZY_STUBS ON)
else()
  set(KESTRANE_LAZY_STUBS OFF)
endif()

if(KESTRANE_LAZY_STUBS)
  enable_language(ASM)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  # The loader the stubs call; the support layer's sources leave it out.
  add_library(kestrane_lazy_loader STATIC ${PROJECT_SOURCE_DIR}/src/support/LazyLibrary.cpp)
  target_include_directories(kestrane_lazy_loader PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(kestrane_lazy_loader PUBLIC ${CMAKE_DL_LIBS} Threads::Threads)
  target_compile_options(kestrane_lazy_loader PRIVATE ${KESTRANE_WARNINGS})
  # Stubs nothing calls are dropped from the executables.
  add_link_options(LINKER:--gc-sections)
endif()

function(kestrane_lazy_stubs target)
  cmake_parse_arguments(ARG "" "LIBRARY;SONAME" "" ${ARGN})
  set(out ${PROJECT_BINARY_DIR}/lazy/${target})
  set(library ${ARG_LIBRARY})
  if(TARGET ${ARG_LIBRARY})
    set(library $<TARGET_FILE:${ARG_LIBRARY}>)
  endif()
  set(soname_args)
  if(ARG_SONAME)
    set(soname_args --soname ${ARG_SONAME})
  endif()
  add_custom_command(
    OUTPUT ${out}.S ${out}.cpp
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/lazy
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/lazy_stubs.py
            --library ${library} --id ${target} --asm ${out}.S --cpp ${out}.cpp
            --nm ${CMAKE_NM} --readelf ${CMAKE_READELF} ${soname_args}
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/lazy_stubs.py ${ARG_LIBRARY}
    COMMENT "Generating the load-on-first-use stubs of ${ARG_LIBRARY}"
    VERBATIM)
  add_library(${target} STATIC ${out}.S ${out}.cpp)
  target_link_libraries(${target} PUBLIC kestrane_lazy_loader)
endfunction()

function(kestrane_lazy_link target)
  cmake_parse_arguments(ARG "" "" "USAGE;LIBRARIES" ${ARGN})
  add_library(${target} INTERFACE)
  if(NOT KESTRANE_LAZY_STUBS)
    target_link_libraries(${target} INTERFACE ${ARG_USAGE})
    return()
  endif()
  # Copied now: imported targets are visible only in the folder that found them.
  foreach(usage ${ARG_USAGE})
    get_target_property(includes ${usage} INTERFACE_INCLUDE_DIRECTORIES)
    get_target_property(definitions ${usage} INTERFACE_COMPILE_DEFINITIONS)
    get_target_property(options ${usage} INTERFACE_COMPILE_OPTIONS)
    if(includes)
      target_include_directories(${target} SYSTEM INTERFACE ${includes})
    endif()
    if(definitions)
      target_compile_definitions(${target} INTERFACE ${definitions})
    endif()
    if(options)
      target_compile_options(${target} INTERFACE ${options})
    endif()
  endforeach()
  foreach(name ${ARG_LIBRARIES})
    string(MAKE_C_IDENTIFIER "${name}" id)
    set(stubs kestrane_lazy_${id})
    if(NOT TARGET ${stubs})
      find_library(KESTRANE_LAZY_FILE_${id} NAMES ${name} NO_CACHE)
      if(NOT KESTRANE_LAZY_FILE_${id})
        message(FATAL_ERROR "kestrane_lazy_link: lib${name}.so not found")
      endif()
      kestrane_lazy_stubs(${stubs} LIBRARY ${KESTRANE_LAZY_FILE_${id}})
    endif()
    target_link_libraries(${target} INTERFACE ${stubs})
  endforeach()
endfunction()

# kestrane_lazy_cxx_sources(<files...>)
#   For sources that use a C++ library through stubs: UndefinedBehaviorSanitizer's
#   vptr check refers to the library's type information, which is data the
#   stubs cannot provide, so sanitized builds leave that one check out of these
#   files (every other check stays). Call it in the folder that builds them.
function(kestrane_lazy_cxx_sources)
  if(KESTRANE_LAZY_STUBS AND KESTRANE_SANITIZE)
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS -fno-sanitize=vptr)
    # Compiled alone, so the option reaches no other file of a unity build.
    set_property(SOURCE ${ARGN} PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()

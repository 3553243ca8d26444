# Shared libraries loaded on first use (see src/support/LazyLibrary.h).
#
# kestrane_lazy_link(<target> [PROBE <function>] USAGE <targets...> LIBRARIES <names...>)
#   Makes the interface library <target>: the compile usage (include
#   directories, definitions, options) of the USAGE targets, and the libraries
#   lib<name>.so. On x86-64 Linux those are not linked: <target> links stubs
#   generated from each library's exported functions (cmake/lazy_stubs.py), so
#   the library is loaded when the program first calls it. Elsewhere, or with
#   KESTRANE_LAZY_LINKING off, <target> links the USAGE targets as usual.
#   PROBE defines `std::optional<std::string> kestrane::<function>()`, which
#   loads the group's libraries now and names the first that cannot load (see
#   src/support/LazyLibrary.h); linked the usual way, it answers nullopt.
#
# kestrane_lazy_list(LIBRARIES <names...>)
#   Lists libraries the program opens itself (dlopen) in the library list.
#
# kestrane_lazy_write_list(<file>)
#   Writes the list of the libraries loaded on first use: one line per
#   library, its soname and its Debian package ("?" when dpkg does not know
#   the file). scripts/bootstrap --runtime installs the packages of such a list.
#   The program gets the same list as kestrane::packageOfLibrary.
#
# kestrane_lazy_stubs(<stub target> LIBRARY <file or target> [SONAME <name>])
#   The stubs of one library as a static library (x86-64 Linux only);
#   SONAME overrides the name loaded at run time.

option(KESTRANE_LAZY_LINKING "Load the large shared libraries on first use (x86-64 Linux); OFF links them plainly" ON)
if(KESTRANE_LAZY_LINKING AND CMAKE_SYSTEM_NAME STREQUAL "Linux"
   AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" AND CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(KESTRANE_LAZY_STUBS ON)
else()
  set(KESTRANE_LAZY_STUBS OFF)
endif()

# The program's one loader of shared libraries: the stubs call it, and so
# does the code that opens a library itself. The support layer's sources
# leave it out.
add_library(kestrane_lazy_loader STATIC ${PROJECT_SOURCE_DIR}/src/support/LazyLibrary.cpp)
target_include_directories(kestrane_lazy_loader PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(kestrane_lazy_loader PUBLIC ${CMAKE_DL_LIBS} Threads::Threads)
target_compile_options(kestrane_lazy_loader PRIVATE ${KESTRANE_WARNINGS})

if(KESTRANE_LAZY_STUBS)
  enable_language(ASM)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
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

# Adds lib<name>.so's soname and Debian package to the library list.
function(kestrane_lazy_list)
  cmake_parse_arguments(ARG "" "" "LIBRARIES" ${ARGN})
  foreach(name ${ARG_LIBRARIES})
    get_property(listed GLOBAL PROPERTY KESTRANE_LAZY_LISTED)
    if(name IN_LIST listed)
      continue()
    endif()
    set_property(GLOBAL APPEND PROPERTY KESTRANE_LAZY_LISTED ${name})
    string(MAKE_C_IDENTIFIER "${name}" id)
    find_library(KESTRANE_LAZY_FILE_${id} NAMES ${name} NO_CACHE)
    if(NOT KESTRANE_LAZY_FILE_${id})
      message(FATAL_ERROR "kestrane_lazy_list: lib${name}.so not found")
    endif()
    set(file ${KESTRANE_LAZY_FILE_${id}})
    execute_process(COMMAND ${CMAKE_READELF} -d -W ${file} OUTPUT_VARIABLE dynamic ERROR_QUIET)
    if(NOT dynamic MATCHES "Library soname: \\[([^]]+)\\]")
      message(FATAL_ERROR "kestrane_lazy_list: ${file} has no soname")
    endif()
    set(soname ${CMAKE_MATCH_1})
    get_filename_component(directory ${file} DIRECTORY)
    # The package that holds the soname's file; with a merged /usr, dpkg may
    # know it under the other spelling of its folder.
    set(package "?")
    string(REGEX REPLACE "^/usr/" "/" other ${directory})
    if(other STREQUAL directory)
      set(other /usr${directory})
    endif()
    foreach(candidate ${directory}/${soname} ${other}/${soname})
      execute_process(COMMAND dpkg-query -S ${candidate} OUTPUT_VARIABLE owner ERROR_QUIET RESULT_VARIABLE failed)
      if(NOT failed AND owner MATCHES "^([^:,]+)")
        set(package ${CMAKE_MATCH_1})
        break()
      endif()
    endforeach()
    set_property(GLOBAL APPEND PROPERTY KESTRANE_LAZY_LINES "${soname} ${package}")
  endforeach()
endfunction()

function(kestrane_lazy_write_list file)
  get_property(lines GLOBAL PROPERTY KESTRANE_LAZY_LINES)
  list(SORT lines)
  list(JOIN lines "\n" text)
  file(CONFIGURE OUTPUT ${file} CONTENT "${text}\n" @ONLY)
  # The same list inside the program, so that a library that cannot be
  # loaded is named with its package (packageOfLibrary).
  set(rows "")
  foreach(line ${lines})
    string(REPLACE " " ";" fields "${line}")
    list(GET fields 0 soname)
    list(GET fields 1 package)
    string(APPEND rows "    {\"${soname}\", \"${package}\"},\n")
  endforeach()
  set(source ${PROJECT_BINARY_DIR}/lazy/library_packages.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// Generated by cmake/KestraneLazyLibrary.cmake; do not edit.
#include \"support/LazyLibrary.h\"

#include <utility>

namespace kestrane {

std::string_view packageOfLibrary(std::string_view soname) {
    static constexpr std::pair<std::string_view, std::string_view> kPackages[] = {
${rows}        {\"\", \"\"},
    };
    for (const auto& [name, package] : kPackages) {
        if (name == soname && package != \"?\") return package;
    }
    return {};
}

}  // namespace kestrane
" @ONLY)
  target_sources(kestrane_lazy_loader PRIVATE ${source})
endfunction()

# The probe function of a group: `libraries` are the stub targets.
function(kestrane_lazy_probe target function)
  set(out ${PROJECT_BINARY_DIR}/lazy/${target}_probe.cpp)
  set(declarations "")
  set(pointers "")
  foreach(stubs ${ARGN})
    string(APPEND declarations
           "extern \"C\" __attribute__((visibility(\"hidden\"))) kestrane::LazyLibrary kestrane_lazy_record_${stubs};\n")
    string(APPEND pointers "&kestrane_lazy_record_${stubs}, ")
  endforeach()
  if(KESTRANE_LAZY_STUBS)
    set(body "    static LazyLibrary* const libraries[] = {${pointers}};\n    return loadLazyLibraries(libraries);\n")
  else()
    set(body "    return std::nullopt;  // linked the usual way\n")
  endif()
  file(CONFIGURE OUTPUT ${out} CONTENT "// Generated by cmake/KestraneLazyLibrary.cmake; do not edit.
#include \"support/LazyLibrary.h\"

${declarations}
namespace kestrane {

std::optional<std::string> ${function}();

std::optional<std::string> ${function}() {
${body}}

}  // namespace kestrane
" @ONLY)
  add_library(${target}_probe STATIC ${out})
  target_link_libraries(${target}_probe PUBLIC kestrane_lazy_loader)
  target_link_libraries(${target} INTERFACE ${target}_probe)
endfunction()

function(kestrane_lazy_link target)
  cmake_parse_arguments(ARG "" "PROBE" "USAGE;LIBRARIES" ${ARGN})
  add_library(${target} INTERFACE)
  kestrane_lazy_list(LIBRARIES ${ARG_LIBRARIES})
  set(all_stubs)
  foreach(name ${ARG_LIBRARIES})
    string(MAKE_C_IDENTIFIER "${name}" id)
    list(APPEND all_stubs kestrane_lazy_${id})
  endforeach()
  if(ARG_PROBE)
    kestrane_lazy_probe(${target} ${ARG_PROBE} ${all_stubs})
  endif()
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

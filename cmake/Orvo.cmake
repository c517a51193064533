# Helpers shared by every folder: a folder is one library of its own sources,
# one test executable of its tests/*.cpp and one libFuzzer target per fuzz/*.cpp.

# orvo_unless_launcher(SETTING OUT): OUT is the cache SETTING when set, else ON without a compiler
# launcher and OFF under one.
function(orvo_unless_launcher setting out)
  if(NOT ${setting} STREQUAL "")
    set(${out} ${${setting}} PARENT_SCOPE)
  elseif(CMAKE_CXX_COMPILER_LAUNCHER)
    set(${out} OFF PARENT_SCOPE)
  else()
    set(${out} ON PARENT_SCOPE)
  endif()
endfunction()

# Precompiled headers of the test executables: the standard, Boost and test-framework headers are
# nearly all of a test's text. (The libraries' sources are small: loading a header of that size
# costs them more than it saves.) Off by default under a compiler launcher: ccache compiles the
# users of a precompiled header uncached unless its sloppiness allows them, and a warm cache does
# better.
set(ORVO_PCH "" CACHE STRING "Precompiled headers for the test executables: ON, OFF, or empty for ON without a compiler launcher")
orvo_unless_launcher(ORVO_PCH orvo_use_pch)
# Unity builds: the sources of a target compiled a few to one compiler run, so that the headers
# they share are read and their inline code generated once. Each source keeps its target's flags; a
# source with flags of its own is compiled alone. Off by default under a compiler launcher (ccache
# caches a file at a time, and a batch is recompiled whole for one file's change), so the usual
# developer build still compiles every source by itself.
set(ORVO_UNITY "" CACHE STRING "Unity builds of the test executables: ON, OFF, or empty for ON without a compiler launcher")
orvo_unless_launcher(ORVO_UNITY orvo_use_unity)
set(ORVO_UNITY_BATCH 8 CACHE STRING "Sources per compiler run of a unity build")

# orvo_unity(TARGET [ALONE file...]): TARGET's sources in unity batches of ORVO_UNITY_BATCH, in the
# order of its source list; the ALONE files (relative to the folder) are compiled by themselves.
function(orvo_unity target)
  cmake_parse_arguments(ARG "" "" "ALONE" ${ARGN})
  if(NOT orvo_use_unity)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
    UNITY_BUILD_BATCH_SIZE ${ORVO_UNITY_BATCH})
  # A batch holds several files' fixtures of anonymous namespaces, which GCC warns of in each
  # gtest class made from them; harmless there.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  foreach(file ${ARG_ALONE})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${file})
      message(FATAL_ERROR "${target}: ${file}, compiled alone, does not exist")
    endif()
    set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/${file} PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# Compile options of the tests' own code (the test executables, the test support, the benchmarks),
# after the build type's: the test command builds it with -O0, its time being mostly the optimiser's,
# while the code under test keeps the build's flags.
set(ORVO_TEST_CODE_FLAGS "" CACHE STRING "Extra compile options of the test executables, the test support and the benchmarks")
separate_arguments(orvo_test_code_flags UNIX_COMMAND "${ORVO_TEST_CODE_FLAGS}")

# orvo_test_code(TARGET): TARGET is test code.
function(orvo_test_code target)
  if(orvo_test_code_flags)
    target_compile_options(${target} PRIVATE ${orvo_test_code_flags})
  endif()
endfunction()

# orvo_test_executable(TARGET): a test executable, started once per test (and again by its own
# children). Under AddressSanitizer a position-dependent link spares each start the dynamic
# loader's relocation of the sanitizer's metadata, an eighth of a short test's processor time.
function(orvo_test_executable target)
  orvo_test_code(${target})
  if(ORVO_SANITIZE)
    target_link_options(${target} PRIVATE -no-pie)
  endif()
endfunction()

set(ORVO_PCH_STD <algorithm> <atomic> <chrono> <cstdint> <cstdio> <cstdlib> <cstring> <functional> <fstream>
    <map> <memory> <mutex> <set> <sstream> <stdexcept> <string> <thread> <vector>)
set(ORVO_PCH_BOOST <boost/date_time/posix_time/posix_time.hpp> <boost/optional.hpp> <boost/signals2/signal.hpp>
    <boost/thread/thread.hpp> <boost/variant.hpp>)
set(ORVO_PCH_TEST <gmock/gmock.h> <gtest/gtest.h>)

# orvo_precompile(TARGET SET...): TARGET's precompiled header of the header sets (STD, BOOST,
# TEST). The platform layer's tests take no Boost.
function(orvo_precompile target)
  if(NOT orvo_use_pch)
    return()
  endif()
  set(headers "")
  foreach(set ${ARGN})
    list(APPEND headers ${ORVO_PCH_${set}})
  endforeach()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# orvo_library(NAME [SOURCES file...] DEPS dep...): the listed sources, relative to the folder,
# or without SOURCES every *.cpp of the folder and its subfolders except tests/, fuzz/ and
# program/ (the sources of a folder's executable). A listed source that is missing, a source of
# the folder that the list leaves out, or a library without sources stops the configuration.
function(orvo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE sources)
    foreach(src ${sources})
      if(NOT EXISTS ${src})
        message(FATAL_ERROR "${name}: listed source ${src} does not exist")
      endif()
    endforeach()
  endif()
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER found EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/(.*/)?(tests|fuzz|program)/")
  if(ARG_SOURCES)
    # Every source of the folder is listed: one left out would silently not be built.
    list(REMOVE_ITEM found ${sources})
    if(found)
      message(FATAL_ERROR "${name}: sources not listed in ${CMAKE_CURRENT_SOURCE_DIR}/CMakeLists.txt: ${found}")
    endif()
  else()
    set(sources ${found})
  endif()
  if(NOT sources)
    message(FATAL_ERROR "${name}: library without sources in ${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# orvo_tests(NAME [DEPS dep...] [UNITY_ALONE file...]): tests/*.cpp into NAME_tests, each test
# case its own ctest entry, in unity batches but for the UNITY_ALONE files (relative to the folder).
function(orvo_tests name)
  if(NOT ORVO_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS;UNITY_ALONE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name}_tests ${sources})
  target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_DEPS} orvo_test_support GTest::gtest GTest::gmock)
  if(name STREQUAL "platform")
    orvo_precompile(${name}_tests STD TEST)
  else()
    orvo_precompile(${name}_tests STD BOOST TEST)
  endif()
  orvo_test_executable(${name}_tests)
  orvo_unity(${name}_tests ALONE ${ARG_UNITY_ALONE})
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
endfunction()

# orvo_fuzzers(NAME): fuzz/*.cpp, each a libFuzzer target on library NAME, run briefly as a test.
function(orvo_fuzzers name)
  if(NOT ORVO_FUZZ)
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*.cpp)
  foreach(src ${sources})
    get_filename_component(stem ${src} NAME_WE)
    set(target fuzz_${stem})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${name})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzz_all ${target})
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${stem})
    set(work ${CMAKE_CURRENT_BINARY_DIR}/corpus_${stem})
    set(seeds "")
    if(EXISTS ${corpus})
      set(seeds "'${corpus}'")
    endif()
    add_test(NAME ${target}
      COMMAND sh -c "mkdir -p '${work}' && exec '$<TARGET_FILE:${target}>' -max_total_time=${ORVO_FUZZ_SECONDS} -rss_limit_mb=2048 -timeout=10 '${work}' ${seeds}")
    set_tests_properties(${target} PROPERTIES TIMEOUT 600)
  endforeach()
endfunction()

set(ORVO_FUZZ_SECONDS 15 CACHE STRING "How long each fuzz target runs in the test command")
if(ORVO_FUZZ AND NOT TARGET fuzz_all)
  add_custom_target(fuzz_all)
endif()

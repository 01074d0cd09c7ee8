# Build-time measures: one shared precompiled header for the libraries and
# one for the tests, and lighter flags for the files that are only Boost.Beast
# glue. Measured figures are in README ("Build time").

option(QUELBY_PCH "Use the shared precompiled headers" ON)

# Some pkg-config packages (libsecret) add -pthread, which defines _REENTRANT
# and so would make the shared header unusable there: everyone gets it.
add_compile_options(-pthread)

# Headers that most translation units parse. nlohmann/json.hpp stays out: a
# quarter of the files use it, and keeping it out keeps the others honest.
set(QUELBY_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint>
  <expected> <filesystem> <functional> <map> <memory> <mutex> <optional>
  <string> <string_view> <thread> <utility> <vector>
  <fmt/core.h>)

# Options of the test code (the test files and the fakes), which drives the
# library rather than being checked itself. UBSan's vptr check instruments
# every member access of a polymorphic object, and every test fixture is one:
# it was most of UBSan's cost on a test batch (81 CPU s against 93; on a
# library batch it is 1 % of it). ASan and the other UBSan checks stay, and
# the library keeps all of them.
add_library(quelby_test_code INTERFACE)
if(QUELBY_SANITIZE)
  target_compile_options(quelby_test_code INTERFACE -fno-sanitize=vptr)
endif()

# The holders of the two headers. A precompiled header is only used with the
# flags it was built with (-fPIC for the libraries, -fPIE for the test
# programs, the same definitions), so each holder links what its users link;
# -Winvalid-pch reports a mismatch (and fails the build under QUELBY_WERROR).
if(QUELBY_PCH)
  add_library(quelby_pch_lib STATIC ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  target_link_libraries(quelby_pch_lib PRIVATE quelby_warnings fmt::fmt spdlog::spdlog date::date
                        nlohmann_json::nlohmann_json Threads::Threads)
  target_compile_definitions(quelby_pch_lib PRIVATE SPDLOG_FMT_EXTERNAL)
  target_precompile_headers(quelby_pch_lib PRIVATE ${QUELBY_PCH_HEADERS})
  if(QUELBY_BUILD_TESTS)
    find_package(GTest CONFIG REQUIRED)
    # Objects for a program: -fPIE like the test programs, not -fPIC.
    add_library(quelby_pch_test OBJECT ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
    set_target_properties(quelby_pch_test PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(quelby_pch_test PRIVATE -fPIE)
    target_link_libraries(quelby_pch_test PRIVATE quelby_warnings quelby_test_code fmt::fmt spdlog::spdlog date::date
                          nlohmann_json::nlohmann_json Threads::Threads GTest::gtest GTest::gmock)
    target_compile_definitions(quelby_pch_test PRIVATE SPDLOG_FMT_EXTERNAL)
    target_precompile_headers(quelby_pch_test PRIVATE ${QUELBY_PCH_HEADERS} <gtest/gtest.h>)
  endif()
endif()

# A library or program built from the project's own sources takes the shared
# header (kind: lib or test).
function(quelby_use_pch target kind)
  if(QUELBY_PCH)
    target_precompile_headers(${target} REUSE_FROM quelby_pch_${kind})
  endif()
endfunction()

# Beast glue: the server's connections and sessions, the WebSocket client's
# connection and the stream type under both (one batch: they share Beast's
# WebSocket operations). UBSan on them costs more than half of the core
# library's compile time and
# checks Beast's code rather than ours; ASan stays on (the asynchronous
# lifetimes are where our faults would be), debug info is line tables only.
# The server's own logic (targets, headers, routes, limits) is in
# http_server.cpp with every sanitizer.
function(quelby_beast_glue target)
  if(QUELBY_SANITIZE)
    set_source_files_properties(${ARGN} TARGET_DIRECTORY ${target}
                                PROPERTIES COMPILE_OPTIONS "-fno-sanitize=undefined;-g1")
  endif()
endfunction()

# Sources compiled in batches, one translation unit each: headers the shared
# precompiled header leaves out, and the templates they generate, are parsed
# once per batch instead of once per file. A batch includes its files by
# paths relative to itself, so a second clone at another path still hits the
# compiler cache (CMake's own unity build writes absolute paths). Files of one
# batch share a translation unit: names at file scope (anonymous namespaces,
# static functions, using-declarations) must differ between them.
# quelby_unity_sources(NAME BATCH OUT src...): OUT is the list of batch files
# written under the current binary folder's unity/. More than BATCH files
# make batches of about equal size (49 files: 25 and 24, not 48 and 1).
function(quelby_unity_sources name batch out)
  set(_dir ${CMAKE_CURRENT_BINARY_DIR}/unity)
  set(_units "")
  set(_text "")
  set(_n 0)
  set(_i 0)
  list(LENGTH ARGN _total)
  set(_per ${batch})
  if(_total GREATER batch)
    math(EXPR _per "(${_total} + (${_total} + ${batch} - 1) / ${batch} - 1) / ((${_total} + ${batch} - 1) / ${batch})")
  endif()
  foreach(_src IN LISTS ARGN)
    file(RELATIVE_PATH _rel ${_dir} ${_src})
    string(APPEND _text "#include \"${_rel}\"\n")
    math(EXPR _n "${_n} + 1")
    if(_n EQUAL _per)
      file(CONFIGURE OUTPUT ${_dir}/${name}_${_i}.cpp CONTENT "${_text}")
      list(APPEND _units ${_dir}/${name}_${_i}.cpp)
      math(EXPR _i "${_i} + 1")
      set(_n 0)
      set(_text "")
    endif()
  endforeach()
  if(_n GREATER 0)
    file(CONFIGURE OUTPUT ${_dir}/${name}_${_i}.cpp CONTENT "${_text}")
    list(APPEND _units ${_dir}/${name}_${_i}.cpp)
  endif()
  # Every file of a batch is an included file to the compiler, which then
  # takes a class holding a type of an anonymous namespace for a header's.
  set_source_files_properties(${_units} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
  set(${out} ${_units} PARENT_SCOPE)
endfunction()

# The libraries' own sources in batches too. A folder whose files cannot share
# a translation unit yet declares UNBATCHED; files with options of their own
# (the Beast glue) are a batch of their own, one per set of options.
option(QUELBY_UNITY_LIBS "Compile the library sources in batches" ON)
# 48: today a whole folder is one batch. Code generated from the same
# templates is written once per translation unit, so one batch of 32 files
# took half the CPU time of four batches of 8. A developer who edits one file
# often can configure a smaller batch.
set(QUELBY_UNITY_LIBS_BATCH 48 CACHE STRING "Library source files per batch")

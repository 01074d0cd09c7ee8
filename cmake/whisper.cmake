# whisper.cpp 1.9.1 and its ggml, compiled from the source tree scripts/setup
# unpacks under third_party/. Static, CPU only, only the targets we link are
# built (EXCLUDE_FROM_ALL), and always optimised and without the sanitizers:
# a sanitized -O0 ggml makes every engine test crawl and checks none of our
# code.
set(QUELBY_WHISPER_DIR ${PROJECT_SOURCE_DIR}/third_party/whisper.cpp-1.9.1 CACHE PATH
    "whisper.cpp 1.9.1 source tree")
if(NOT EXISTS ${QUELBY_WHISPER_DIR}/include/whisper.h OR NOT EXISTS ${QUELBY_WHISPER_DIR}/ggml/CMakeLists.txt)
  message(FATAL_ERROR "whisper.cpp not found in ${QUELBY_WHISPER_DIR}: run scripts/setup")
endif()

# ggml's run-time choice among CPU variants needs its backends as shared
# modules; statically linked, the instruction set is fixed at build time. The
# baseline is x86-64-v3 (AVX2, FMA, F16C, BMI2), which every x86-64 machine
# of the last decade has; OFF builds for SSE 4.2 only (the default on a
# building machine without them). The engine checks the
# processor before its first load, so a machine without them gets an error
# rather than an illegal instruction.
# The default follows the building machine, which here is also the one that
# runs the build (a CI machine of another kind must not fail its tests).
set(_quelby_avx2_default ON)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64" AND EXISTS /proc/cpuinfo)
  file(STRINGS /proc/cpuinfo _quelby_cpu_flags REGEX "^flags" LIMIT_COUNT 1)
  foreach(_flag avx2 fma f16c bmi2)
    if(NOT _quelby_cpu_flags MATCHES " ${_flag}( |$)")
      set(_quelby_avx2_default OFF)
    endif()
  endforeach()
endif()
option(QUELBY_WHISPER_AVX2 "Build ggml for x86-64-v3 (AVX2, FMA, F16C); OFF: SSE 4.2 only" ${_quelby_avx2_default})

# Their option() calls then take the values set here as plain variables.
set(CMAKE_POLICY_DEFAULT_CMP0077 NEW)
set(BUILD_SHARED_LIBS OFF)
set(GGML_NATIVE OFF CACHE BOOL "" FORCE)
# OpenMP keeps one pool of workers per calling thread, whose waits end in a
# sleep; ggml's own pool is made anew for every graph and its barriers only
# spin, which on a busy machine (or under the sanitizers) costs more than the
# work itself.
set(GGML_OPENMP ON CACHE BOOL "" FORCE)
set(GGML_CCACHE OFF CACHE BOOL "" FORCE)  # the project's launcher already applies
set(GGML_SSE42 ON CACHE BOOL "" FORCE)
foreach(_isa GGML_AVX GGML_AVX2 GGML_FMA GGML_F16C GGML_BMI2)
  set(${_isa} ${QUELBY_WHISPER_AVX2} CACHE BOOL "" FORCE)
endforeach()
foreach(_isa GGML_AVX_VNNI GGML_AVX512 GGML_AVX512_VBMI GGML_AVX512_VNNI GGML_AVX512_BF16
        GGML_AMX_TILE GGML_AMX_INT8 GGML_AMX_BF16 GGML_BLAS GGML_CUDA GGML_VULKAN GGML_METAL)
  set(${_isa} OFF CACHE BOOL "" FORCE)
endforeach()
set(WHISPER_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_SERVER OFF CACHE BOOL "" FORCE)
set(WHISPER_ALL_WARNINGS OFF CACHE BOOL "" FORCE)
set(GGML_ALL_WARNINGS OFF CACHE BOOL "" FORCE)

# The sanitizer options of the test build are directory options that a
# subdirectory inherits when it is added: add it without them.
get_directory_property(_quelby_compile_options COMPILE_OPTIONS)
set(_whisper_options ${_quelby_compile_options})
list(FILTER _whisper_options EXCLUDE REGEX "^-f(no-)?sanitize")
set_directory_properties(PROPERTIES COMPILE_OPTIONS "${_whisper_options}")
add_subdirectory(${QUELBY_WHISPER_DIR} ${CMAKE_BINARY_DIR}/third_party/whisper.cpp EXCLUDE_FROM_ALL SYSTEM)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "${_quelby_compile_options}")

# Optimised in every build type; no debug information (ggml is not ours to
# step through, and its debug objects are large).
foreach(_t whisper ggml ggml-base ggml-cpu)
  target_compile_options(${_t} PRIVATE -O2 -g0)
  set_target_properties(${_t} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endforeach()

add_library(quelby::whisper ALIAS whisper)

# The library's HTTP server example, CPU only: the same program the GPU road
# runs (there built with CUDA), used here as the real server in tests and
# the benchmark. Built only when something asks for it.
add_library(quelby_whisper_common STATIC EXCLUDE_FROM_ALL
  ${QUELBY_WHISPER_DIR}/examples/common.cpp
  ${QUELBY_WHISPER_DIR}/examples/common-ggml.cpp
  ${QUELBY_WHISPER_DIR}/examples/common-whisper.cpp
  ${QUELBY_WHISPER_DIR}/examples/grammar-parser.cpp)
target_include_directories(quelby_whisper_common SYSTEM PUBLIC ${QUELBY_WHISPER_DIR}/examples)
target_link_libraries(quelby_whisper_common PUBLIC whisper ${CMAKE_DL_LIBS})
add_executable(whisper-server EXCLUDE_FROM_ALL ${QUELBY_WHISPER_DIR}/examples/server/server.cpp)
target_link_libraries(whisper-server PRIVATE quelby_whisper_common Threads::Threads)
# Without the test build's sanitizers (replacing the inherited options): the
# server is not our code, and a sanitized server only slows the tests. -O1:
# the decoding is ggml's (optimised above); at -O2 the examples' audio
# readers took three times as long to compile.
foreach(_t quelby_whisper_common whisper-server)
  set_property(TARGET ${_t} PROPERTY COMPILE_OPTIONS -O1 -g0 -w)
  set_property(TARGET ${_t} PROPERTY LINK_OPTIONS "")
  set_target_properties(${_t} PROPERTIES CXX_STANDARD 17 POSITION_INDEPENDENT_CODE ON)
endforeach()

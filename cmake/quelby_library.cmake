# The one declaration of a src/<folder> library and its place in the layers:
#
#   quelby_library(NAME LAYER N [DEPS folder...] [SUBFOLDERS sub...]
#                  [LIBS PUBLIC|PRIVATE target...] [UNBATCHED])
#
# builds quelby_NAME from every .cpp under the folder and links the folders in
# DEPS (publicly) and the outside targets in LIBS. LAYER is the folder's
# layer, lowest first; SUBFOLDERS the order of its sub-folders, lowest first.
# tools/check_includes.py reads these calls (as text, so it runs before any
# build) and refuses a dependency on a higher layer or a cycle, an include of
# a folder not linked, and an include against the sub-folder order. The test
# binary test_NAME links what the declaration links. The sources compile in
# batches (QUELBY_UNITY_LIBS) unless the folder is UNBATCHED.
function(quelby_library name)
  cmake_parse_arguments(PARSE_ARGV 1 _q "UNBATCHED" "LAYER" "DEPS;SUBFOLDERS;LIBS")
  if(_q_UNPARSED_ARGUMENTS OR NOT _q_LAYER MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "quelby_library(${name}): expected LAYER <number> [DEPS ...] [SUBFOLDERS ...] [LIBS ...]")
  endif()
  if(_q_LIBS)
    list(GET _q_LIBS 0 _first)
    if(NOT _first MATCHES "^(PUBLIC|PRIVATE|INTERFACE)$")
      message(FATAL_ERROR "quelby_library(${name}): LIBS starts with PUBLIC or PRIVATE")
    endif()
  endif()
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER _srcs EXCLUDE REGEX ".*/main\\.cpp$")
  if(NOT _srcs)
    set(_srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  if(QUELBY_UNITY_LIBS AND NOT _q_UNBATCHED)
    # Batched at the end of the folder's CMakeLists, once the files with
    # options of their own are marked.
    add_library(quelby_${name} STATIC)
    set_property(TARGET quelby_${name} PROPERTY QUELBY_SOURCES ${_srcs})
    # (DEFER reads variables when the call runs: the name goes in as text.)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _quelby_batch_sources quelby_${name})")
  else()
    add_library(quelby_${name} STATIC ${_srcs})
  endif()
  target_include_directories(quelby_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  list(TRANSFORM _q_DEPS PREPEND quelby_)
  target_link_libraries(quelby_${name} PUBLIC ${_q_DEPS} PRIVATE quelby_warnings)
  if(_q_LIBS)
    target_link_libraries(quelby_${name} ${_q_LIBS})
  endif()
  quelby_use_pch(quelby_${name} lib)
  set_property(GLOBAL APPEND PROPERTY QUELBY_FOLDERS ${name})
endfunction()

function(_quelby_batch_sources target)
  get_target_property(_srcs ${target} QUELBY_SOURCES)
  set(_batched "")
  set(_keys "")
  foreach(_src IN LISTS _srcs)
    get_source_file_property(_opts ${_src} COMPILE_OPTIONS)
    if(_opts)
      # Files with the same options of their own are a batch of their own.
      string(MD5 _key "${_opts}")
      list(APPEND _keys ${_key})
      list(APPEND _group_${_key} ${_src})
      set(_opts_${_key} "${_opts}")
    else()
      list(APPEND _batched ${_src})
    endif()
  endforeach()
  quelby_unity_sources(${target} ${QUELBY_UNITY_LIBS_BATCH} _units ${_batched})
  list(REMOVE_DUPLICATES _keys)
  set(_i 0)
  foreach(_key IN LISTS _keys)
    list(LENGTH _group_${_key} _count)
    if(_count EQUAL 1)
      list(APPEND _units ${_group_${_key}})
    else()
      quelby_unity_sources(${target}_own${_i} ${QUELBY_UNITY_LIBS_BATCH} _own ${_group_${_key}})
      set_property(SOURCE ${_own} APPEND PROPERTY COMPILE_OPTIONS ${_opts_${_key}})
      list(APPEND _units ${_own})
      math(EXPR _i "${_i} + 1")
    endif()
  endforeach()
  target_sources(${target} PRIVATE ${_units})
endfunction()

# Every src/<folder> with a CMakeLists.txt; the order does not matter (links
# are resolved once all are read), the declarations carry the layers.
function(quelby_add_folders)
  file(GLOB _dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*)
  foreach(_dir IN LISTS _dirs)
    if(EXISTS ${_dir}/CMakeLists.txt)
      add_subdirectory(${_dir})
    endif()
  endforeach()
endfunction()

# The one declaration of a src/<folder> library and its place in the layers:
#
#   quelby_library(NAME LAYER N [DEPS folder...] [SUBFOLDERS sub...]
#                  [LIBS PUBLIC|PRIVATE target...])
#
# builds quelby_NAME from every .cpp under the folder and links the folders in
# DEPS (publicly) and the outside targets in LIBS. LAYER is the folder's
# layer, lowest first; SUBFOLDERS the order of its sub-folders, lowest first.
# tools/check_includes.py reads these calls (as text, so it runs before any
# build) and refuses a dependency on a higher layer or a cycle, an include of
# a folder not linked, and an include against the sub-folder order. The test
# binary test_NAME links what the declaration links.
function(quelby_library name)
  cmake_parse_arguments(PARSE_ARGV 1 _q "" "LAYER" "DEPS;SUBFOLDERS;LIBS")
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
  add_library(quelby_${name} STATIC ${_srcs})
  target_include_directories(quelby_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  list(TRANSFORM _q_DEPS PREPEND quelby_)
  target_link_libraries(quelby_${name} PUBLIC ${_q_DEPS} PRIVATE quelby_warnings)
  if(_q_LIBS)
    target_link_libraries(quelby_${name} ${_q_LIBS})
  endif()
  quelby_use_pch(quelby_${name} lib)
  set_property(GLOBAL APPEND PROPERTY QUELBY_FOLDERS ${name})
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

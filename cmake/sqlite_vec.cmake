# sqlite-vec 0.1.9 (vec0.so) as scripts/setup unpacks it under third_party/.
set(QUELBY_SQLITE_VEC ${PROJECT_SOURCE_DIR}/third_party/sqlite-vec-0.1.9/vec0.so CACHE FILEPATH
    "The sqlite-vec loadable extension")
if(NOT EXISTS ${QUELBY_SQLITE_VEC})
  message(FATAL_ERROR "sqlite-vec not found at ${QUELBY_SQLITE_VEC}: run scripts/setup")
endif()

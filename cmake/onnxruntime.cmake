# ONNX Runtime 1.26 as scripts/setup unpacks it under third_party/.
set(QUELBY_ONNXRUNTIME_DIR ${PROJECT_SOURCE_DIR}/third_party/onnxruntime-1.26.0 CACHE PATH
    "ONNX Runtime folder (include/, lib/libonnxruntime.so.1)")
if(NOT EXISTS ${QUELBY_ONNXRUNTIME_DIR}/include/onnxruntime_cxx_api.h
   OR NOT EXISTS ${QUELBY_ONNXRUNTIME_DIR}/lib/libonnxruntime.so.1)
  message(FATAL_ERROR "ONNX Runtime not found in ${QUELBY_ONNXRUNTIME_DIR}: run scripts/setup")
endif()
add_library(onnxruntime::onnxruntime SHARED IMPORTED GLOBAL)
# Linked by its full path, the library's folder goes into the build RPATH of
# every program that links it, so tests and the program find it at run time.
set_target_properties(onnxruntime::onnxruntime PROPERTIES
  IMPORTED_LOCATION ${QUELBY_ONNXRUNTIME_DIR}/lib/libonnxruntime.so.1
  IMPORTED_SONAME libonnxruntime.so.1
  INTERFACE_INCLUDE_DIRECTORIES ${QUELBY_ONNXRUNTIME_DIR}/include)

# The Silero voice-activity model, also fetched by scripts/setup.
set(QUELBY_SILERO_MODEL ${PROJECT_SOURCE_DIR}/third_party/resources/silero/silero_vad.onnx CACHE FILEPATH
    "The Silero voice-activity model found when no other candidate holds it")

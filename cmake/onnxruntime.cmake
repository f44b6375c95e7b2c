# ONNX Runtime comes from its npm package, unpacked by scripts/fetch-onnxruntime into .deps/.
set(TAVRINE_ORT_DIR "${CMAKE_CURRENT_SOURCE_DIR}/.deps/onnxruntime" CACHE PATH "Unpacked ONNX Runtime")
if(EXISTS "${TAVRINE_ORT_DIR}/lib/libonnxruntime.so.1")
  add_library(onnxruntime SHARED IMPORTED GLOBAL)
  set_target_properties(onnxruntime PROPERTIES
    IMPORTED_LOCATION "${TAVRINE_ORT_DIR}/lib/libonnxruntime.so.1"
    IMPORTED_SONAME libonnxruntime.so.1
    INTERFACE_INCLUDE_DIRECTORIES "${TAVRINE_ORT_DIR}/include")
  set(TAVRINE_HAVE_ORT ON)
else()
  message(WARNING "ONNX Runtime not found in ${TAVRINE_ORT_DIR}; run scripts/setup")
  set(TAVRINE_HAVE_ORT OFF)
endif()

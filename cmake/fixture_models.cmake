# Test fixtures made at build time: the tiny recognition models in ${CMAKE_BINARY_DIR}/models (with a
# small tokenizer.json), a full-size tokenizer.json for the tokenizer suite, and, in a build with
# TAVRINE_TEST_MANIFEST, the generated manifest of those models that the engine library embeds.

# Debian's interpreter, which has python3-onnx and python3-numpy; another python3 on the PATH may not.
find_program(TAVRINE_FIXTURE_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT TAVRINE_FIXTURE_PYTHON)
  find_program(TAVRINE_FIXTURE_PYTHON NAMES python3 REQUIRED)
endif()
execute_process(COMMAND ${TAVRINE_FIXTURE_PYTHON} -c "import onnx, numpy"
                RESULT_VARIABLE tavrine_fixture_python_ok OUTPUT_QUIET ERROR_QUIET)
if(NOT tavrine_fixture_python_ok EQUAL 0)
  message(FATAL_ERROR "${TAVRINE_FIXTURE_PYTHON} cannot import onnx and numpy; run scripts/setup")
endif()

set(TAVRINE_FIXTURE_MODELS_DIR "${CMAKE_BINARY_DIR}/models")
set(TAVRINE_FULL_TOKENIZER "${CMAKE_BINARY_DIR}/fixtures/clip-tokenizer.json")
set(tavrine_fixture_script "${CMAKE_SOURCE_DIR}/scripts/make-fixture-models")
set(tavrine_fixture_merges "${CMAKE_SOURCE_DIR}/tests/fixtures/clip-bpe/bpe_simple_vocab_16e6.txt.gz")
set(tavrine_fixture_outputs "")
foreach(name vision.onnx text.onnx tokenizer.json vision-short.onnx vision-zeros.onnx vision-nan.onnx
             text-short.onnx text-zeros.onnx text-nan.onnx text-int64.onnx)
  list(APPEND tavrine_fixture_outputs "${TAVRINE_FIXTURE_MODELS_DIR}/${name}")
endforeach()

add_custom_command(
  OUTPUT ${tavrine_fixture_outputs}
  COMMAND ${TAVRINE_FIXTURE_PYTHON} ${tavrine_fixture_script} ${TAVRINE_FIXTURE_MODELS_DIR}
  DEPENDS ${tavrine_fixture_script} ${tavrine_fixture_merges}
  COMMENT "Generating the fixture models"
  VERBATIM)
add_custom_command(
  OUTPUT ${TAVRINE_FULL_TOKENIZER}
  COMMAND ${TAVRINE_FIXTURE_PYTHON} ${tavrine_fixture_script} --full-tokenizer ${TAVRINE_FULL_TOKENIZER}
  DEPENDS ${tavrine_fixture_script} ${tavrine_fixture_merges}
  COMMENT "Generating the full-size tokenizer.json"
  VERBATIM)
add_custom_target(fixture_models DEPENDS ${tavrine_fixture_outputs} ${TAVRINE_FULL_TOKENIZER})

if(TAVRINE_TEST_MANIFEST)
  # Where the test manifest says the fixture models can be downloaded from.
  set(TAVRINE_TEST_MODEL_URL_BASE
      "http://127.0.0.1:47800/Xenova/clip-vit-base-patch32/resolve/6b7c523703ae26e39be4b03774966f8571c7f523"
      CACHE STRING "Download address prefix of the fixture models in the test manifest")
  set(tavrine_test_manifest "${CMAKE_BINARY_DIR}/generated/generated/test_manifest.inc")
  add_custom_command(
    OUTPUT ${tavrine_test_manifest}
    COMMAND ${CMAKE_COMMAND} -DMODELS_DIR=${TAVRINE_FIXTURE_MODELS_DIR} -DURL_BASE=${TAVRINE_TEST_MODEL_URL_BASE}
            -DOUTPUT=${tavrine_test_manifest} -P ${CMAKE_SOURCE_DIR}/cmake/test_manifest.cmake
    DEPENDS ${tavrine_fixture_outputs} ${CMAKE_SOURCE_DIR}/cmake/test_manifest.cmake
    COMMENT "Generating the test model manifest"
    VERBATIM)
  target_sources(tavrine_store PRIVATE ${tavrine_test_manifest})
  target_include_directories(tavrine_store PRIVATE "${CMAKE_BINARY_DIR}/generated")
endif()
# Every suite links the store, so building it first makes the fixtures ready for all of them.
add_dependencies(tavrine_store fixture_models)

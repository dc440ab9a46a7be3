# sherpa-onnx's C API and the ONNX Runtime it runs on, for the practice interviewer's neural
# voices. Prebuilt by its authors: the headers and shared libraries come from their pinned PyPI
# wheel (sherpa-onnx-core), fetched with pip and checked against its SHA-256. ONNX Runtime's own
# C headers are in no package we can fetch, so the service talks to sherpa-onnx's C API only.
set(SHERPA_ONNX_VERSION 2.0.4)
set(SHERPA_ONNX_WHEEL_SHA256 085a997fd0d12f1b0dcc98c72dfeed8127be31d88399fb28122c524cb4585698)
set(SHERPA_ONNX_PACKAGE sherpa-onnx-core==${SHERPA_ONNX_VERSION})
set(SHERPA_ONNX_WHEEL sherpa_onnx_core-${SHERPA_ONNX_VERSION}-py3-none-manylinux2014_x86_64.whl)
# One folder per version: a new pin fetches anew.
set(SHERPA_ONNX_DIR ${CMAKE_BINARY_DIR}/_deps/sherpa-onnx-${SHERPA_ONNX_VERSION})
set(SHERPA_ONNX_LIBRARIES ${SHERPA_ONNX_DIR}/lib/libsherpa-onnx-c-api.so ${SHERPA_ONNX_DIR}/lib/libonnxruntime.so)

if(NOT EXISTS ${SHERPA_ONNX_DIR}/include/sherpa-onnx/c-api/c-api.h OR NOT EXISTS ${SHERPA_ONNX_DIR}/lib/libonnxruntime.so)
  message(STATUS "Fetching sherpa-onnx's C API and ONNX Runtime (${SHERPA_ONNX_PACKAGE})")
  fetch_pinned_wheel(PACKAGE ${SHERPA_ONNX_PACKAGE} WHEEL ${SHERPA_ONNX_WHEEL} SHA256 ${SHERPA_ONNX_WHEEL_SHA256}
                     DIR ${SHERPA_ONNX_DIR} PIP_ARGS --platform manylinux2014_x86_64
                     PATTERNS sherpa_onnx/include/sherpa-onnx/c-api/c-api.h sherpa_onnx/lib/libsherpa-onnx-c-api.so
                              sherpa_onnx/lib/libonnxruntime.so)
  set(wheel_dir ${SHERPA_ONNX_DIR}/wheel)
  file(REMOVE_RECURSE ${SHERPA_ONNX_DIR}/include ${SHERPA_ONNX_DIR}/lib)
  file(RENAME ${wheel_dir}/files/sherpa_onnx/include ${SHERPA_ONNX_DIR}/include)
  file(RENAME ${wheel_dir}/files/sherpa_onnx/lib ${SHERPA_ONNX_DIR}/lib)
  file(REMOVE_RECURSE ${wheel_dir})
endif()

# The C API's library finds ONNX Runtime beside itself ($ORIGIN); the service finds both in its
# build tree, or installed in lib/parlowick-service beside its bin/.
add_library(sherpa_onnx_c_api SHARED IMPORTED)
set_target_properties(sherpa_onnx_c_api PROPERTIES
  IMPORTED_LOCATION ${SHERPA_ONNX_DIR}/lib/libsherpa-onnx-c-api.so
  INTERFACE_INCLUDE_DIRECTORIES ${SHERPA_ONNX_DIR}/include)

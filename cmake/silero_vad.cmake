# Silero VAD's weights (MIT, by its authors), the local service's voice-activity detector. They
# come from the pinned PyPI wheel of its authors, fetched with pip and checked against its
# SHA-256; only the 16 kHz model's safetensors file and the licence are kept, in the build tree.
# The wheel's own ONNX model gives the same probabilities as these weights (checked at 6.3; in
# 6.2.3 its safetensors file held other weights than its ONNX models).
set(SILERO_VAD_VERSION 6.3)
set(SILERO_VAD_WHEEL_SHA256 4ac390372ab796e13051684f3f61bb87e2ee49ed947626285f4d55a19e6a3b90)
set(SILERO_VAD_PACKAGE silero-vad==${SILERO_VAD_VERSION})
set(SILERO_VAD_WHEEL silero_vad-${SILERO_VAD_VERSION}-py3-none-any.whl)
# One folder per version: a new pin fetches anew.
set(SILERO_VAD_DIR ${CMAKE_BINARY_DIR}/_deps/silero-vad-${SILERO_VAD_VERSION})
set(SILERO_VAD_MODEL ${SILERO_VAD_DIR}/silero_vad_16k.safetensors)
set(SILERO_VAD_LICENSE ${SILERO_VAD_DIR}/LICENSE)

if(NOT EXISTS ${SILERO_VAD_MODEL} OR NOT EXISTS ${SILERO_VAD_LICENSE})
  message(STATUS "Fetching Silero VAD's weights (${SILERO_VAD_PACKAGE})")
  fetch_pinned_wheel(PACKAGE ${SILERO_VAD_PACKAGE} WHEEL ${SILERO_VAD_WHEEL} SHA256 ${SILERO_VAD_WHEEL_SHA256}
                     DIR ${SILERO_VAD_DIR}
                     PATTERNS silero_vad/data/silero_vad_16k.safetensors
                              silero_vad-${SILERO_VAD_VERSION}.dist-info/licenses/LICENSE)
  set(wheel_dir ${SILERO_VAD_DIR}/wheel)
  file(RENAME ${wheel_dir}/files/silero_vad/data/silero_vad_16k.safetensors ${SILERO_VAD_MODEL})
  file(RENAME ${wheel_dir}/files/silero_vad-${SILERO_VAD_VERSION}.dist-info/licenses/LICENSE ${SILERO_VAD_LICENSE})
  file(REMOVE_RECURSE ${wheel_dir})
endif()

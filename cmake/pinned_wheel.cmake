# A PyPI wheel pinned by version and SHA-256, fetched with pip and unpacked in part.
# fetch_pinned_wheel(PACKAGE pkg==ver WHEEL file.whl SHA256 hex DIR dir [PIP_ARGS ...] PATTERNS ...)
# downloads into DIR/wheel, checks the digest (a mismatch is removed and stops the configure),
# and extracts the PATTERNS into DIR/wheel/files; the caller moves what it keeps and then
# removes DIR/wheel.
function(fetch_pinned_wheel)
  cmake_parse_arguments(arg "" "PACKAGE;WHEEL;SHA256;DIR" "PIP_ARGS;PATTERNS" ${ARGN})
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(wheel_dir ${arg_DIR}/wheel)
  file(REMOVE_RECURSE ${wheel_dir})
  execute_process(
    COMMAND ${Python3_EXECUTABLE} -m pip download --no-deps --only-binary=:all: --quiet
            --disable-pip-version-check ${arg_PIP_ARGS} -d ${wheel_dir} ${arg_PACKAGE}
    RESULT_VARIABLE rc)
  set(wheel ${wheel_dir}/${arg_WHEEL})
  if(NOT rc EQUAL 0 OR NOT EXISTS ${wheel})
    message(FATAL_ERROR "pip could not fetch ${arg_PACKAGE} (${rc})")
  endif()
  file(SHA256 ${wheel} digest)
  if(NOT digest STREQUAL arg_SHA256)
    file(REMOVE_RECURSE ${wheel_dir})
    message(FATAL_ERROR "${arg_WHEEL} does not match its pinned SHA-256: ${digest}")
  endif()
  file(ARCHIVE_EXTRACT INPUT ${wheel} DESTINATION ${wheel_dir}/files PATTERNS ${arg_PATTERNS})
endfunction()

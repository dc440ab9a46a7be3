# Sanitized builds. PARLOWICK_SANITIZE=address adds AddressSanitizer and
# UndefinedBehaviorSanitizer (undefined behaviour stops the program, so a test fails);
# thread adds ThreadSanitizer. PARLOWICK_FUZZ (clang only) adds libFuzzer's coverage
# to every target and builds the fuzzers in fuzz/, with address unless another is set.

set(PARLOWICK_SANITIZE "" CACHE STRING "Sanitizers for the whole build: address (ASan and UBSan) or thread")
option(PARLOWICK_FUZZ "Build the libFuzzer targets in fuzz/ (needs clang)" OFF)

if(PARLOWICK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "PARLOWICK_FUZZ needs clang: -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14")
  endif()
  if(NOT PARLOWICK_SANITIZE)
    set(PARLOWICK_SANITIZE address)
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(PARLOWICK_SANITIZE STREQUAL "address")
  set(PARLOWICK_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang 14 cannot emit the function-type check's prologue for coroutines.
    list(APPEND PARLOWICK_SANITIZER_FLAGS -fno-sanitize=function)
  endif()
elseif(PARLOWICK_SANITIZE STREQUAL "thread")
  set(PARLOWICK_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(PARLOWICK_SANITIZE)
  message(FATAL_ERROR "PARLOWICK_SANITIZE must be address, thread or empty, not ${PARLOWICK_SANITIZE}")
endif()
add_compile_options(${PARLOWICK_SANITIZER_FLAGS})
add_link_options(${PARLOWICK_SANITIZER_FLAGS})

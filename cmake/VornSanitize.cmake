# VORN_SANITIZE=address,undefined or =thread: every target of this build is
# compiled and linked with those sanitizers (scripts/sanitize.sh builds and
# runs the suite that way). Empty: no sanitizer. Undefined behaviour stops
# the program rather than being reported and passed over.
set(VORN_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined or thread (empty: none)")
set(VORN_EXTENSION_SANITIZE "")
if(VORN_SANITIZE)
  string(REPLACE "," ";" _vorn_sanitizers "${VORN_SANITIZE}")
  foreach(_s IN LISTS _vorn_sanitizers)
    if(NOT _s MATCHES "^(address|undefined|thread)$")
      message(FATAL_ERROR "VORN_SANITIZE takes address, undefined and thread, comma-separated; got '${_s}'")
    endif()
  endforeach()
  if("thread" IN_LIST _vorn_sanitizers AND "address" IN_LIST _vorn_sanitizers)
    message(FATAL_ERROR "VORN_SANITIZE: address and thread can't be combined")
  endif()
  add_compile_options(-fsanitize=${VORN_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${VORN_SANITIZE})
  # The engine's web process, which loads the bridge's extension, isn't built
  # with ASan or TSan, and their runtimes must be in a program from its
  # start: the extension gets UBSan only (src/shell/web_extension).
  if("undefined" IN_LIST _vorn_sanitizers)
    set(VORN_EXTENSION_SANITIZE -fsanitize=undefined -fno-sanitize-recover=all)
  endif()
endif()

# A fuzzing build (clang): the rooms the fuzzers use are built with ASan,
# UBSan and libFuzzer's coverage; the fuzzers add libFuzzer's main
# (fuzz/CMakeLists.txt).
if(VORN_BUILD_FUZZERS)
  if(VORN_SANITIZE)
    message(FATAL_ERROR "VORN_BUILD_FUZZERS brings its own sanitizers; leave VORN_SANITIZE empty")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

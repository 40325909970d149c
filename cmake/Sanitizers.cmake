# One sanitizer per build tree; flags apply to everything in the tree.
#   address: ASan+UBSan. Under clang the tree also builds the fuzz targets,
#            so one tree serves both the tests and the fuzzers; the
#            libraries and fuzz targets carry libFuzzer's coverage hooks
#            (TAMSEL_FUZZER_COMPILE_OPTIONS, see Library.cmake), the tests,
#            which never use them, do not.
#   thread:  TSan.
set(TAMSEL_FUZZERS OFF)
set(TAMSEL_FUZZER_COMPILE_OPTIONS)
if(TAMSEL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang 14 cannot emit the function-type check for coroutine frames
    # ("Cannot represent a difference across sections").
    add_compile_options(-fno-sanitize=function)
    set(TAMSEL_FUZZER_COMPILE_OPTIONS -fsanitize=fuzzer-no-link)
    set(TAMSEL_FUZZERS ON)
  endif()
elseif(TAMSEL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT TAMSEL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "Unknown TAMSEL_SANITIZE '${TAMSEL_SANITIZE}'")
endif()

# Sanitizer reports need functions, files and lines, not variables and types:
# line tables alone cut a quarter of the compile time of a TSan tree and a
# sixth of an ASan tree's (measured on the heaviest test files).
set(TAMSEL_SANITIZER_DEBUG_INFO "-g1" CACHE STRING "Debug-info flag of sanitizer trees ('-g' for a debugger)")
if(NOT TAMSEL_SANITIZE STREQUAL "" AND TAMSEL_SANITIZER_DEBUG_INFO)
  add_compile_options(${TAMSEL_SANITIZER_DEBUG_INFO})
endif()

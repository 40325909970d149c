# One sanitizer per build tree; flags apply to everything in the tree.
#   address: ASan+UBSan. Under clang the tree also builds the fuzz targets,
#            so one tree serves both the tests and the fuzzers; the
#            libraries and fuzz targets carry libFuzzer's coverage hooks
#            (TAMSEL_FUZZER_COMPILE_OPTIONS, see Library.cmake), the tests,
#            which never use them, do not.
#   thread:  TSan. With TAMSEL_TSAN_ADDON the tree builds the Node.js addon
#            too, for a Node.js started with the runtime preloaded (Node is
#            not instrumented and does not carry the runtime; the addon
#            leaves the runtime's symbols for the process to provide). The
#            preload is the shared runtime behind a small library that starts
#            it early (cmake/tsan_early_init.c); the list to preload is
#            written to tsan-preload.txt in the tree for the scripts.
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
  if(TAMSEL_TSAN_ADDON)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      set(tsan_runtime_name libclang_rt.tsan-${CMAKE_SYSTEM_PROCESSOR}.so)
    else()
      set(tsan_runtime_name libtsan.so)
    endif()
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${tsan_runtime_name}
      OUTPUT_VARIABLE tsan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${tsan_runtime}" OR NOT EXISTS "${tsan_runtime}")
      message(FATAL_ERROR "TAMSEL_TSAN_ADDON: the shared TSan runtime ${tsan_runtime_name} was not found")
    endif()
    get_filename_component(tsan_runtime "${tsan_runtime}" REALPATH)
    # Neither instrumented nor linked to the runtime: the runtime's
    # symbolizer inherits the preload before the early start drops it.
    add_library(tamsel_tsan_preload SHARED ${PROJECT_SOURCE_DIR}/cmake/tsan_early_init.c)
    target_compile_options(tamsel_tsan_preload PRIVATE -fno-sanitize=thread)
    set_property(TARGET tamsel_tsan_preload PROPERTY LINK_OPTIONS "")
    file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/tsan-preload.txt
      CONTENT "$<TARGET_FILE:tamsel_tsan_preload>:${tsan_runtime}\n")
  endif()
elseif(NOT TAMSEL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "Unknown TAMSEL_SANITIZE '${TAMSEL_SANITIZE}'")
endif()
if(TAMSEL_TSAN_ADDON AND NOT TAMSEL_SANITIZE STREQUAL "thread")
  message(FATAL_ERROR "TAMSEL_TSAN_ADDON needs TAMSEL_SANITIZE=thread")
endif()

# Sanitizer reports need functions, files and lines, not variables and types:
# line tables alone cut a quarter of the compile time of a TSan tree and a
# sixth of an ASan tree's (measured on the heaviest test files).
set(TAMSEL_SANITIZER_DEBUG_INFO "-g1" CACHE STRING "Debug-info flag of sanitizer trees ('-g' for a debugger)")
if(NOT TAMSEL_SANITIZE STREQUAL "" AND TAMSEL_SANITIZER_DEBUG_INFO)
  add_compile_options(${TAMSEL_SANITIZER_DEBUG_INFO})
endif()

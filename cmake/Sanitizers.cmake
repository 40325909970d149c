# One sanitizer per build tree; flags apply to everything in the tree.
#   address: ASan+UBSan. Under clang the tree also carries libFuzzer's
#            coverage hooks and builds the fuzz targets, so one tree serves
#            both the tests and the fuzzers.
#   thread:  TSan.
set(TAMSEL_FUZZERS OFF)
if(TAMSEL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang 14 cannot emit the function-type check for coroutine frames
    # ("Cannot represent a difference across sections").
    add_compile_options(-fno-sanitize=function)
    add_compile_options(-fsanitize=fuzzer-no-link)
    set(TAMSEL_FUZZERS ON)
  endif()
elseif(TAMSEL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT TAMSEL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "Unknown TAMSEL_SANITIZE '${TAMSEL_SANITIZE}'")
endif()

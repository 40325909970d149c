# A library folder holds modules in sub-folders. Every `x.cc` belongs to the
# library, `x_test.cc` to its test binary, `x_fuzz.cc` is a libFuzzer target,
# and files under a `testing/` folder form the library's test-support library,
# but for a program's `x_main.cc` there.
function(tamsel_library name dir)
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${dir}/*.cc)
  set(lib_sources)
  set(test_sources)
  set(testing_sources)
  set(fuzz_sources)
  foreach(src IN LISTS all_sources)
    file(RELATIVE_PATH rel ${dir} ${src})
    if(rel MATCHES "_test\\.cc$")
      list(APPEND test_sources ${src})
    elseif(rel MATCHES "_fuzz\\.cc$")
      list(APPEND fuzz_sources ${src})
    elseif(rel MATCHES "(^|/)testing/.*_main\\.cc$")
      # A program's main (the folder's CMakeLists.txt builds it).
    elseif(rel MATCHES "(^|/)testing/")
      list(APPEND testing_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  set(TAMSEL_${name}_TEST_SOURCES ${test_sources} PARENT_SCOPE)
  set(TAMSEL_${name}_TESTING_SOURCES ${testing_sources} PARENT_SCOPE)
  set(TAMSEL_${name}_FUZZ_SOURCES ${fuzz_sources} PARENT_SCOPE)

  add_library(${name} STATIC ${lib_sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  tamsel_unity_build(${name})
  # Coverage hooks for the fuzz targets (ASan tree only), on the sources
  # added later too (the generated protobuf code).
  target_compile_options(${name} PRIVATE ${TAMSEL_FUZZER_COMPILE_OPTIONS})
  tamsel_warnings(${name})
endfunction()

# Test code needs functions, files and lines for its failures, not variables
# and types. Line tables alone take a fifth to a third off a test file's compile
# time at -O2 -g (the sanitizer trees use them throughout); the libraries and
# the addon keep the build type's full debug info.
set(TAMSEL_TEST_DEBUG_INFO "-g1" CACHE STRING "Debug-info flag of test code ('-g' for a debugger)")

# Test binary of a library: all its `_test.cc` files plus its testing/ helpers.
function(tamsel_library_tests name)
  if(NOT TAMSEL_BUILD_TESTS)
    return()
  endif()
  set(testing_lib)
  if(TAMSEL_${name}_TESTING_SOURCES)
    add_library(${name}_testing STATIC ${TAMSEL_${name}_TESTING_SOURCES})
    target_link_libraries(${name}_testing PUBLIC ${name} GTest::gtest ${ARGN})
    target_compile_options(${name}_testing PRIVATE ${TAMSEL_TEST_DEBUG_INFO})
    tamsel_warnings(${name}_testing)
    tamsel_unity_build(${name}_testing)
    set(testing_lib ${name}_testing)
  endif()
  if(NOT TAMSEL_${name}_TEST_SOURCES)
    return()
  endif()
  set(test_libraries ${name} ${testing_lib} ${ARGN}
    tamsel_openssl_shared GTest::gtest GTest::gmock GTest::gtest_main)
  add_executable(${name}_tests ${TAMSEL_${name}_TEST_SOURCES})
  target_link_libraries(${name}_tests PRIVATE ${test_libraries})
  target_compile_options(${name}_tests PRIVATE ${TAMSEL_TEST_DEBUG_INFO})
  tamsel_warnings(${name}_tests)
  tamsel_unity_build(${name}_tests ${TAMSEL_UNITY_TEST_BATCH_SIZE})
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)

  # The TSan tree runs only the suites named `*Concurrency*`; this binary
  # holds just the test files that mention the word, so that the tree does
  # not compile the rest. A superset is harmless; scripts/test.sh checks that
  # it lists every such test of the full binary. Editing a test file
  # re-runs the selection.
  if(TAMSEL_SANITIZE STREQUAL "thread")
    set(concurrency_sources)
    foreach(src IN LISTS TAMSEL_${name}_TEST_SOURCES)
      file(STRINGS ${src} hit REGEX "Concurrency" LIMIT_COUNT 1)
      if(hit)
        list(APPEND concurrency_sources ${src})
      endif()
    endforeach()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TAMSEL_${name}_TEST_SOURCES})
    if(concurrency_sources)
      add_executable(${name}_concurrency_tests EXCLUDE_FROM_ALL ${concurrency_sources})
      target_link_libraries(${name}_concurrency_tests PRIVATE ${test_libraries})
      target_compile_options(${name}_concurrency_tests PRIVATE ${TAMSEL_TEST_DEBUG_INFO})
      tamsel_warnings(${name}_concurrency_tests)
      tamsel_unity_build(${name}_concurrency_tests ${TAMSEL_UNITY_TEST_BATCH_SIZE})
    endif()
  endif()
endfunction()

# libFuzzer targets of a library, one executable per `_fuzz.cc`, with the seed
# corpus in the folder of the same name ending in `_corpus`.
function(tamsel_library_fuzzers name)
  if(NOT TAMSEL_FUZZERS)
    return()
  endif()
  foreach(src IN LISTS TAMSEL_${name}_FUZZ_SOURCES)
    get_filename_component(fuzzer ${src} NAME_WE)
    add_executable(${fuzzer} ${src})
    target_compile_options(${fuzzer} PRIVATE ${TAMSEL_FUZZER_COMPILE_OPTIONS})
    target_link_libraries(${fuzzer} PRIVATE ${name} tamsel_openssl_shared ${ARGN})
    target_link_options(${fuzzer} PRIVATE -fsanitize=fuzzer)
    get_filename_component(srcdir ${src} DIRECTORY)
    file(APPEND ${PROJECT_BINARY_DIR}/fuzzers.txt "${fuzzer} ${srcdir}/${fuzzer}_corpus\n")
  endforeach()
endfunction()

# Fails when a binary needs a shared OpenSSL or libcurl at run time (directly
# or through another library). Inside Node such a library binds to the
# OpenSSL that the node executable exports, so the addon must carry its own.
#
# Run with: cmake -DBINARY=<file> -P CheckNoSharedTls.cmake
execute_process(COMMAND ldd "${BINARY}" OUTPUT_VARIABLE libraries ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ldd ${BINARY} failed: ${errors}")
endif()
string(REGEX MATCHALL "lib(ssl|crypto|curl)[^ \t\n]*\\.so[^ \t\n]*" found "${libraries}")
if(found)
  message(FATAL_ERROR "${BINARY} needs shared TLS libraries: ${found}")
endif()
message(STATUS "${BINARY} needs no shared libssl, libcrypto or libcurl")

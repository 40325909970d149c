# Turns a folder of PEM root certificates (one per `.crt` file, as Debian's
# ca-certificates ships Mozilla's list) into a C++ source that defines
# kelvane_common::network::tls::embedded_root_certificates().
#
# Run with: cmake -DINPUT_DIR=<folder> -DOUTPUT=<file.cc> -P embed_roots.cmake
file(GLOB files LIST_DIRECTORIES false "${INPUT_DIR}/*.crt")
list(SORT files)
set(body "")
set(count 0)
foreach(file IN LISTS files)
  file(READ "${file}" pem)
  string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" certificates "${pem}")
  list(LENGTH certificates in_file)
  if(NOT in_file EQUAL 1)
    message(FATAL_ERROR "${file} holds ${in_file} PEM certificates; a root file must hold exactly one")
  endif()
  string(APPEND body "    R\"pem(${certificates}\n)pem\",\n")
  math(EXPR count "${count} + 1")
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "No root certificate (*.crt) found in ${INPUT_DIR}")
endif()

file(WRITE "${OUTPUT}.tmp"
"// Generated from the ${count} root certificates of ${INPUT_DIR} at build time;
// do not edit.
#include \"common/network/tls/embedded_roots.h\"

#include <array>

namespace kelvane_common::network::tls {
namespace {

constexpr std::array<std::string_view, ${count}> ROOTS = {
${body}};

}  // namespace

std::span<const std::string_view> embedded_root_certificates() { return ROOTS; }

}  // namespace kelvane_common::network::tls
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")

# Turns a PEM bundle of root certificates into a C++ source that defines
# kelvane_common::network::tls::embedded_root_certificates().
#
# Run with: cmake -DINPUT=<bundle.pem> -DOUTPUT=<file.cc> -P embed_roots.cmake
file(READ "${INPUT}" bundle)
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" certificates "${bundle}")
list(LENGTH certificates count)
if(count EQUAL 0)
  message(FATAL_ERROR "No PEM certificate found in ${INPUT}")
endif()

set(body "")
foreach(certificate IN LISTS certificates)
  string(APPEND body "    R\"pem(${certificate}\n)pem\",\n")
endforeach()

file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT} at build time; do not edit.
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

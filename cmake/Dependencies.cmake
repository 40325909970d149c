# Third-party packages, all from Debian. Each becomes an imported or
# interface target that the libraries link by name.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Protobuf REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(tl-expected REQUIRED)
find_package(tinyxml2 REQUIRED)
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)

# Asio ships no CMake package.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(tamsel_asio INTERFACE)
target_include_directories(tamsel_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(tamsel_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Asio looks for <experimental/coroutine> under clang; libstdc++ has <coroutine>.
  target_compile_definitions(tamsel_asio INTERFACE ASIO_HAS_CO_AWAIT ASIO_HAS_STD_COROUTINE)
endif()
target_link_libraries(tamsel_asio INTERFACE Threads::Threads)

# OpenSSL: the libraries only see the headers. Executables link the shared
# libraries; the addon links the static ones privately so that it owns its
# TLS code inside a Node process, which exports its own OpenSSL.
add_library(tamsel_openssl_headers INTERFACE)
target_include_directories(tamsel_openssl_headers SYSTEM INTERFACE ${OPENSSL_INCLUDE_DIR})
add_library(tamsel_openssl_shared INTERFACE)
target_link_libraries(tamsel_openssl_shared INTERFACE OpenSSL::SSL OpenSSL::Crypto)
find_library(OPENSSL_SSL_STATIC libssl.a)
find_library(OPENSSL_CRYPTO_STATIC libcrypto.a)
add_library(tamsel_openssl_static INTERFACE)
target_link_libraries(tamsel_openssl_static INTERFACE ${OPENSSL_SSL_STATIC} ${OPENSSL_CRYPTO_STATIC} ${CMAKE_DL_LIBS} Threads::Threads)

if(TAMSEL_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TAMSEL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

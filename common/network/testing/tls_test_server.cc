/*
 * Runs a TLS-only loopback server to test handshakes rather than the file protocol. The acceptor,
 * every stream and the `open` set all live on one strand, while the counters and the last
 * negotiated server name and cipher suite sit under `mutex` for the observers on other threads.
 * The mode picks what each accepted socket gets: no handshake at all, an echo of decrypted bytes
 * after the handshake, or a run of renegotiation requests followed by raw byte counting. `stop`
 * posts `close_all` to the strand, closing the listener and every socket.
 */
#include "common/network/testing/tls_test_server.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <mutex>
#include <set>
#include <stdexcept>

namespace kelvane_common::network::testing {
namespace {

// Makes awaited operations return their error code in a tuple instead of throwing.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
using SslStream = asio::ssl::stream<asio::ip::tcp::socket>;

}  // namespace

struct TlsTestServer::State : std::enable_shared_from_this<State> {
  // Version bounds and cipher settings go straight to the OpenSSL context, and a value it rejects
  // throws. An empty cipher string keeps the library's default.
  State(asio::any_io_executor executor, TlsServerOptions options)
      : strand(asio::make_strand(executor)),
        acceptor(strand, {asio::ip::address_v4::loopback(), 0}),
        context(asio::ssl::context::tls_server),
        mode(options.mode),
        hello_requests(options.hello_requests) {
    context.use_certificate_chain(asio::buffer(options.identity.certificate_pem));
    context.use_private_key(asio::buffer(options.identity.private_key_pem), asio::ssl::context::pem);
    SSL_CTX* ctx = context.native_handle();
    if (SSL_CTX_set_min_proto_version(ctx, options.min_version) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, options.max_version) != 1) {
      throw std::runtime_error("test server: bad protocol versions");
    }
    if (!options.tls13_cipher_suites.empty() &&
        SSL_CTX_set_ciphersuites(ctx, options.tls13_cipher_suites.c_str()) != 1) {
      throw std::runtime_error("test server: bad cipher suites");
    }
    if (!options.tls12_cipher_list.empty() && SSL_CTX_set_cipher_list(ctx, options.tls12_cipher_list.c_str()) != 1) {
      throw std::runtime_error("test server: bad cipher list");
    }
    // Accepted connections take the listener's buffer size.
    if (options.receive_buffer != 0) acceptor.set_option(asio::socket_base::receive_buffer_size(options.receive_buffer));
  }

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    for (;;) {
      // With no executor given, the socket takes the acceptor's executor, which is the strand, so
      // `open` below is only changed on the strand.
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec) co_return;
      {
        std::lock_guard lock(mutex);
        ++accepted;
      }
      auto stream = std::make_shared<SslStream>(std::move(socket), context);
      open.insert(stream);
      asio::co_spawn(strand, serve(stream), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<SslStream> stream) {
    auto self = shared_from_this();
    // No handshake: the stream stays referenced from `open`, so its socket stays open until
    // `close_all`.
    if (mode == TlsServerOptions::Mode::AcceptOnly) co_return;  // held open in `open` until stop()
    auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::server, use_tuple);
    if (ec) {
      std::lock_guard lock(mutex);
      // Counted only when the handshake fails.
      ++failed;
    } else {
      SSL* ssl = stream->native_handle();
      const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
      std::lock_guard lock(mutex);
      ++completed;
      // Each successful handshake overwrites these, so the observers report the most recent one; a
      // missing name or cipher is stored as empty.
      server_name = sni != nullptr ? std::optional<std::string>(sni) : std::nullopt;
      cipher_suite = cipher != nullptr ? std::optional<std::string>(SSL_CIPHER_standard_name(cipher)) : std::nullopt;
    }
    if (!ec && mode == TlsServerOptions::Mode::HelloRequestFlood) {
      co_await flood(stream);
    } else if (!ec) {
      char buffer[4096];
      for (;;) {
        // Echo: each read of up to 4096 bytes is written back in full.
        auto [read_error, n] = co_await stream->async_read_some(asio::buffer(buffer), use_tuple);
        if (read_error == asio::error::eof) {
          // On a clean close from the client, the TLS shutdown is answered before the socket is
          // closed.
          co_await stream->async_shutdown(use_tuple);
          break;
        }
        if (read_error) break;
        auto [write_error, written] = co_await asio::async_write(*stream, asio::buffer(buffer, n), use_tuple);
        if (write_error) break;
      }
    }
    std::error_code ignored;
    // Closing the socket and erasing the stream from `open` releases it once this coroutine's
    // reference is gone.
    stream->next_layer().close(ignored);
    open.erase(stream);
  }

  asio::awaitable<void> flood(std::shared_ptr<SslStream> stream) {
    SSL* ssl = stream->native_handle();
    // Stops early, keeping the count sent so far, if a renegotiation cannot be started or its
    // write fails.
    for (std::size_t i = 0; i < hello_requests; ++i) {
      // Each handshake call sends one HelloRequest and returns: the server
      // does not wait for the client's answer.
      if (SSL_renegotiate(ssl) != 1) co_return;
      auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::server, use_tuple);
      if (ec) co_return;
      std::lock_guard lock(mutex);
      ++hello_requests_sent;
    }
    std::string done = "done";
    // Tells the client the flood is over, over the encrypted channel.
    auto [write_error, written] = co_await asio::async_write(*stream, asio::buffer(done), use_tuple);
    if (write_error) co_return;
    char buffer[4096];
    for (;;) {
      // Reads the TCP socket below TLS, so `bytes_after_flood` counts raw bytes the client sends
      // afterwards, not decrypted data.
      auto [read_error, n] = co_await stream->next_layer().async_read_some(asio::buffer(buffer), use_tuple);
      if (read_error) co_return;
      std::lock_guard lock(mutex);
      bytes_after_flood += n;
    }
  }

  // Runs on the strand. Closing the sockets makes their pending operations fail, so each `serve`
  // ends; its later erase from the cleared set finds nothing.
  void close_all() {
    std::error_code ignored;
    acceptor.close(ignored);
    for (const auto& stream : open) stream->next_layer().close(ignored);
    open.clear();
  }

  // Fixed after construction; the asio objects are used on `strand` only.
  asio::strand<asio::any_io_executor> strand;
  asio::ip::tcp::acceptor acceptor;
  asio::ssl::context context;
  const TlsServerOptions::Mode mode;
  const std::size_t hello_requests;
  std::set<std::shared_ptr<SslStream>> open;  // on `strand`

  mutable std::mutex mutex;
  std::size_t accepted = 0;                  // guarded by mutex
  std::size_t completed = 0;                 // guarded by mutex
  std::size_t failed = 0;                    // guarded by mutex
  std::optional<std::string> server_name;    // guarded by mutex
  std::optional<std::string> cipher_suite;   // guarded by mutex
  std::size_t hello_requests_sent = 0;       // guarded by mutex
  std::size_t bytes_after_flood = 0;         // guarded by mutex
};

TlsTestServer::TlsTestServer(asio::any_io_executor executor, TlsServerOptions options)
    : state_(std::make_shared<State>(std::move(executor), std::move(options))),
      endpoint_(state_->acceptor.local_endpoint()) {
  // The endpoint is known once the acceptor is bound, and accepting starts on the strand.
  asio::co_spawn(state_->strand, state_->accept_loop(), asio::detached);
}

TlsTestServer::~TlsTestServer() { stop(); }

void TlsTestServer::stop() {
  // Only posts the close, so it takes effect once the executor runs the strand; the destructor
  // relies on the same call.
  asio::post(state_->strand, [state = state_] { state->close_all(); });
}

std::size_t TlsTestServer::hello_requests_sent() const {
  std::lock_guard lock(state_->mutex);
  return state_->hello_requests_sent;
}

std::size_t TlsTestServer::bytes_received_after_flood() const {
  std::lock_guard lock(state_->mutex);
  return state_->bytes_after_flood;
}

std::size_t TlsTestServer::connections_accepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

std::size_t TlsTestServer::handshakes_completed() const {
  std::lock_guard lock(state_->mutex);
  return state_->completed;
}

std::size_t TlsTestServer::handshakes_failed() const {
  std::lock_guard lock(state_->mutex);
  return state_->failed;
}

std::optional<std::string> TlsTestServer::last_server_name() const {
  std::lock_guard lock(state_->mutex);
  return state_->server_name;
}

std::optional<std::string> TlsTestServer::last_cipher_suite() const {
  std::lock_guard lock(state_->mutex);
  return state_->cipher_suite;
}

}  // namespace kelvane_common::network::testing

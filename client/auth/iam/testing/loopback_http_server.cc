/*
 * Runs a test HTTP/1.1 server, optionally over TLS, on a kernel-chosen loopback port. The
 * constructor binds and listens, then starts one thread that accepts connections one at a time.
 * Each connection is read up to its header end and Content-Length body, recorded under mutex_,
 * answered from handler_, and closed. The destructor shuts the listening socket down so accept4
 * fails and the thread returns, then joins it. RefusingLoopbackPort binds a port without listening
 * on it.
 */
#include "client/auth/iam/testing/loopback_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace tamsel_client::auth::iam::testing {

namespace {

// Cap on header bytes read and on the Content-Length honoured: 1 << 20 = 1048576.
constexpr std::size_t MAX_REQUEST_BYTES = 1 << 20;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

struct LoopbackHttpServer::TlsServer {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx{SSL_CTX_new(TLS_server_method()), &SSL_CTX_free};

  // Loads the first PEM certificate as the leaf, each later one as an extra chain certificate,
  // then the private key. Any failure throws.
  explicit TlsServer(const TlsIdentity& identity) {
    // A client that drops a connection must not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    std::unique_ptr<BIO, decltype(&BIO_free)> chain(
        BIO_new_mem_buf(identity.certificate_chain_pem.data(), static_cast<int>(identity.certificate_chain_pem.size())),
        &BIO_free);
    X509* leaf = PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr);
    if (!ctx || leaf == nullptr || SSL_CTX_use_certificate(ctx.get(), leaf) != 1) throw std::runtime_error("bad leaf");
    // SSL_CTX_use_certificate takes its own reference, so the local one is released. Extra chain
    // certificates are owned by the context after adding, so they are not freed.
    X509_free(leaf);
    while (X509* extra = PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr)) {
      if (SSL_CTX_add_extra_chain_cert(ctx.get(), extra) != 1) throw std::runtime_error("bad chain");
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
        BIO_new_mem_buf(identity.private_key_pem.data(), static_cast<int>(identity.private_key_pem.size())), &BIO_free);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr);
    if (key == nullptr || SSL_CTX_use_PrivateKey(ctx.get(), key) != 1) throw std::runtime_error("bad key");
    EVP_PKEY_free(key);
  }
};

LoopbackHttpServer::LoopbackHttpServer(Handler handler, std::optional<TlsIdentity> tls)
    : handler_(std::move(handler)), tls_(tls ? std::make_shared<TlsServer>(*tls) : nullptr) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a port, which getsockname then reads back into port_.
  address.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("bind or listen failed");
  }
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // The thread starts last, after listen_fd_ and port_ are set, since serve uses them.
  thread_ = std::thread([this] { serve(); });
}

// The socket is bound but never listens, so connecting to port_ is refused. Holding it keeps the
// port from being handed out again while the object lives.
RefusingLoopbackPort::RefusingLoopbackPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd_);
    throw std::runtime_error("bind failed");
  }
  port_ = ntohs(address.sin_port);
}

RefusingLoopbackPort::~RefusingLoopbackPort() { ::close(fd_); }

LoopbackHttpServer::~LoopbackHttpServer() {
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The shutdown above unblocks accept4 so that this join can return.
  thread_.join();
  ::close(listen_fd_);
}

std::string LoopbackHttpServer::url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::vector<RecordedRequest> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void LoopbackHttpServer::serve() {
  while (true) {
    // Connections are handled one after another on this thread, so a slow client delays the next
    // one.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // EINTR and ECONNABORTED are retried; any other failure, including the one shutdown causes,
      // ends the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    handle(fd);
    ::close(fd);
  }
}

void LoopbackHttpServer::handle(int fd) {
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, &SSL_free);
  if (tls_) {
    ssl.reset(SSL_new(tls_->ctx.get()));
    // A failed TLS handshake drops the connection without recording a request.
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) return;
  }
  auto receive = [&](char* out, std::size_t size) -> ssize_t {
    if (!ssl) return ::recv(fd, out, size, 0);
    const int n = SSL_read(ssl.get(), out, static_cast<int>(size));
    // TLS errors and closes both read as 0, the same end-of-stream signal as a closed plain
    // socket.
    return n > 0 ? n : 0;
  };
  auto write_all = [&](const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ssl ? SSL_write(ssl.get(), data.data() + sent, static_cast<int>(data.size() - sent))
                            : ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  };
  std::string data;
  char buffer[4096];
  std::size_t header_end = std::string::npos;
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = receive(buffer, sizeof buffer);
    // The size check runs before appending, so data can exceed MAX_REQUEST_BYTES by up to one
    // 4096-byte read.
    if (n <= 0 || data.size() > MAX_REQUEST_BYTES) return;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  RecordedRequest request;
  std::size_t line_end = data.find("\r\n");
  std::string request_line = data.substr(0, line_end);
  auto first_space = request_line.find(' ');
  auto second_space = request_line.find(' ', first_space + 1);
  request.method = request_line.substr(0, first_space);
  // "GET /?a=b HTTP/1.1" gives method "GET" and target "/?a=b".
  request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
  std::size_t at = line_end + 2;
  while (at < header_end) {
    std::size_t end = data.find("\r\n", at);
    std::string line = data.substr(at, end - at);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      // Header names are lowercased and leading spaces are trimmed from values. A repeated header
      // keeps its last value.
      request.headers[lower(line.substr(0, colon))] = value;
    }
    at = end + 2;
  }
  std::size_t content_length = 0;
  if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
    content_length = std::min<std::size_t>(std::stoul(it->second), MAX_REQUEST_BYTES);
  }
  // Bytes already read past the headers begin the body; reading then continues up to
  // Content-Length or until the stream ends.
  request.body = data.substr(header_end + 4);
  while (request.body.size() < content_length) {
    ssize_t n = receive(buffer, sizeof buffer);
    if (n <= 0) break;
    request.body.append(buffer, static_cast<std::size_t>(n));
  }
  {
    // The request is recorded before the handler runs, under the same mutex that requests() takes.
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  Reply reply = handler_(request);
  // The reason phrase is always "Answer". Connection: close matches the socket being closed after
  // each answer.
  std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " Answer\r\nContent-Type: " + reply.content_type +
                         "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" +
                         reply.body;
  // A raw reply is sent verbatim, replacing the built status line, headers and body.
  write_all(reply.raw ? *reply.raw : response);
  if (ssl) (void)SSL_shutdown(ssl.get());
}

}  // namespace tamsel_client::auth::iam::testing

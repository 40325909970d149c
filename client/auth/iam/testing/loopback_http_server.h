// A tiny HTTP/1.1 server on 127.0.0.1 (port 0) for tests of the AWS pieces:
// it stands in for the instance metadata service, the container credential
// endpoint, STS and a proxy. Each connection carries one request and is
// closed after the answer. Every request is recorded. With a TLS identity it
// speaks HTTPS (OpenSSL, blocking); a connection whose handshake fails is
// dropped unrecorded.
//
// Thread safety: one thread serves connections; `requests` and the handler
// swap are guarded by a mutex. The destructor stops and joins the thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tamsel_client::auth::iam::testing {

struct RecordedRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "text/plain";
  // When set, written as the whole answer instead (status line included).
  std::optional<std::string> raw = std::nullopt;
};

// The server's certificate chain (leaf first) and private key, in PEM.
struct TlsIdentity {
  std::string certificate_chain_pem;
  std::string private_key_pem;
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  explicit LoopbackHttpServer(Handler handler, std::optional<TlsIdentity> tls = std::nullopt);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  // "http://127.0.0.1:PORT", or "https://..." with a TLS identity.
  [[nodiscard]] std::string url() const;
  [[nodiscard]] std::vector<RecordedRequest> requests() const;

 private:
  void serve();
  void handle(int fd);
  struct TlsServer;

  int listen_fd_ = -1;
  int port_ = 0;
  Handler handler_;
  std::shared_ptr<TlsServer> tls_;  // null for plain HTTP
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;  // guarded by mutex_
  std::thread thread_;
};

// A loopback port that refuses every connection for as long as this lives:
// bound, never listening. A port merely let go is no such thing: any
// listener of this or another process (tests run side by side) may be given
// it at once, and a connection meant to be refused reaches that listener.
class RefusingLoopbackPort {
 public:
  RefusingLoopbackPort();
  ~RefusingLoopbackPort();
  RefusingLoopbackPort(const RefusingLoopbackPort&) = delete;
  RefusingLoopbackPort& operator=(const RefusingLoopbackPort&) = delete;

  [[nodiscard]] int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace tamsel_client::auth::iam::testing

/*
 * Runs a loopback mount server for tests. It accepts TCP connections, optionally wrapped in TLS,
 * reads one JSON request from each and answers with a scripted reply taken from a queue, or from a
 * default reply when the queue is empty. Grant lines are signed with HMAC-SHA256 over fixed
 * fields, so a test can check a grant with verify_signature. One mutex guards the shared State,
 * which also records the connection count, the bytes received and the raw requests. stop() closes
 * the acceptor and every tracked socket on their own strands.
 */
#include "client/auth/mount/testing/local_mount_server.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/ssl.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "common/async/runtime.h"
#include "common/log/log.h"

namespace tamsel_client::auth::mount::testing {
namespace {

constexpr const char* TARGET = "tamsel_client::auth::mount::testing";
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
// A request that grows past this size without forming complete JSON closes the connection with no
// reply.
constexpr std::size_t MAX_REQUEST = 1024 * 1024;
// Used both when signing grants and in verify_signature, so the two always agree.
constexpr std::string_view SIGNING_KEY = "local-mount-server-signing-key";

using TlsSocket = asio::ssl::stream<asio::ip::tcp::socket>;

// Re-renders a parseable expiry so the signed text matches the client's to_string() of its parsed
// expiry. Unparseable text is signed as it stands.
std::string canonical_expiry(const std::string& text) {
  auto parsed = deserialize_maybe_datetime(text);
  return parsed ? parsed->to_string() : text;
}

std::string sign(const std::string& file_system_id, const std::string& endpoint, const std::string& port,
                 const std::string& expiry) {
  std::string message = file_system_id + "\n" + endpoint + "\n" + port + "\n" + canonical_expiry(expiry);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), SIGNING_KEY.data(), static_cast<int>(SIGNING_KEY.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
  std::string hex;
  // Two lowercase hex digits per digest byte; SHA-256 gives 32 bytes, so the result is 64
  // characters.
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace

// Owned through shared_ptr; the accept loop keeps a shared_from_this reference for as long as it
// runs.
struct LocalMountServer::State : std::enable_shared_from_this<State> {
  State(asio::any_io_executor executor_, MountServerOptions options_)
      : executor(std::move(executor_)),
        options(std::move(options_)),
        tls_context(asio::ssl::context::tls_server),
        acceptor(asio::make_strand(executor)) {}

  asio::any_io_executor executor;
  const MountServerOptions options;
  asio::ssl::context tls_context;
  asio::ip::tcp::acceptor acceptor;  // used on its own strand only

  mutable std::mutex mutex;
  GrantOptions grant;                                                 // guarded by mutex
  std::deque<MountServerReply> queue;                                 // guarded by mutex
  MountServerReply default_reply;                                     // guarded by mutex
  std::size_t connections = 0;                                        // guarded by mutex
  std::size_t bytes_received = 0;                                     // guarded by mutex
  std::vector<std::string> requests;                                  // guarded by mutex
  std::uint64_t next_connection = 0;                                  // guarded by mutex
  // Weak pointers let serving coroutines own their sockets while stop() can still reach the ones
  // that are open.
  std::map<std::uint64_t, std::weak_ptr<TlsSocket>> open;             // guarded by mutex
  bool stopped = false;                                               // guarded by mutex

  void count_connection() {
    std::lock_guard lock(mutex);
    ++connections;
  }

  MountServerReply next_reply() {
    std::lock_guard lock(mutex);
    // The default reply is copied, so it answers every connection once the queue is empty.
    if (queue.empty()) return default_reply;
    MountServerReply reply = std::move(queue.front());
    queue.pop_front();
    return reply;
  }

  // Copies the grant options under the lock and builds the reply outside it.
  std::string grant_line() {
    GrantOptions g;
    {
      std::lock_guard lock(mutex);
      g = grant;
    }
    // A given expiry text is used verbatim, which lets a test send expiries that are malformed or
    // in the past. Otherwise the expiry is now plus expiry_from_now.
    std::string expiry = g.expiry_text
                             ? *g.expiry_text
                             : UtcDateTime::from_system_time(kelvane_common::time::system_now() + g.expiry_from_now)
                                   .to_string();
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["Ok"] = true;
    // A grant carries a null Error and ErrorCode 0.
    reply["Error"] = nullptr;
    reply["ErrorCode"] = 0;
    reply["Username"] = "local";
    reply["FileSystemId"] = g.file_system_id;
    reply["Endpoint"] = g.endpoint;
    reply["EndpointPort"] = g.endpoint_port;
    reply["EndpointServerName"] = g.endpoint_server_name;
    reply["Expiry"] = expiry;
    reply["Signature"] = sign(g.file_system_id, g.endpoint, g.endpoint_port, expiry);
    nlohmann::ordered_json read = nlohmann::ordered_json::array();
    for (const auto& info : g.read_endpoints) {
      read.push_back({{"Endpoint", info.endpoint},
                      {"EndpointPort", info.endpoint_port},
                      {"EndpointServerName", info.endpoint_server_name}});
    }
    reply["ReadEndpoints"] = std::move(read);
    // The trailing line feed ends the reply for a client that reads up to the first line feed.
    return reply.dump() + "\n";
  }

  // Error is left out when none is given. The string fields are present but empty.
  static std::string refusal_line(std::uint32_t code, const std::optional<std::string>& error) {
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["Ok"] = false;
    if (error) reply["Error"] = *error;
    reply["ErrorCode"] = code;
    for (const char* key : {"Username", "FileSystemId", "Endpoint", "EndpointPort", "EndpointServerName", "Expiry",
                            "Signature"}) {
      reply[key] = "";
    }
    return reply.dump() + "\n";
  }

  // Whether the request names a method this server accepts.
  bool authorised(const nlohmann::json& request) const {
    // A request that is not an object is refused. An awssts strategy is judged only by the
    // accept_aws_sts option, whatever its token. A plain token must equal one of the accepted
    // tokens exactly.
    if (!request.is_object()) return false;
    auto strategy = request.find("AuthenticationStrategy");
    auto token = request.find("AuthenticationToken");
    if (strategy == request.end() || token == request.end() || !strategy->is_string() || !token->is_string()) {
      return false;
    }
    if (*strategy == "awssts") return options.accept_aws_sts;
    if (*strategy != "token") return false;
    const auto& tokens = options.accepted_tokens;
    return std::find(tokens.begin(), tokens.end(), token->get<std::string>()) != tokens.end();
  }

  // Reads until the request's JSON value is complete; none when the client
  // left or sent something that can never become JSON.
  template <typename Stream>
  asio::awaitable<std::optional<nlohmann::json>> read_request(Stream& stream) {
    std::string received;
    char chunk[4096];
    for (;;) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), use_tuple);
      if (ec || n == 0) co_return std::nullopt;
      count_received(n);
      received.append(chunk, n);
      // The limit is checked after the append, so up to MAX_REQUEST plus one chunk may be buffered
      // before the connection is dropped.
      if (received.size() > MAX_REQUEST) co_return std::nullopt;
      try {
        // The whole buffer is parsed again after each chunk, and a request is recorded only once
        // it parses or is known to be invalid.
        auto request = nlohmann::json::parse(received);
        std::lock_guard lock(mutex);
        requests.push_back(received);
        co_return request;
      } catch (const nlohmann::json::parse_error& error) {
        // A value cut short reads as "unexpected end of input": wait for more.
        if (std::string_view(error.what()).find("end of input") == std::string_view::npos) {
          std::lock_guard lock(mutex);
          requests.push_back(received);
          // Invalid input gives a null JSON value rather than none. exchange() then sends the
          // "invalid credentials" refusal, because a null value is not an object.
          co_return nlohmann::json();
        }
      }
    }
  }

  // Holds the connection until the client leaves or the server closes it.
  template <typename Stream>
  asio::awaitable<void> hold(Stream& stream) {
    // Discards whatever the client sends while still counting the bytes.
    char sink[256];
    for (;;) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
      if (ec || n == 0) co_return;
      count_received(n);
    }
  }

  void count_received(std::size_t n) {
    std::lock_guard lock(mutex);
    bytes_received += n;
  }

  template <typename Stream>
  asio::awaitable<void> exchange(Stream& stream, MountServerReply reply) {
    auto request = co_await read_request(stream);
    // No request means the client left or the limit was hit: no reply is written.
    if (!request) co_return;
    std::string line;
    // Authorisation is checked before the script. An unauthorised request gets refusal code 1 even
    // though serve() has already taken the scripted reply from the queue.
    if (!authorised(*request)) {
      line = refusal_line(1, "invalid credentials");
    } else {
      switch (reply.kind) {
        case MountServerReply::Kind::Grant: line = grant_line(); break;
        case MountServerReply::Kind::Refuse: line = refusal_line(reply.error_code, reply.error); break;
        case MountServerReply::Kind::RawLine: line = reply.raw; break;
        case MountServerReply::Kind::Stall:
        // Without TLS, StallHandshake behaves like Stall. With TLS, Stall here holds after a
        // completed handshake.
        case MountServerReply::Kind::StallHandshake: co_await hold(stream); co_return;
        case MountServerReply::Kind::CloseWithoutLine: co_return;
      }
    }
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(line), use_tuple);
    // A failed write is only logged; the connection is closed by serve() either way.
    if (ec) KELVANE_LOG_DEBUG(TARGET, "reply not written: {}", ec.message());
  }

  asio::awaitable<void> serve(std::shared_ptr<TlsSocket> connection) {
    // Counted before the peek, so connections closed without a byte still count.
    count_connection();
    // A scripted reply belongs to a connection that speaks: one closed before
    // its first byte (a client that gave up after the TCP connect) takes
    // none, so the next reply still reaches the connection it was meant for,
    // however the accepts interleave.
    //
    // The first byte is peeked at, not waited for: a readiness wait may end
    // with nothing to read (the event loop can hand a new socket news about
    // an old one that had its place), and taking that for a client that left
    // would close a connection about to speak. A peek, like any read, tries
    // again until a byte or the end of the stream is really there.
    char first_byte;
    // MSG_PEEK leaves the byte in the socket, so the TLS handshake or the request read still sees
    // it.
    auto [silent, peeked] = co_await connection->next_layer().async_receive(
        asio::buffer(&first_byte, 1), asio::socket_base::message_peek, use_tuple);
    if (silent || peeked == 0) {
      std::error_code ignored;
      connection->next_layer().close(ignored);
      co_return;
    }
    // The scripted reply is taken only after the client has sent a byte.
    MountServerReply reply = next_reply();
    if (!options.tls) {
      auto task = exchange(connection->next_layer(), std::move(reply));
      co_await std::move(task);
    } else if (reply.kind == MountServerReply::Kind::StallHandshake) {
      // The client's handshake bytes are read and discarded, so its handshake never completes.
      co_await hold(connection->next_layer());
    } else {
      auto [ec] = co_await connection->async_handshake(asio::ssl::stream_base::server, use_tuple);
      if (ec) {
        KELVANE_LOG_DEBUG(TARGET, "handshake failed: {}", ec.message());
      } else {
        auto task = exchange(*connection, std::move(reply));
        co_await std::move(task);
      }
    }
    // Each connection carries exactly one exchange and is then closed.
    std::error_code ignored;
    connection->next_layer().close(ignored);
  }

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    for (;;) {
      // Each accepted socket gets a strand of its own, so connections are served independently.
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(executor), use_tuple);
      // An accept error ends the loop, which includes the error produced when stop() closes the
      // acceptor.
      if (ec) co_return;
      auto connection = std::make_shared<TlsSocket>(std::move(socket), tls_context);
      {
        std::lock_guard lock(mutex);
        // Checked under the lock, so a socket accepted after stop() is dropped instead of being
        // tracked and served.
        if (stopped) co_return;
        // Connection IDs only increase and are never reused.
        open.emplace(next_connection++, connection);
      }
      kelvane_common::async::spawn(connection->next_layer().get_executor(), self->serve(connection));
    }
  }
};

LocalMountServer::LocalMountServer(asio::any_io_executor executor, MountServerOptions options)
    : state_(std::make_shared<State>(std::move(executor), std::move(options))) {
  // The PEM certificate chain and key are loaded from memory before listening starts.
  if (const auto& tls = state_->options.tls) {
    state_->tls_context.use_certificate_chain(asio::buffer(tls->certificate_pem));
    state_->tls_context.use_private_key(asio::buffer(tls->private_key_pem), asio::ssl::context::pem);
  }
  // Port 0 lets the system choose a free loopback port, which is then read back into endpoint_.
  asio::ip::tcp::endpoint listen(asio::ip::address_v4::loopback(), 0);
  state_->acceptor.open(listen.protocol());
  state_->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(listen);
  state_->acceptor.listen();
  endpoint_ = state_->acceptor.local_endpoint();
  kelvane_common::async::spawn(state_->acceptor.get_executor(), state_->accept_loop());
}

// Stopping from the destructor closes the listener and any open connections.
LocalMountServer::~LocalMountServer() { stop(); }

// Always the loopback address, with the port the system chose.
std::string LocalMountServer::address() const { return fmt::format("127.0.0.1:{}", endpoint_.port()); }

void LocalMountServer::set_grant(GrantOptions grant) {
  std::lock_guard lock(state_->mutex);
  state_->grant = std::move(grant);
}

void LocalMountServer::push_reply(MountServerReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->queue.push_back(std::move(reply));
}

void LocalMountServer::set_default_reply(MountServerReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->default_reply = std::move(reply);
}

std::size_t LocalMountServer::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

std::size_t LocalMountServer::bytes_received() const {
  std::lock_guard lock(state_->mutex);
  return state_->bytes_received;
}

std::vector<std::string> LocalMountServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

// Recomputes the signature from the decoded grant. The expiry is rendered with to_string(), which
// matches the canonical form used when signing.
bool LocalMountServer::verify_signature(const EndpointData& grant) const {
  return grant.signature == sign(grant.file_system_id, grant.endpoint, grant.endpoint_port, grant.expiry.to_string());
}

void LocalMountServer::stop() {
  std::vector<std::shared_ptr<TlsSocket>> to_close;
  {
    std::lock_guard lock(state_->mutex);
    // A second call does nothing.
    if (state_->stopped) return;
    state_->stopped = true;
    for (auto& [id, weak] : state_->open) {
      if (auto connection = weak.lock()) to_close.push_back(std::move(connection));
    }
    // Sockets accepted from now on are never added, because `stopped` is already set.
    state_->open.clear();
  }
  // The acceptor is closed on its own strand, and the pending accept then fails, which ends
  // accept_loop.
  asio::post(state_->acceptor.get_executor(), [state = state_] {
    std::error_code ignored;
    state->acceptor.close(ignored);
  });
  for (auto& connection : to_close) {
    // Each socket is closed on its own strand, so a pending read or write ends with an error and
    // its coroutine returns.
    asio::post(connection->next_layer().get_executor(), [connection] {
      std::error_code ignored;
      connection->next_layer().close(ignored);
    });
  }
}

}  // namespace tamsel_client::auth::mount::testing

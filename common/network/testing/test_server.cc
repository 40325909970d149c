/*
 * Runs a loopback server for the file protocol, over TCP or TLS, whose replies a swappable handler
 * picks. `State` owns the listener on its own strand. `accept_loop` gives each new socket a fresh
 * strand and runs `serve` there. `serve` registers a `Connection`, starts `write_loop` and runs
 * `read_loop`. `read_loop` decodes request batches, records them under `mutex` and passes the
 * handler's `ServerAction` to `dispatch`. `dispatch` turns the action into `Outgoing` items on the
 * connection's channel, and `write_loop` writes them in queue order, so the channel is the only
 * path from reading to writing. `end` closes the socket and the channel, and `serve` then drops
 * the connection from `open`.
 */
#include "common/network/testing/test_server.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>

#include "common/async/channel.h"
#include "common/async/notify.h"
#include "common/async/sleep.h"
#include "common/bytes/chain.h"
#include "common/bytes/shared_bytes.h"
#include "common/context/context_factory.h"
#include "common/network/raw/raw_encoder.h"
#include "common/network/raw/raw_protocol.h"
#include "common/network/testing/queued_answers.h"
#include "common/network/tcp_stream.h"
#include "common/network/tls/tls_stream.h"

namespace kelvane_common::network::testing {
namespace {

using proto::file_protocol::RequestOperation;
using proto::file_protocol::ResponseOperation;
// Makes awaited operations return their error code in a tuple instead of throwing.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// What `write_loop` does after writing an item's bytes: nothing, close the socket, or close it
// with a reset.
enum class Then { Nothing, Close, Reset };

// An answer to encode (`messages` under `request_id`), or bytes as they are.
struct Outgoing {
  // Written as they are when `answer` is empty.
  std::vector<std::uint8_t> bytes;
  Then then = Then::Nothing;
  // When set, the item is an answer batch and `bytes` and `then` are not used; `write_loop`
  // encodes it together with any answers queued right behind it.
  std::optional<OutgoingBatch<ResponseOperation>> answer;
};

// Encodes a full answer frame into a fresh vector; an encoder error throws. Used only where the
// frame is cut short.
std::vector<std::uint8_t> encode(std::uint64_t request_id, const std::vector<ServerResponse>& messages) {
  std::vector<std::uint8_t> bytes;
  auto encoded = raw::RawEncoder<ResponseOperation>::encode_into_buffer(NetworkRequestId{request_id}, messages, bytes);
  if (!encoded) throw std::runtime_error("test server: " + encoded.error().debug_text());
  return bytes;
}

// The socket of this process bound to `local` (the peer of one of our
// connections) is shut for writing. Tests only: the client and the server
// share the process.
void shut_down_writes_of_socket_bound_to(const asio::ip::tcp::endpoint& local) {
  // Scans this process's open descriptors by their numbers in /proc/self/fd. Entries that are not
  // numbers are skipped, and so are descriptors whose getsockname fails (non-sockets) or whose
  // address does not fit an endpoint. Only the first match is shut down.
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ignored)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
    asio::ip::tcp::endpoint bound;
    if (length > bound.capacity()) continue;
    std::memcpy(bound.data(), &address, length);
    bound.resize(length);
    if (bound == local) {
      ::shutdown(fd, SHUT_WR);
      return;
    }
  }
  // Throws if nothing matched; the exception reaches `serve`, which ends the connection.
  throw std::runtime_error("test server: no socket of this process is the peer of the connection");
}

}  // namespace

// One response per request message; each response carries only the operation id, in the same
// order.
std::vector<ServerResponse> echo_responses(const ServerRequestBatch& batch) {
  std::vector<ServerResponse> responses;
  responses.reserve(batch.messages.size());
  for (const auto& message : batch.messages) {
    auto response = std::make_shared<raw::Message<ResponseOperation>>();
    response->protobuf_message.set_operation_id(message.protobuf_message.operation_id());
    responses.push_back(std::move(response));
  }
  return responses;
}

ServerHandler echo_handler() {
  return [](const ServerRequestBatch& batch) { return ServerAction::answer(echo_responses(batch)); };
}

// The attachment is `size` bytes of one repeated byte value, so a size of 0 gives an empty
// attachment.
ServerResponse response_with_attachment(std::uint64_t operation_id, std::size_t size) {
  auto response = std::make_shared<raw::Message<ResponseOperation>>();
  response->protobuf_message.set_operation_id(operation_id);
  response->attachments.push_back(raw::Attachment::of(
      raw::FrozenChain::of(bytes::SharedBytes::from_vector(std::vector<std::byte>(size, std::byte{0x5a})))));
  return response;
}

// One accepted connection. `stream` owns the transport. The outgoing channel is made in the
// constructor, and its two ends are kept in optionals so they can be emplaced there.
struct TestServer::Connection : std::enable_shared_from_this<TestServer::Connection> {
  Connection(std::unique_ptr<AsyncStream> stream_, asio::ip::tcp::socket* socket_)
      : stream(std::move(stream_)), socket(socket_) {
    auto [sender, receiver] = async::make_channel<Outgoing>();
    out.emplace(std::move(sender));
    in.emplace(std::move(receiver));
  }

  // On the connection's strand.
  void end(Then how) {
    std::error_code ignored;
    // Zero-timeout lingering makes the close that follows send a reset instead of a normal close.
    if (how == Then::Reset) socket->set_option(asio::socket_base::linger(true, 0), ignored);
    socket->close(ignored);
    // Closing the sender lets `write_loop` drain what is queued and then stop. Sends made
    // afterwards have their result discarded by `dispatch`.
    out->close();
    // Wakes `read_loop` if it is parked after a `StopReading` or `FailPeerWrites` action.
    closed.notify_one();
  }

  std::unique_ptr<AsyncStream> stream;
  // Borrowed from `stream` and valid only while `stream` lives.
  asio::ip::tcp::socket* socket;  // inside `stream`
  std::optional<async::Sender<Outgoing>> out;
  std::optional<async::Receiver<Outgoing>> in;
  async::Notify closed;  // by `end`
};

struct TestServer::State : std::enable_shared_from_this<TestServer::State> {
  // Port 0 lets the OS choose a free port. TLS is used only when an identity is given, and only
  // then is the context loaded with the chain and key.
  State(asio::any_io_executor executor_, TestServerOptions options)
      : executor(executor_),
        strand(asio::make_strand(executor_)),
        acceptor(strand, {asio::ip::address_v4::loopback(), 0}),
        tls(options.tls_identity.has_value()),
        context(asio::ssl::context::tls_server),
        protocol(raw::RawProtocol::create(options.arena_size, context::ContextFactory(std::nullopt))),
        handler(std::move(options.handler)) {
    if (tls) {
      context.use_certificate_chain(asio::buffer(options.tls_identity->certificate_pem));
      context.use_private_key(asio::buffer(options.tls_identity->private_key_pem), asio::ssl::context::pem);
    }
  }

  asio::awaitable<void> accept_loop() {
    // Holding `self` keeps `State` alive while the loop is suspended, even after `TestServer` is
    // gone.
    auto self = shared_from_this();
    for (;;) {
      // Each socket gets a new strand, so connections run independently of the listener and of
      // each other. The loop ends once `stop` closes the acceptor and the accept fails.
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(executor), use_tuple);
      if (ec) co_return;
      std::error_code ignored;
      // Disables Nagle so that small answers are written at once.
      socket.set_option(asio::ip::tcp::no_delay(true), ignored);
      auto socket_executor = socket.get_executor();
      asio::co_spawn(socket_executor, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    auto self = shared_from_this();
    std::shared_ptr<Connection> connection;
    if (tls) {
      auto accepted = co_await tls::TlsStream::accept(std::move(socket), context.native_handle());
      // A failed TLS handshake drops the socket before it is counted or registered.
      if (!accepted) co_return;
      auto* raw_socket = &(*accepted)->socket();
      connection = std::make_shared<Connection>(std::move(*accepted), raw_socket);
    } else {
      auto stream = std::make_unique<TcpStream>(std::move(socket));
      auto* raw_socket = &stream->socket();
      connection = std::make_shared<Connection>(std::move(stream), raw_socket);
    }
    {
      // Registered before any reading starts, so `open_connections` and `wait_until_idle` see the
      // connection.
      std::lock_guard lock(mutex);
      ++accepted;
      open.insert(connection);
    }
    auto executor = connection->stream->get_executor();
    // The writer runs on the same strand as the reader, so `end` and the channel are only touched
    // from that strand.
    asio::co_spawn(executor, write_loop(connection), asio::detached);
    try {
      co_await read_loop(connection);
    } catch (const std::exception&) {
      // A read cancelled by a close (or a failed decode) ends the connection too.
    }
    // Every way out of reading ends the connection. A second `end` after `write_loop` already
    // ended it only closes things again, with errors ignored.
    connection->end(Then::Close);
    std::lock_guard lock(mutex);
    open.erase(connection);
    // Wakes `wait_until_idle`, which rechecks whether `open` is empty.
    idle.notify_all();
  }

  asio::awaitable<void> read_loop(std::shared_ptr<Connection> connection) {
    // One decoder per connection, kept across batches.
    auto decoder = protocol->new_decoder_of<RequestOperation>();
    for (;;) {
      auto batch = co_await decoder->decode_from(*connection->stream, {});
      // No batch means the peer closed or the stream failed; the connection ends.
      if (!batch) co_return;
      ServerHandler current;
      {
        std::lock_guard lock(mutex);
        ++received;
        ids.push_back(batch->request_id.value);
        // The handler is copied under the lock and called outside it, so `set_handler` from
        // another thread never races with a call in progress.
        current = handler;
      }
      if (!dispatch(connection, current(*batch), batch->request_id.value)) {
        (void)co_await connection->closed.notified();
        co_return;
      }
    }
  }

  // False when the connection is to be read no more.
  bool dispatch(const std::shared_ptr<Connection>& connection, ServerAction action, std::uint64_t request_id) {
    // Queued items keep the order of the actions that made them. A delayed answer joins the queue
    // only when its delay has passed.
    auto& out = *connection->out;
    switch (action.kind) {
      case ServerAction::Kind::StopReading:
        return false;
      case ServerAction::Kind::FailPeerWrites: {
        std::error_code error;
        // The remote endpoint of our socket is the local address of the client's socket in this
        // process.
        auto peer = connection->socket->remote_endpoint(error);
        if (error) throw std::runtime_error("test server: " + error.message());
        shut_down_writes_of_socket_bound_to(peer);
        return false;
      }
      case ServerAction::Kind::Silent:
        return true;
      case ServerAction::Kind::Malformed:
        (void)out.send(Outgoing{{1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Then::Nothing, std::nullopt});
        return true;
      case ServerAction::Kind::Undecodable: {
        // One message of one protobuf item: a tag whose varint never ends.
        std::vector<std::uint8_t> bytes(8);
        // The request id is spread over the first 8 bytes, lowest byte first: id 5 gives 05 00 00
        // 00 00 00 00 00.
        for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(request_id >> (8 * i));
        bytes.insert(bytes.end(), {1, 0, 1, 1, 2, 0, 0, 0, 0xff, 0xff});
        (void)out.send(Outgoing{std::move(bytes), Then::Nothing, std::nullopt});
        return true;
      }
      case ServerAction::Kind::Reset:
        (void)out.send(Outgoing{{}, Then::Reset, std::nullopt});
        return true;
      case ServerAction::Kind::Close:
        (void)out.send(Outgoing{{}, Then::Close, std::nullopt});
        return true;
      case ServerAction::Kind::CloseMidBatch: {
        auto bytes = encode(request_id, action.messages);
        // Keeps the first half of the frame, rounded down (41 bytes give 20), then the socket is
        // closed.
        bytes.resize(bytes.size() / 2);
        (void)out.send(Outgoing{std::move(bytes), Then::Close, std::nullopt});
        return true;
      }
      case ServerAction::Kind::Answer:
        break;
    }
    // For example, request 7 with the default unknown-id offset of 1000000 is answered as 1000007.
    const std::uint64_t id = request_id + action.id_offset;
    if (action.delay == time::Duration{0}) {
      (void)out.send(answer(id, std::move(action.messages)));
      return true;
    }
    // Runs as a separate coroutine, so reading goes on during the delay. The lambda takes the
    // connection, action and id as parameters, not as captures, so they are copied into the
    // coroutine frame and outlive this call.
    asio::co_spawn(
        connection->stream->get_executor(),
        [](std::shared_ptr<Connection> connection, ServerAction action, std::uint64_t id) -> asio::awaitable<void> {
          auto slept = co_await async::sleep_for(action.delay);
          // If the sleep does not complete, nothing is sent.
          if (!slept) co_return;
          (void)connection->out->send(answer(id, std::move(action.messages)));
        }(connection, std::move(action), id),
        asio::detached);
    return true;
  }

  static Outgoing answer(std::uint64_t id, std::vector<ServerResponse> messages) {
    return Outgoing{{}, Then::Nothing,
                    OutgoingBatch<ResponseOperation>{NetworkRequestId{id}, raw::make_batch(std::move(messages))}};
  }

  // Answers queued together go out in one write, attachments straight from
  // their buffers where the stream takes vectored writes.
  asio::awaitable<void> write_loop(std::shared_ptr<Connection> connection) {
    const raw::RawEncoder<ResponseOperation> encoder;
    std::vector<std::uint8_t> write_buffer;
    std::vector<OutgoingBatch<ResponseOperation>> answers;
    // The first non-answer item found while gathering answers; it is handled on the next turn so
    // wire order matches queue order.
    std::optional<Outgoing> carried;
    for (;;) {
      auto next = co_await next_outgoing(carried, *connection->in);
      if (!next) co_return;
      if (next->answer) {
        take_queued_answers(std::move(*next), *connection->in, answers, carried);
        // All answers gathered this turn are encoded and written together. `write_buffer` is
        // reused between writes.
        auto written = co_await encoder.encode_all_into(answers, write_buffer, *connection->stream, {});
        // A failed write stops the writer; reading goes on until the read side ends too.
        if (!written) co_return;
        continue;
      }
      if (!next->bytes.empty()) {
        asio::const_buffer buffer(next->bytes.data(), next->bytes.size());
        auto written = co_await connection->stream->write_all(std::span(&buffer, 1));
        if (!written) co_return;
      }
      if (next->then != Then::Nothing) {
        connection->end(next->then);
        co_return;
      }
    }
  }

  // On each connection's strand.
  void end_all(Then how) {
    // Copies the set under the lock and posts outside it, because each `end` must run on its
    // connection's strand and `serve` also takes `mutex` to erase entries.
    std::set<std::shared_ptr<Connection>> connections;
    {
      std::lock_guard lock(mutex);
      connections = open;
    }
    for (const auto& connection : connections) {
      asio::post(connection->stream->get_executor(), [connection, how] { connection->end(how); });
    }
  }

  // Fixed after construction.
  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> strand;
  asio::ip::tcp::acceptor acceptor;  // on `strand`
  const bool tls;
  asio::ssl::context context;
  std::shared_ptr<raw::RawProtocol> protocol;

  mutable std::mutex mutex;
  // Used only by `wait_until_idle`.
  mutable std::condition_variable idle;            // signalled when a connection ends
  ServerHandler handler;                           // guarded by mutex
  std::set<std::shared_ptr<Connection>> open;      // guarded by mutex
  std::size_t accepted = 0;                        // guarded by mutex
  std::size_t received = 0;                        // guarded by mutex
  std::vector<std::uint64_t> ids;                  // guarded by mutex
};

TestServer::TestServer(asio::any_io_executor executor, TestServerOptions options)
    : state_(std::make_shared<State>(std::move(executor), std::move(options))),
      endpoint_(state_->acceptor.local_endpoint()) {
  asio::co_spawn(state_->strand, state_->accept_loop(), asio::detached);
}

// Closes asynchronously; posted work still needs the executor to run.
TestServer::~TestServer() { stop(); }

void TestServer::set_handler(ServerHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

std::size_t TestServer::connections_accepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

std::size_t TestServer::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->open.size();
}

std::size_t TestServer::batches_received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

std::vector<std::uint64_t> TestServer::request_ids() const {
  std::lock_guard lock(state_->mutex);
  return state_->ids;
}

void TestServer::wait_until_idle() const {
  std::unique_lock lock(state_->mutex);
  // Waits for `open` to become empty, rechecking on every notification from `serve`.
  state_->idle.wait(lock, [this] { return state_->open.empty(); });
}

void TestServer::close_connections() { state_->end_all(Then::Close); }
void TestServer::reset_connections() { state_->end_all(Then::Reset); }

void TestServer::stop() {
  // The acceptor is only touched on its strand, so its close is posted there. Closing it fails the
  // pending accept and ends `accept_loop`.
  asio::post(state_->strand, [state = state_] {
    std::error_code ignored;
    state->acceptor.close(ignored);
  });
  state_->end_all(Then::Close);
}

}  // namespace kelvane_common::network::testing

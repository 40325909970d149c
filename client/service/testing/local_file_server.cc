/*
 * A loopback test server for the file protocol. It listens on one or more locations, accepts plain
 * TCP or TLS connections, decodes request batches and answers them through a per-connection
 * channel that a write loop drains. State keeps everything the connections share under one mutex.
 * Each Connection runs its read and write loops on its own strand. The first decoded batch is
 * treated as the mount handshake and every later batch as requests, answered by fault rules, a
 * reply cache keyed by client and operation id, or responders (including those a served
 * FileSystemModel installs). Tests steer it through LocalFileServer's setters and read back
 * records, counters and violations.
 */
#include "client/service/testing/local_file_server.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/ssl/context.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>

#include "client/service/testing/file_system_model.h"
#include "common/async/channel.h"
#include "common/async/sleep.h"
#include "common/bytes/chain.h"
#include "common/bytes/shared_bytes.h"
#include "common/context/context_factory.h"
#include "common/network/protocol.h"
#include "common/network/raw/raw_encoder.h"
#include "common/network/raw/raw_protocol.h"
#include "common/network/tcp_stream.h"
#include "common/network/testing/queued_answers.h"
#include "common/network/tls/tls_stream.h"

namespace tamsel_client::service::testing {
namespace {

namespace net = kelvane_common::network;
namespace raw = kelvane_common::network::raw;
namespace fp = kelvane_common::proto::file_protocol;
using ServerRequestBatch = raw::DecodedBatch<RequestOperation>;
using ServerResponse = raw::SharedMessage<ResponseOperation>;
// A completion token that makes awaited operations yield an (error, result) tuple instead of
// throwing, so accept_loop can end on an error code.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Replies kept for resent requests; the oldest go first beyond this.
constexpr std::size_t REPLY_CACHE_CAPACITY = 65536;
// Unsolicited batches take request ids counting up from here, one id per send_unsolicited call.
constexpr std::uint64_t FIRST_UNSOLICITED_ID = 0xFFFF000000000000ull;

// What write_loop does with an Outgoing that carries no answer: nothing, a plain close, or a reset
// (zero linger, then close).
enum class Then { Nothing, Close, Reset };

// One item on a connection's channel: either an answer batch to write, or no answer and a Then
// telling write_loop to end the connection.
struct Outgoing {
  Then then = Then::Nothing;
  std::optional<net::OutgoingBatch<ResponseOperation>> answer;
};

// Takes the reply by value: the response and its attachments move into the
// shared message, which the reply cache and every replay share unchanged.
ServerResponse to_message(Reply reply) {
  auto message = std::make_shared<raw::Message<ResponseOperation>>();
  message->protobuf_message = std::move(reply.response);
  for (auto& bytes : reply.attachments) {
    raw::FrozenChain chain;
    // An empty attachment still gets an entry, holding an empty chain, so the attachment count
    // always matches reply.attachments; non-empty bytes move into a shared owner that the view
    // points into, which keeps the view valid for as long as the chain holds it.
    if (!bytes.empty()) {
      auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
      const std::span<const std::byte> view(reinterpret_cast<const std::byte*>(owner->data()), owner->size());
      chain.apply_over(0, kelvane_common::bytes::SharedBytes(std::move(owner), view));
    }
    message->attachments.push_back(raw::Attachment::of(std::move(chain)));
  }
  return message;
}

// Wraps replies as one batch under the given request id, with Then::Nothing so write_loop only
// writes it.
Outgoing answer(std::uint64_t id, std::vector<ServerResponse> messages) {
  return Outgoing{Then::Nothing, net::OutgoingBatch<ResponseOperation>{net::NetworkRequestId{id},
                                                                       raw::make_batch(std::move(messages))}};
}

// These kinds replace a single message's reply. Every other kind acts on the whole batch and is
// handled in handle_requests' batch_fault switch.
bool is_message_fault(Fault::Kind kind) {
  switch (kind) {
    case Fault::Kind::Status:
    case Fault::Kind::Attachments:
    case Fault::Kind::WrongVariant:
    case Fault::Kind::MissingVariant:
      return true;
    default:
      return false;
  }
}

// Status sets the status; Attachments adds fault.attachments buffers of 16 bytes each (3 gives
// three); WrongVariant answers a ping with a mount response and anything else with a ping
// response; MissingVariant falls to default and leaves no variant set. The operation id is always
// copied, so the client can still match the reply.
Reply faulted_reply(const Fault& fault, const RequestOperation& request) {
  Reply reply;
  switch (fault.kind) {
    case Fault::Kind::Status:
      reply = Reply::status(fault.status);
      break;
    case Fault::Kind::Attachments:
      for (std::size_t i = 0; i < fault.attachments; ++i) reply.attachments.emplace_back(16, std::uint8_t{0x5a});
      break;
    case Fault::Kind::WrongVariant:
      if (request.has_ping()) {
        reply.response.mutable_mount_response();
      } else {
        reply.response.mutable_ping_response();
      }
      break;
    default:
      break;
  }
  reply.response.set_operation_id(request.operation_id());
  return reply;
}

}  // namespace

// The raw integer is cast without checking that it names a ResponseStatus.
Reply Reply::status(std::int32_t raw) {
  Reply reply;
  reply.response.set_status(static_cast<fp::ResponseStatus>(raw));
  return reply;
}

// Per-connection state. `stream` owns the socket; `socket` is a raw pointer into it, used for
// closing and setting linger. Any thread may queue on `out`, while only write_loop reads `in`.
struct LocalFileServer::Connection : std::enable_shared_from_this<LocalFileServer::Connection> {
  Connection(std::unique_ptr<net::AsyncStream> stream_, asio::ip::tcp::socket* socket_, std::uint64_t id_,
             std::size_t location_)
      : stream(std::move(stream_)), socket(socket_), id(id_), location(location_) {
    // Both channel ends exist before serve starts either loop, so an answer sent during the
    // handshake is never lost for want of a receiver.
    auto [sender, receiver] = kelvane_common::async::make_channel<Outgoing>();
    out.emplace(std::move(sender));
    in.emplace(std::move(receiver));
  }

  // On the connection's strand.
  void end(Then how) {
    // Errors are ignored because serve ends every connection again after its read loop, so a
    // second call meets an already closed socket. Closing the socket makes a pending read in
    // read_loop fail, and closing `out` stops further answers from being queued.
    std::error_code ignored;
    if (how == Then::Reset) socket->set_option(asio::socket_base::linger(true, 0), ignored);
    socket->close(ignored);
    out->close();
  }

  std::unique_ptr<net::AsyncStream> stream;
  asio::ip::tcp::socket* socket;  // inside `stream`
  const std::uint64_t id;
  const std::size_t location;
  std::optional<kelvane_common::async::Sender<Outgoing>> out;
  std::optional<kelvane_common::async::Receiver<Outgoing>> in;
  // On the connection's strand.
  bool handshaken = false;
  // Taken from the handshake's mount request, or left at 0 if there was none. It keys the reply
  // cache, the applied counts and the in-flight slots.
  std::uint64_t client_id = 0;
};

struct LocalFileServer::State : std::enable_shared_from_this<LocalFileServer::State> {
  // One per location. The acceptor binds to loopback port 0 so the system picks a free port, and
  // `endpoint` is read back after binding and returned by endpoint().
  struct Listener {
    explicit Listener(asio::any_io_executor executor)
        : strand(asio::make_strand(executor)), acceptor(strand, {asio::ip::address_v4::loopback(), 0}) {}
    asio::strand<asio::any_io_executor> strand;
    asio::ip::tcp::acceptor acceptor;  // on `strand`
    asio::ip::tcp::endpoint endpoint;
  };

  // Both `options.proof_check` and `options.mount_response` are moved in, so they must not be read
  // from `options` afterwards.
  State(asio::any_io_executor executor_, LocalFileServerOptions options)
      : executor(executor_),
        tls(options.tls.has_value()),
        context(asio::ssl::context::tls_server),
        protocol(raw::RawProtocol::create(4, kelvane_common::context::ContextFactory(std::nullopt))),
        record_requests(options.record_requests),
        name_client_directories(options.name_client_directories),
        proof_check(std::move(options.proof_check)),
        mount_response(std::move(options.mount_response)) {
    if (tls) {
      context.use_certificate_chain(asio::buffer(options.tls->certificate_pem));
      context.use_private_key(asio::buffer(options.tls->private_key_pem), asio::ssl::context::pem);
    }
    // At least one listener is made even when `options.locations` is 0.
    for (std::size_t i = 0; i < std::max<std::size_t>(options.locations, 1); ++i) {
      auto listener = std::make_unique<Listener>(executor);
      listener->endpoint = listener->acceptor.local_endpoint();
      listeners.push_back(std::move(listener));
    }
  }

  // Runs on the listener's strand. Each accepted socket gets a fresh strand of its own, and any
  // accept error, including the one caused by stop_listener closing the acceptor, ends the loop.
  asio::awaitable<void> accept_loop(std::size_t location) {
    // Holding `self` keeps State alive while the coroutine is suspended, even after
    // LocalFileServer has been destroyed.
    auto self = shared_from_this();
    auto& acceptor = listeners[location]->acceptor;
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(executor), use_tuple);
      if (ec) co_return;
      std::error_code ignored;
      socket.set_option(asio::ip::tcp::no_delay(true), ignored);
      auto socket_executor = socket.get_executor();
      asio::co_spawn(socket_executor, serve(std::move(socket), location), asio::detached);
    }
  }

  asio::awaitable<void> serve(asio::ip::tcp::socket socket, std::size_t location) {
    auto self = shared_from_this();
    std::uint64_t id;
    {
      std::lock_guard lock(mutex);
      id = ++accepted;
    }
    std::shared_ptr<Connection> connection;
    if (tls) {
      auto accepted_stream = co_await net::tls::TlsStream::accept(std::move(socket), context.native_handle());
      if (!accepted_stream) co_return;
      auto* raw_socket = &(*accepted_stream)->socket();
      connection = std::make_shared<Connection>(std::move(*accepted_stream), raw_socket, id, location);
    } else {
      auto stream = std::make_unique<net::TcpStream>(std::move(socket));
      auto* raw_socket = &stream->socket();
      connection = std::make_shared<Connection>(std::move(stream), raw_socket, id, location);
    }
    {
      std::lock_guard lock(mutex);
      // The check is done under the same lock as the insert into `open`. A connection accepted
      // just before stop_listener is not yet in `open`, so end_connections would miss it; it is
      // closed here instead.
      if (stopped_locations.contains(location)) {
        connection->end(Then::Close);
        co_return;
      }
      open.insert(connection);
    }
    // The write loop shares the connection's strand with the read loop, so end() is only ever
    // called from that strand.
    asio::co_spawn(connection->stream->get_executor(), write_loop(connection), asio::detached);
    try {
      co_await read_loop(connection);
    } catch (const std::exception&) {
      // A read cancelled by a close (or a failed decode) ends the connection too.
    }
    // The connection is closed before it leaves `open`, and idle is notified last so
    // wait_until_idle wakes only after open_connections has dropped.
    connection->end(Then::Close);
    std::lock_guard lock(mutex);
    open.erase(connection);
    idle.notify_all();
  }

  asio::awaitable<void> read_loop(std::shared_ptr<Connection> connection) {
    auto decoder = protocol->new_decoder_of<RequestOperation>();
    for (;;) {
      auto batch = co_await decoder->decode_from(*connection->stream, {});
      // An empty result ends the loop, for example at end of stream.
      if (!batch) co_return;
      if (!connection->handshaken) {
        handle_handshake(connection, *batch);
      } else {
        handle_requests(connection, *batch);
      }
    }
  }

  // The handshake must be exactly one message with operation id 0 and a mount request, and no
  // slot, user, commands or attachments. Each breach is appended to `violation`; for example, two
  // messages whose first has operation id 5 give "2 messages operation id not 0;". Violations are
  // only recorded, and the reply still follows the queued or default handshake reply.
  void handle_handshake(const std::shared_ptr<Connection>& connection, const ServerRequestBatch& batch) {
    connection->handshaken = true;
    HandshakeRecord record;
    record.connection = connection->id;
    record.location = connection->location;
    std::string violation;
    if (batch.messages.size() != 1) violation = fmt::format("{} messages", batch.messages.size());
    if (!batch.messages.empty()) {
      const auto& request = batch.messages.front().protobuf_message;
      record.operation_id = request.operation_id();
      if (request.has_traceparent()) record.traceparent = request.traceparent();
      if (request.has_mount_request()) record.request = request.mount_request();
      if (request.operation_id() != 0) violation += " operation id not 0;";
      if (!request.has_mount_request()) violation += " no mount request;";
      if (request.has_slot()) violation += " slot;";
      if (request.has_user()) violation += " user;";
      if (request.commands_size() != 0) violation += " commands;";
      if (batch.messages.front().attachments) violation += " attachments;";
    }
    record.violation = violation;
    // record.request stays default-constructed when no mount request came, so the client id is
    // then 0.
    connection->client_id = record.request.client_id();

    HandshakeReply reply = HandshakeReply::ok();
    std::optional<MountResponse> response;
    std::function<bool(const std::string&)> check;
    std::shared_ptr<FileSystemModel> served_model;
    {
      std::lock_guard lock(mutex);
      handshakes.push_back(record);
      // Each handshake consumes at most one queued reply, oldest first, and gets Ok once the queue
      // is empty.
      if (!handshake_replies.empty()) {
        reply = handshake_replies.front();
        handshake_replies.pop_front();
      }
      response = mount_response;
      check = proof_check;
      // The slot limit comes only from the configured mount response, not from the fields the
      // model fills in below.
      if (response && response->has_max_concurrent_operations()) {
        announced_limit = response->max_concurrent_operations();
      }
      served_model = model;
    }
    if (served_model && name_client_directories) {
      if (!response) response.emplace();
      response->set_client_directory_inode_id(served_model->client_directory(connection->client_id));
    }
    if (served_model) {
      // The model's marks are the truth a client must learn at mount.
      auto marks = served_model->immutable_subtrees();
      // A response is created only if one is configured or the model has marks, so with neither,
      // Ok sends a reply carrying no mount response.
      if (response || !marks.empty()) {
        if (!response) response.emplace();
        response->clear_immutable_subtrees();
        for (auto inode : marks) response->add_immutable_subtrees()->set_inode_id(inode);
      }
    }
    // A failed proof check overrides whatever reply was queued, Silence included, even though that
    // queued reply was already consumed.
    if (check && !check(record.request.mount_server_response())) {
      reply = HandshakeReply::with_status(fp::PermissionDenied);
    }
    std::vector<ServerResponse> replies;
    switch (reply.kind) {
      // Silence leaves the handshake unanswered while the connection stays open.
      case HandshakeReply::Kind::Silence:
        return;
      case HandshakeReply::Kind::Status:
        replies.push_back(to_message(Reply::status(reply.status)));
        break;
      case HandshakeReply::Kind::TwoMessages:
        replies.push_back(to_message(Reply::ok()));
        replies.push_back(to_message(Reply::ok()));
        break;
      case HandshakeReply::Kind::Ok: {
        Reply ok;
        if (response) *ok.response.mutable_mount_response() = *response;
        replies.push_back(to_message(std::move(ok)));
        break;
      }
    }
    (void)connection->out->send(answer(batch.request_id.value, replies));
  }

  // The reply of one request message that no fault replaced.
  Reply compute_reply(const RequestOperation& request, const ContextResponder& responder,
                      const RequestContext& context) {
    Reply reply;
    // A ping echoes the client's timestamp and adds the server's receive time. A failure report is
    // stored and answered with just the operation id, as is any request without a responder.
    if (request.has_ping()) {
      auto* ping = reply.response.mutable_ping_response();
      ping->set_client_send_timestamp_ns(request.ping().client_send_timestamp_ns());
      auto since_epoch = kelvane_common::time::system_now().time_since_epoch();
      ping->set_server_receive_timestamp_ns(
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count()));
    } else if (request.has_report_client_failure()) {
      // compute_reply runs outside handle_requests' planning lock, so it takes the mutex itself.
      std::lock_guard lock(mutex);
      failure_reports.push_back(request.report_client_failure());
    } else if (responder) {
      reply = responder(request, context);
    }
    reply.response.set_operation_id(request.operation_id());
    return reply;
  }

  // Works in two phases. Under the lock it records each message, matches fault rules, accounts
  // slots and looks up the reply cache. Outside the lock it computes replies, so responders such
  // as the model run without holding the mutex. Finally it applies the batch fault, if any, and
  // queues the answer.
  void handle_requests(const std::shared_ptr<Connection>& connection, const ServerRequestBatch& batch) {
    // The pointers point into `batch` and are valid only during this call.
    struct Planned {
      const raw::DecodedMessage<RequestOperation>* message;
      const RequestOperation* request;
      std::optional<Fault> message_fault;
      ServerResponse cached;
      ContextResponder responder;
    };
    std::vector<Planned> planned;
    planned.reserve(batch.messages.size());
    std::optional<Fault> batch_fault;
    std::vector<std::uint32_t> slots;
    const std::uint64_t client = connection->client_id;
    {
      std::lock_guard lock(mutex);
      for (const auto& message : batch.messages) {
        const auto& request = message.protobuf_message;
        // The index counts request messages from 0 across all connections, so a rule with nth 3
        // matches the fourth message the server sees.
        const std::size_t index = messages_seen++;
        RequestRecord record;
        record.connection = connection->id;
        record.location = connection->location;
        record.request_id = batch.request_id.value;
        record.client_id = client;
        record.operation_id = request.operation_id();
        if (request.has_slot()) record.slot = request.slot();
        if (request.has_user()) record.user = std::pair(request.user().uid(), request.user().gid());
        if (request.has_traceparent()) record.traceparent = request.traceparent();
        record.variant = request.request_data_case();
        record.commands = static_cast<std::size_t>(request.commands_size());
        if (message.attachments) {
          for (const auto& [start, end] : message.attachments->ranges()) record.attachment_lengths.push_back(end - start);
        }

        Planned plan{&message, &request, std::nullopt, nullptr, {}};
        // Rules are tried in the order they were added, and the first match with times left wins
        // and uses one of its times. A rule for operation X with times 2 faults the first two X
        // messages and is skipped afterwards. Only the first batch-level match in a batch takes
        // effect; later ones still use up their times.
        for (auto& rule : faults) {
          if (rule.times == 0) continue;
          const bool matches = ((rule.operation && *rule.operation == request.request_data_case()) ||
                                (rule.nth && *rule.nth == index)) &&
                               (!rule.only_if || rule.only_if(request));
          if (!matches) continue;
          --rule.times;
          record.faulted = true;
          if (is_message_fault(rule.fault.kind)) {
            plan.message_fault = rule.fault;
          } else if (!batch_fault) {
            batch_fault = rule.fault;
          }
          break;
        }

        // A slot at or above the announced limit is reported but still tracked. A slot already in
        // flight for the same client is reported and not added to `slots`, so answering this batch
        // will not free the earlier holder's slot.
        if (request.has_slot()) {
          const std::uint32_t slot = request.slot();
          if (announced_limit && slot >= *announced_limit) {
            slot_violations.push_back(
                fmt::format("client {} used slot {} at or above the limit {}", client, slot, *announced_limit));
          }
          if (!in_flight[client].insert(slot).second) {
            slot_violations.push_back(fmt::format("client {} has two requests in flight on slot {}", client, slot));
          } else {
            slots.push_back(slot);
          }
        }

        // The cache is consulted only when no message fault applies, and operation id 0 is never
        // replayed.
        if (!plan.message_fault) {
          auto cached = reply_cache.find({client, request.operation_id()});
          if (cached != reply_cache.end() && request.operation_id() != 0) {
            plan.cached = cached->second;
            record.replayed = true;
          } else {
            auto found = responders.find(request.request_data_case());
            if (found != responders.end()) plan.responder = found->second;
          }
        }
        // `messages_seen` counts every message, while records are kept only when record_requests
        // is set.
        if (record_requests) records.push_back(std::move(record));
        planned.push_back(std::move(plan));
      }
    }

    std::vector<ServerResponse> replies;
    replies.reserve(planned.size());
    for (auto& plan : planned) {
      if (plan.message_fault) {
        replies.push_back(to_message(faulted_reply(*plan.message_fault, *plan.request)));
      } else if (plan.cached) {
        replies.push_back(std::move(plan.cached));
      } else {
        RequestContext context{client, connection->location, {}};
        if (plan.message->attachments) {
          // The spans point into the batch's lease, which outlives the call.
          for (std::size_t i = 0; i < plan.message->attachments->size(); ++i) {
            context.attachments.push_back(plan.message->attachments->get_owned(i).get());
          }
        }
        auto computed = compute_reply(*plan.request, plan.responder, context);
        // A read (100 to 199) changes nothing, so a resend of one whose reply
        // carries data is answered afresh: the server keeps no copies of
        // the bytes it served.
        const int variant = static_cast<int>(plan.request->request_data_case());
        // For example, a read whose reply has one attachment is not cached, while a read with no
        // attachments, or any write, is.
        const bool keep = !(variant >= 100 && variant < 200 && !computed.attachments.empty());
        auto reply = to_message(std::move(computed));
        std::lock_guard lock(mutex);
        const std::pair key{client, plan.request->operation_id()};
        // applied counts each computation of a key, including uncached reads, so a resent read
        // comes back with 2. Only the first computation puts the key into cache_order, so each key
        // appears there once.
        const bool first = ++applied[key] == 1;
        // emplace leaves an existing entry untouched: operation id 0 is recomputed on every
        // request, but only its first reply stays stored.
        if (keep) reply_cache.emplace(key, reply);
        if (first) {
          cache_order.push_back(key);
          if (cache_order.size() > REPLY_CACHE_CAPACITY) {
            // The oldest operation is forgotten whole: a long-running server
            // (the demo's) keeps bounded state.
            reply_cache.erase(cache_order.front());
            // Eviction also drops the applied count, so applied() reports 0 for the forgotten key.
            // The 65537th distinct key evicts the first one.
            applied.erase(cache_order.front());
            cache_order.pop_front();
          }
        }
        replies.push_back(std::move(reply));
      }
    }

    // Captures copies of `self` and `slots`, so Hold and Delay can free the slots long after this
    // call has returned.
    auto answered = [self = shared_from_this(), client, slots] {
      std::lock_guard lock(self->mutex);
      auto& held = self->in_flight[client];
      for (auto slot : slots) held.erase(slot);
    };

    const std::uint64_t id = batch.request_id.value;
    if (batch_fault) {
      switch (batch_fault->kind) {
        case Fault::Kind::Drop:
          // Drop frees the slots and never answers the batch, though its replies were already
          // computed and cached.
          answered();
          return;
        case Fault::Kind::Close:
        case Fault::Kind::Reset:
          answered();
          (void)connection->out->send(
              Outgoing{batch_fault->kind == Fault::Kind::Close ? Then::Close : Then::Reset, std::nullopt});
          return;
        case Fault::Kind::StopListener:
          answered();
          // This also closes the current connection, since end_connections closes every open
          // connection at the stopped location.
          stop_listener(connection->location);
          return;
        case Fault::Kind::ExtraReply: {
          replies.push_back(to_message(Reply::ok()));
          break;
        }
        case Fault::Kind::MissingReply:
          if (!replies.empty()) replies.pop_back();
          break;
        case Fault::Kind::SwappedReplies:
          if (replies.size() >= 2) std::swap(replies[0], replies[1]);
          break;
        // Slots stay in flight until release_held runs `answered`; max_held records the highest
        // number of answers held at once.
        case Fault::Kind::Hold: {
          std::lock_guard lock(mutex);
          held.push_back(Held{connection, answer(id, replies), answered});
          max_held = std::max(max_held, held.size());
          return;
        }
        case Fault::Kind::Delay:
          asio::co_spawn(
              connection->stream->get_executor(),
              [](std::shared_ptr<Connection> connection, kelvane_common::time::Duration delay, Outgoing outgoing,
                 std::function<void()> answered) -> asio::awaitable<void> {
                auto slept = co_await kelvane_common::async::sleep_for(delay);
                // The slots are freed even when the sleep fails, and in that case the answer is
                // never sent.
                answered();
                if (!slept) co_return;
                (void)connection->out->send(std::move(outgoing));
              }(connection, batch_fault->delay, answer(id, replies), answered),
              asio::detached);
          return;
        default:
          break;
      }
    }
    // Answered before it is written: the client may resend the slot as soon
    // as it reads the reply.
    answered();
    (void)connection->out->send(answer(id, replies));
  }

  // Answers queued together go out in one write.
  asio::awaitable<void> write_loop(std::shared_ptr<Connection> connection) {
    // Encodes the queued answers and writes them; a failed write ends the loop without ending the
    // connection itself.
    const raw::RawEncoder<ResponseOperation> encoder;
    std::vector<std::uint8_t> write_buffer;
    std::vector<net::OutgoingBatch<ResponseOperation>> answers;
    std::optional<Outgoing> carried;
    for (;;) {
      // `carried` passes an item between next_outgoing and take_queued_answers from one round to
      // the next.
      auto next = co_await net::testing::next_outgoing(carried, *connection->in);
      if (!next) co_return;
      if (next->answer) {
        net::testing::take_queued_answers(std::move(*next), *connection->in, answers, carried);
        auto written = co_await encoder.encode_all_into(answers, write_buffer, *connection->stream, {});
        if (!written) co_return;
        continue;
      }
      // An item with neither an answer nor a Then is skipped.
      if (next->then != Then::Nothing) {
        connection->end(next->then);
        co_return;
      }
    }
  }

  // Takes a snapshot under the lock, then posts end() to each connection's executor so the socket
  // is touched only on its strand. An empty `location` means every location.
  void end_connections(Then how, std::optional<std::size_t> location) {
    std::vector<std::shared_ptr<Connection>> connections;
    {
      std::lock_guard lock(mutex);
      for (const auto& connection : open) {
        if (!location || connection->location == *location) connections.push_back(connection);
      }
    }
    for (const auto& connection : connections) {
      asio::post(connection->stream->get_executor(), [connection, how] { connection->end(how); });
    }
  }

  void stop_listener(std::size_t location) {
    {
      std::lock_guard lock(mutex);
      // Stopping is permanent: nothing ever removes a location from this set. Marking it first
      // makes serve refuse connections that race with the close.
      stopped_locations.insert(location);
    }
    auto* listener = listeners[location].get();
    // The acceptor is closed on its own strand, which ends accept_loop. `self` keeps State, and
    // with it the listener, alive until this handler runs.
    asio::post(listener->strand, [self = shared_from_this(), listener] {
      std::error_code ignored;
      listener->acceptor.close(ignored);
    });
    end_connections(Then::Close, location);
  }

  // Fixed after construction.
  asio::any_io_executor executor;
  const bool tls;
  asio::ssl::context context;
  std::shared_ptr<raw::RawProtocol> protocol;
  std::vector<std::unique_ptr<Listener>> listeners;
  const bool record_requests;
  const bool name_client_directories;

  mutable std::mutex mutex;
  mutable std::condition_variable idle;  // signalled when a connection ends
  // Everything below is guarded by `mutex`.
  std::function<bool(const std::string&)> proof_check;
  std::optional<MountResponse> mount_response;
  // Overwritten by each handshake whose configured mount response sets a limit, and shared by all
  // clients.
  std::optional<std::uint32_t> announced_limit;
  std::deque<HandshakeReply> handshake_replies;
  std::map<RequestCase, ContextResponder> responders;
  std::shared_ptr<FileSystemModel> model;
  std::vector<FaultRule> faults;
  std::set<std::shared_ptr<Connection>> open;
  std::set<std::size_t> stopped_locations;
  std::size_t accepted = 0;
  std::size_t messages_seen = 0;
  std::uint64_t next_unsolicited = FIRST_UNSOLICITED_ID;
  std::vector<RequestRecord> records;
  std::vector<HandshakeRecord> handshakes;
  std::vector<fp::ReportClientFailure> failure_reports;
  std::vector<std::string> slot_violations;
  // The slots each client currently has in flight, keyed by client id.
  std::map<std::uint64_t, std::set<std::uint32_t>> in_flight;
  // Keyed by (client id, operation id); counts how many times a reply was computed rather than
  // replayed.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> applied;
  std::map<std::pair<std::uint64_t, std::uint64_t>, ServerResponse> reply_cache;
  // Insertion order of the keys in `applied`, oldest first, used for eviction.
  std::deque<std::pair<std::uint64_t, std::uint64_t>> cache_order;
  // Answers of Hold faults, oldest first.
  struct Held {
    std::shared_ptr<Connection> connection;
    Outgoing outgoing;
    std::function<void()> answered;
  };
  std::deque<Held> held;
  std::size_t max_held = 0;
};

// `options` is copied into State, so options.model is still present here. serve_model runs before
// the accept loops start, so even the first connection sees the model.
LocalFileServer::LocalFileServer(asio::any_io_executor executor, LocalFileServerOptions options)
    : state_(std::make_shared<State>(std::move(executor), options)) {
  if (options.model) serve_model(std::move(options.model));
  for (std::size_t i = 0; i < state_->listeners.size(); ++i) {
    asio::co_spawn(state_->listeners[i]->strand, state_->accept_loop(i), asio::detached);
  }
}

// State can outlive this object while coroutines still hold `self`.
LocalFileServer::~LocalFileServer() { stop(); }

std::size_t LocalFileServer::locations() const { return state_->listeners.size(); }

asio::ip::tcp::endpoint LocalFileServer::endpoint(std::size_t location) const {
  return state_->listeners.at(location)->endpoint;
}

void LocalFileServer::set_mount_response(std::optional<MountResponse> response) {
  std::lock_guard lock(state_->mutex);
  state_->mount_response = std::move(response);
}

void LocalFileServer::push_handshake_reply(HandshakeReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->handshake_replies.push_back(reply);
}

// Adapts a responder that ignores the context.
void LocalFileServer::set_responder(RequestCase operation, Responder responder) {
  set_responder(operation, ContextResponder([responder = std::move(responder)](
                                                const RequestOperation& request, const RequestContext&) {
                  return responder(request);
                }));
}

void LocalFileServer::set_responder(RequestCase operation, ContextResponder responder) {
  std::lock_guard lock(state_->mutex);
  state_->responders[operation] = std::move(responder);
}

// Replaces the responders only for the model's variants and keeps the others. The model is also
// used by later handshakes.
void LocalFileServer::serve_model(std::shared_ptr<FileSystemModel> model) {
  std::lock_guard lock(state_->mutex);
  for (auto variant : FileSystemModel::served_variants()) {
    state_->responders[variant] = [model](const RequestOperation& request, const RequestContext& context) {
      return model->handle(request, context);
    };
  }
  state_->model = std::move(model);
}

std::shared_ptr<FileSystemModel> LocalFileServer::model() const {
  std::lock_guard lock(state_->mutex);
  return state_->model;
}

void LocalFileServer::add_fault(FaultRule rule) {
  std::lock_guard lock(state_->mutex);
  state_->faults.push_back(rule);
}

void LocalFileServer::clear_faults() {
  std::lock_guard lock(state_->mutex);
  state_->faults.clear();
}

// Each call uses one new id for every connection. It is sent to every open connection, including
// those whose handshake has not arrived yet, and the sends happen outside the lock.
void LocalFileServer::send_unsolicited(const std::vector<ResponseOperation>& messages) {
  std::vector<ServerResponse> replies;
  for (const auto& message : messages) replies.push_back(to_message(Reply{message, {}}));
  std::vector<std::shared_ptr<Connection>> connections;
  std::uint64_t id;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->next_unsolicited++;
    connections.assign(state_->open.begin(), state_->open.end());
  }
  for (const auto& connection : connections) (void)connection->out->send(answer(id, replies));
}

std::vector<RequestRecord> LocalFileServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

std::vector<HandshakeRecord> LocalFileServer::handshakes() const {
  std::lock_guard lock(state_->mutex);
  return state_->handshakes;
}

std::vector<fp::ReportClientFailure> LocalFileServer::failure_reports() const {
  std::lock_guard lock(state_->mutex);
  return state_->failure_reports;
}

std::vector<std::string> LocalFileServer::slot_violations() const {
  std::lock_guard lock(state_->mutex);
  return state_->slot_violations;
}

// Returns 0 for a key never computed or already evicted.
std::size_t LocalFileServer::applied(std::uint64_t client_id, std::uint64_t operation_id) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->applied.find({client_id, operation_id});
  return it == state_->applied.end() ? 0 : it->second;
}

std::size_t LocalFileServer::connections_accepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

std::size_t LocalFileServer::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->open.size();
}

std::size_t LocalFileServer::request_messages() const {
  std::lock_guard lock(state_->mutex);
  return state_->messages_seen;
}

std::size_t LocalFileServer::held() const {
  std::lock_guard lock(state_->mutex);
  return state_->held.size();
}

std::size_t LocalFileServer::max_held() const {
  std::lock_guard lock(state_->mutex);
  return state_->max_held;
}

// Releases up to `count` answers, oldest first, and returns how many were released. Slots are
// freed before sending, and each send is posted to the connection's strand.
std::size_t LocalFileServer::release_held(std::size_t count) {
  std::vector<State::Held> going;
  {
    std::lock_guard lock(state_->mutex);
    while (going.size() < count && !state_->held.empty()) {
      going.push_back(std::move(state_->held.front()));
      state_->held.pop_front();
    }
  }
  for (auto& answer : going) {
    answer.answered();
    auto connection = answer.connection;
    asio::post(connection->stream->get_executor(),
               [connection, outgoing = std::move(answer.outgoing)]() mutable {
                 (void)connection->out->send(std::move(outgoing));
               });
  }
  return going.size();
}

void LocalFileServer::close_connections() { state_->end_connections(Then::Close, std::nullopt); }
void LocalFileServer::reset_connections() { state_->end_connections(Then::Reset, std::nullopt); }
void LocalFileServer::stop_listener(std::size_t location) { state_->stop_listener(location); }

// Cleared answers never run `answered`, so their slots stay in flight. Stopping every listener
// also closes every open connection.
void LocalFileServer::stop() {
  {
    // Held answers keep their connections: they go unanswered.
    std::lock_guard lock(state_->mutex);
    state_->held.clear();
  }
  for (std::size_t i = 0; i < state_->listeners.size(); ++i) state_->stop_listener(i);
}

// Returns true once no connection is open, or false when `limit` passes first. The predicate is
// checked under the mutex.
bool LocalFileServer::wait_until_idle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->idle.wait_for(lock, limit, [this] { return state_->open.empty(); });
}

// An empty proof is rejected without calling `verify`.
std::function<bool(const std::string&)> grant_proof_check(std::function<bool(const std::string&)> verify) {
  return [verify = std::move(verify)](const std::string& proof) { return !proof.empty() && verify(proof); };
}

ResponseHint attributes_hint(std::uint64_t inode, bool with_attributes, bool with_nonce) {
  ResponseHint hint;
  hint.mutable_inode_location()->set_inode_id(inode);
  // mutable_inode_attributes always creates the attribute block, so it is present even when both
  // flags are false.
  auto* attributes = hint.mutable_inode_attributes();
  if (with_attributes) {
    attributes->mutable_attributes()->set_inode_id(inode);
    attributes->mutable_attributes()->set_size(4096);
  }
  if (with_nonce) {
    attributes->mutable_journal_nonce()->set_epoch(1);
    attributes->mutable_journal_nonce()->set_nonce(7);
  }
  return hint;
}

ResponseHint directory_entry_hint(std::uint64_t directory, std::string name, std::uint64_t child) {
  ResponseHint hint;
  hint.mutable_inode_location()->set_inode_id(directory);
  auto* entry = hint.mutable_directory_entries();
  entry->set_name(std::move(name));
  entry->mutable_inode_location()->set_inode_id(child);
  return hint;
}

ResponseHint file_data_hint(std::uint64_t inode, std::optional<std::uint64_t> offset, std::string data) {
  ResponseHint hint;
  hint.mutable_inode_location()->set_inode_id(inode);
  if (offset) hint.set_offset(*offset);
  hint.set_file_data(std::move(data));
  return hint;
}

ResponseHint hint_without_location() {
  // Starts from a complete file-data hint and then clears only its location.
  ResponseHint hint = file_data_hint(5, 0, "orphan");
  hint.clear_inode_location();
  return hint;
}

// Carries a location and nothing else.
ResponseHint hint_without_data(std::uint64_t inode) {
  ResponseHint hint;
  hint.mutable_inode_location()->set_inode_id(inode);
  return hint;
}

}  // namespace tamsel_client::service::testing

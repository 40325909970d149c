// TlsStream: the TLS AsyncStream over a TCP socket.
//
// Built by `TlsStream::connect`, which runs the client handshake with a
// shared TlsClientConfig and verifies the server: the chain against the
// config's trust anchors, and the certificate against the server name (the
// DNS name, sent as SNI too, or the IP address, for which no SNI is sent).
// `accept` runs the server handshake instead (the test servers use it).
//
// OpenSSL works on buffers of this stream here, not on the socket, through a
// small BIO of our own: a read takes as much ciphertext as the socket holds
// (up to 1 MiB) into the stream's buffer, where the engine decrypts it
// record after record, as many as the caller's buffer takes; a write
// encrypts plaintext into the stream's output buffer and hands all of its
// records to the socket in one write. Ciphertext is never copied between
// intermediate buffers, and the number of socket operations per MiB stays
// small. Small pieces of a vectored write are gathered into one record;
// large ones are encrypted where they lie, so the stream takes vectored
// writes without a copy of its own.
//
// Threading rule (see AsyncStream): the socket's executor is a strand; one
// read and one write may be outstanding at once, both started on that
// strand, so a reader task and a writer task can share one TlsStream. Records
// the TLS engine makes while reading (an alert refusing a renegotiation, a
// key-update answer) are sent by the read itself when no write is under
// way, else by that write; one sender at a time. At most 1 MiB of them may
// wait for a write that does not end (the read then fails with
// no_buffer_space), and buffers a burst grew are given back once empty.
//
// Cancellation: a read cancelled while it waits for the socket took no
// byte; ciphertext already read stays in the engine for the next read. The
// answers a read sends wait for the socket under the read's cancellation
// too (a peer that floods requests for answers and stops reading cannot
// hold a read), and what a cancelled send left goes out first with the next
// read or write. A read given a slot of its own holds its cancellation for
// the whole read, not only while one of its waits is pending: emitted at
// any point (during a wait, between two sends, just before a wait), it ends
// the read at its next step with operation_aborted.
//
// End of stream: a read returns 0 after the peer's close_notify; a peer that
// closes TCP without one makes the read fail with asio's stream_truncated.
// `shutdown` sends our close_notify and keeps the read side open.
#pragma once

#include <asio/cancellation_signal.hpp>
#include <asio/ip/tcp.hpp>
#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/notify.h"
#include "common/network/stream.h"
#include "common/network/tls/config.h"
#include "common/network/tls/server_name.h"

namespace kelvane_common::network::tls {

class TlsStream final : public AsyncStream {
 public:
  // Runs the client handshake. The error is the failure's debug text, such as
  // `TlsError { message: "certificate verify failed", verification: "certificate has expired" }`.
  [[nodiscard]] static asio::awaitable<Result<std::unique_ptr<TlsStream>, std::string>> connect(
      asio::ip::tcp::socket socket, std::shared_ptr<const TlsClientConfig> config, ServerName server_name);

  // Runs the server handshake with `context`'s certificate and key (for test
  // servers); the error is a debug text as above.
  [[nodiscard]] static asio::awaitable<Result<std::unique_ptr<TlsStream>, std::string>> accept(
      asio::ip::tcp::socket socket, SSL_CTX* context);

  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  asio::any_io_executor get_executor() override { return socket_.get_executor(); }
  using AsyncStream::read_some;
  asio::awaitable<Result<std::size_t, std::error_code>> read_some(asio::mutable_buffer buffer,
                                                                  asio::cancellation_slot cancel) override;
  asio::awaitable<Result<void, std::error_code>> write_all(std::span<const asio::const_buffer> buffers) override;
  asio::awaitable<Result<void, std::error_code>> flush() override;
  asio::awaitable<Result<void, std::error_code>> shutdown() override;
  bool is_write_vectored() const override { return true; }
  void close() override;
  std::optional<asio::ip::tcp::endpoint> remote_endpoint() const override;
  std::optional<asio::ip::tcp::endpoint> local_endpoint() const override;

  // The negotiated protocol version ("TLSv1_3", "TLSv1_2") and cipher suite
  // (its IANA name, such as "TLS_AES_128_GCM_SHA256"); absent before a
  // handshake completed.
  [[nodiscard]] std::optional<std::string> protocol_version() const;
  [[nodiscard]] std::optional<std::string> cipher_suite() const;

  asio::ip::tcp::socket& socket() { return socket_; }

  // The steps of a read with a slot of its own at which its cancellation is
  // looked at; for tests, which emit a cancellation at each of them.
  enum class ReadStep : std::uint8_t {
    Sent,            // an answer went (partly) out to the socket, more may follow
    WaitingForRoom,  // about to wait for room in the socket to send answers
    WaitingForData,  // about to read (or wait for) ciphertext from the socket
  };
  void set_read_step_hook(std::function<void(ReadStep)> hook) { read_step_hook_ = std::move(hook); }

 private:
  // The cancellation of one read with a slot of its own, latched: a slot
  // keeps no memory of a cancellation emitted while no handler is bound to
  // it, so the read binds one handler for its whole run, which records the
  // cancellation and passes it on to `wait`, the slot of the read's wait in
  // progress. Every step checks `cancelled` before it sends or waits.
  struct ReadCancellation {
    asio::cancellation_signal wait;
    bool cancelled = false;
  };

  TlsStream(asio::ip::tcp::socket socket, SSL* ssl, std::shared_ptr<const TlsClientConfig> config);

  // Drives the handshake in the role already set on the engine.
  asio::awaitable<Result<void, std::string>> handshake();
  // Reads ciphertext from the socket into `incoming_`; 0 bytes at end of
  // stream.
  // `cancel`: the read's latched cancellation, or null for the coroutine's
  // own (as below).
  asio::awaitable<Result<std::size_t, std::error_code>> fill(ReadCancellation* cancel);
  // Encrypts `bytes` into `outgoing_`, record after record.
  [[nodiscard]] Result<void, std::error_code> encrypt(const std::uint8_t* bytes, std::size_t size);
  // Writes every record the engine has made to the socket; the caller is
  // the one sender (see send_pending). `cancel` (when given) ends it instead
  // of the coroutine's cancellation; what was not written then stays
  // queued, first in line.
  asio::awaitable<Result<void, std::error_code>> drain(ReadCancellation* cancel);
  // Writes `sending_` from `sent` on, advancing `sent` by what went out.
  asio::awaitable<Result<void, std::error_code>> send_to_socket(std::size_t& sent, ReadCancellation* cancel);
  // Waits for the read side's sending to end, then drains.
  asio::awaitable<Result<void, std::error_code>> send_pending();
  // After a read step: sends what the engine made, unless a write is under
  // way (which will), within the bound above, under the read's `cancel`.
  asio::awaitable<Result<void, std::error_code>> send_answers_from_read(ReadCancellation* cancel);
  // The body of read_some.
  asio::awaitable<Result<std::size_t, std::error_code>> read_records(asio::mutable_buffer buffer,
                                                                     ReadCancellation* cancel);
  // Tells the hook (when set) that a read with `cancel` reached `step`;
  // then whether that read is cancelled.
  [[nodiscard]] bool cancelled_at(ReadStep step, const ReadCancellation* cancel);
  void give_back_output_memory();

  // The engine's side of the BIO.
  friend struct StreamBio;
  std::size_t take_incoming(std::uint8_t* out, std::size_t size);
  void add_outgoing(const std::uint8_t* bytes, std::size_t size);

  // Keeps the SSL_CTX (and its key log) alive as long as the SSL object.
  std::shared_ptr<const TlsClientConfig> config_;
  asio::ip::tcp::socket socket_;
  SSL* ssl_;
  // Ciphertext read from the socket; the engine has taken [0, incoming_begin_).
  std::vector<std::uint8_t> incoming_;
  std::size_t incoming_begin_ = 0;
  std::size_t incoming_end_ = 0;
  std::vector<std::uint8_t> outgoing_;  // ciphertext the engine made, not yet being sent
  std::vector<std::uint8_t> sending_;   // ciphertext a drain is writing to the socket
  std::vector<std::uint8_t> gathered_;  // small pieces of a write, gathered into one record
  // A read failure met after the same read had delivered bytes; the next
  // read reports it.
  std::optional<std::error_code> read_failure_;
  bool bulk_ = false;            // the last socket read was one of a bulk transfer (read_some_from)
  bool sending_active_ = false;  // a drain is under way (on the strand)
  async::Notify send_done_;      // a drain ended
  ReadCancellation read_cancel_;  // of the read under way, when it has a slot of its own
  std::function<void(ReadStep)> read_step_hook_;
};

}  // namespace kelvane_common::network::tls

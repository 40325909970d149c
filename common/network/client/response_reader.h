// The response reader of one opened stream.
//
// It reads response batches from the stream's read half and hands each one
// to the request waiting under its id in the connection's pending table (or,
// when nobody waits, to the delegate's `handle_unknown_operation`). A
// companion task on the same strand turns the shutdown signal into an
// interrupted read.
//
// Pending requests whose deadline has passed are failed by
// `time_out_pending_requests`, which runs for the connection's whole life
// rather than per stream: it wakes at the earliest pending deadline, or once
// a second when nothing is pending, and never interrupts a read. A request
// therefore gets its TimedOut answer at its deadline also while its
// connection is closed or re-opening, which lets the request wait for its
// answer alone, without a timer of its own.
//
// Ends: on its stream's `read_shutdown`, when the peer closes the stream
// (both a success), or on a read or decode error (counted under
// "client.network.framing_errors_total"). When it ends it takes 1 off the
// gauge "client.network.connections_open", signals its stream's
// `write_shutdown` and logs its result.
//
// Nothing read is lost to the shutdown signal: it cancels only the read in
// progress, through a cancellation slot of that read alone, and a read that
// cancellation comes too late for still delivers its bytes, which reach the
// decoder (it keeps partial batches between calls); the reader checks the
// signal after handling them.
//
// Threading: the reader and its companion run on the stream's strand; the
// reader alone uses the read half and the decoder. `pending` is locked only
// for single table operations; deliveries and the delegate call happen
// without the lock.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>

#include "common/network/client/connection_state.h"
#include "common/network/client/network_delegate.h"
#include "common/network/error.h"
#include "common/network/raw/raw_decoder.h"
#include "common/network/stream.h"
#include "common/result.h"

namespace kelvane_common::network::client {

using ResponseDecoder = raw::RawDecoder<proto::file_protocol::ResponseOperation>;

// Reads until one of the ending outcomes; success for a shutdown signal or
// a peer close, the error otherwise.
[[nodiscard]] asio::awaitable<Result<void, NetworkError>> handle_responses(
    ResponseDecoder& decoder, std::shared_ptr<AsyncStream> read_half, std::shared_ptr<ConnectionState> state,
    std::uint64_t index, asio::ip::tcp::endpoint address, std::shared_ptr<StreamSignals> signals,
    std::shared_ptr<NetworkDelegate> delegate);

// Starts the reader task on the stream's strand (nobody awaits it) and adds
// 1 to "client.network.connections_open".
void spawn_response_reader(std::unique_ptr<ResponseDecoder> decoder, std::shared_ptr<AsyncStream> read_half,
                           std::shared_ptr<ConnectionState> state, std::uint64_t index,
                           asio::ip::tcp::endpoint address, std::shared_ptr<StreamSignals> signals,
                           std::shared_ptr<NetworkDelegate> delegate);

// Fails the connection's expired pending requests with TimedOut at their
// deadlines ("client.read_side.timeouts", and
// "client.network.request_timeouts_total" {"kind" = "client_deadline"} when
// any), until cancelled. Woken early through `state->earlier_deadline` by an
// entry whose deadline comes before the planned wake-up.
asio::awaitable<void> time_out_pending_requests(std::shared_ptr<ConnectionState> state, std::uint64_t index,
                                                asio::ip::tcp::endpoint address);

}  // namespace kelvane_common::network::client

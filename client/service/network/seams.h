// Where the client network hands on what it learns from the server, until
// the modules that use it exist.
//
// Response hints: every Ok reply's hints (and those of unsolicited batches)
// go to a `ResponseHintProcessor`. The cache facade's hint processing
// (`process_response_hints` over the client's `Cache`) plugs in here: it
// implements the interface, and the network (its protocol client and its
// delegate) holds it by shared pointer. The default does nothing. A hint is
// only as new as its request: the processor hands out a ticket before a
// request is first sent (`request_sent`), and the reply's hints are applied
// as of that ticket. Hints of a batch nobody asked for (a reply to a request
// the client gave up on) come with the earliest ticket, `ResponseHintTicket{}`.
//
// Delegations: a handshake whose mount response names the client's own
// directory reports it to a `ServerDelegationRecorder`. The delegation
// manager's `note_active_delegation_from_server` plugs in here; the default
// does nothing.
//
// Immutable subtrees: a handshake's mount response lists the disk's
// immutable subtrees to an `ImmutableSubtreeRecorder`. A listing is begun
// before the request that asks for it is sent, so that what this client
// itself marked or cleared after that is not undone by the answer; a
// listing dropped unanswered learned nothing. The client's registry of
// marks plugs in here; the default learns nothing.
//
// None of them may wait: they run on the response path (a request's task
// or a connection's reader) and must return promptly. They are called from
// any thread, concurrently.
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include <cstdint>
#include <memory>
#include <span>

#include "common/proto/file_protocol.pb.h"
#include "common/types/inode_id.h"

namespace tamsel_client::service::network {

using ResponseHints = google::protobuf::RepeatedPtrField<kelvane_common::proto::file_protocol::ResponseHint>;

// When a request was sent, in the processor's own count.
struct ResponseHintTicket {
  std::uint64_t value = 0;
  friend bool operator==(const ResponseHintTicket&, const ResponseHintTicket&) = default;
};

class ResponseHintProcessor {
 public:
  virtual ~ResponseHintProcessor() = default;
  // Taken before a request is first sent.
  [[nodiscard]] virtual ResponseHintTicket request_sent() { return {}; }
  // Applies `hints` of the reply to a request sent at `sent`, in order; a
  // hint that cannot be used is skipped.
  virtual void process_response_hints(const ResponseHints& hints, ResponseHintTicket sent) = 0;
};

class ServerDelegationRecorder {
 public:
  virtual ~ServerDelegationRecorder() = default;
  // The server holds an active delegation of this client on `inode`.
  virtual void note_active_delegation_from_server(kelvane_common::types::InodeIdV1 inode) = 0;
};

// One listing of the disk's immutable subtrees, from its request to its
// answer.
class ImmutableSubtreeListing {
 public:
  virtual ~ImmutableSubtreeListing() = default;
  // The roots the service listed. `complete`: the list is the service's
  // whole list, so a mark it leaves out is gone; otherwise it only adds.
  virtual void answered(std::span<const kelvane_common::types::InodeIdV1> roots, bool complete) = 0;
};

class ImmutableSubtreeRecorder {
 public:
  virtual ~ImmutableSubtreeRecorder() = default;
  // Taken before the request is sent.
  [[nodiscard]] virtual std::unique_ptr<ImmutableSubtreeListing> begin_listing() = 0;
};

class IgnoreResponseHints final : public ResponseHintProcessor {
 public:
  void process_response_hints(const ResponseHints&, ResponseHintTicket) override {}
};

class IgnoreServerDelegations final : public ServerDelegationRecorder {
 public:
  void note_active_delegation_from_server(kelvane_common::types::InodeIdV1) override {}
};

class IgnoreImmutableSubtrees final : public ImmutableSubtreeRecorder {
 public:
  [[nodiscard]] std::unique_ptr<ImmutableSubtreeListing> begin_listing() override {
    struct Ignored final : ImmutableSubtreeListing {
      void answered(std::span<const kelvane_common::types::InodeIdV1>, bool) override {}
    };
    return std::make_unique<Ignored>();
  }
};

}  // namespace tamsel_client::service::network

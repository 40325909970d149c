// CommitsInFlight: the changes whose commit is on its way to the server.
//
// Once the processors have stopped after a failed commit, what the caches
// hold unsent is discarded, for nothing will ever send it. A commit another
// processor started before the failure is still on its way then, and may
// land: were its dirty values discarded, a read in between would ask the
// server, which does not have the change yet, and its answer would stay
// cached after the commit landed, for there would be nothing left for the
// commit to mark. So a submission registers the request nonces of what it
// carries (`enter`) before it is sent, and the discards leave a value dirty
// at one of those nonces alone: the submission's own end marks it clean or,
// when it failed, discards it.
//
// Threading: safe from any thread. The lock is a leaf: it is taken under a
// value's lock (a discard's predicate) and takes nothing else.
#pragma once

#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "client/vfs/nonce.h"
#include "common/sync/blocking.h"

namespace tamsel_client::cache {

class CommitsInFlight {
 public:
  // Held while a submission is on its way; leaving (or dropping it) takes
  // its nonces out again.
  class [[nodiscard]] Entry {
   public:
    Entry() = default;
    Entry(Entry&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), nonces_(std::move(other.nonces_)) {}
    Entry& operator=(Entry&& other) noexcept {
      if (this != &other) {
        leave();
        owner_ = std::exchange(other.owner_, nullptr);
        nonces_ = std::move(other.nonces_);
      }
      return *this;
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() { leave(); }

    void leave() noexcept;

   private:
    friend class CommitsInFlight;
    Entry(const CommitsInFlight* owner, std::vector<vfs::RequestNonce> nonces)
        : owner_(owner), nonces_(std::move(nonces)) {}

    const CommitsInFlight* owner_ = nullptr;
    std::vector<vfs::RequestNonce> nonces_;
  };

  [[nodiscard]] Entry enter(std::vector<vfs::RequestNonce> nonces) const;
  // Whether a value dirty at `dirty` (nothing: not dirty) is being carried.
  [[nodiscard]] bool carries(std::optional<vfs::RequestNonce> dirty) const;

 private:
  mutable kelvane_common::sync::blocking::Mutex<std::multiset<vfs::RequestNonce>> nonces_;
};

}  // namespace tamsel_client::cache

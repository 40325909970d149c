// TamselService: the one interface through which the rest of the client
// talks to the remote file service, and OwnedTamselServiceClient, the owning
// handle its holders keep.
//
// The interface grows its remote operations with the protocol client that
// implements them; for now it has its copy operation only. `clone_box` is
// synchronous: for the protocol client it shares the client's shared
// handles and copies its plain values into a new allocation.
//
// OwnedTamselServiceClient owns exactly one implementation. Copying it
// calls `clone_box`; dropping it destroys its implementation (whatever the
// implementation shares lives on in the other copies), so a copy stays
// fully usable after the original is gone.
//
// Thread safety: an implementation may be moved to and used from any
// worker thread; a handle is used by one task at a time, its copies
// independently.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>
#include <utility>

#include "common/error/broken_invariant.h"

namespace tamsel_client::service {

// The outcome of pinging one server location `count` times: the round-trip
// times and the server's receive timestamps, both in nanoseconds.
struct EndpointPingResult {
  std::string name;
  std::vector<std::uint64_t> request_to_response_ns;
  std::vector<std::uint64_t> server_receive_timestamps_ns;
};

class TamselService {
 public:
  virtual ~TamselService() = default;

  // A new owning pointer to a copy of this service.
  [[nodiscard]] virtual std::unique_ptr<TamselService> clone_box() const = 0;
};

class OwnedTamselServiceClient {
 public:
  // Moves `service` into a new allocation that the handle owns (any
  // implementation).
  template <typename S>
    requires std::is_base_of_v<TamselService, S>
  [[nodiscard]] static OwnedTamselServiceClient create(S service) {
    return OwnedTamselServiceClient(std::make_unique<S>(std::move(service)));
  }

  // Takes over an implementation; a null pointer is a broken invariant.
  explicit OwnedTamselServiceClient(std::unique_ptr<TamselService> service) : service_(std::move(service)) {
    kelvane_common::error::ensure(service_ != nullptr, "OwnedTamselServiceClient needs a service");
  }
  OwnedTamselServiceClient(const OwnedTamselServiceClient& other) : OwnedTamselServiceClient(other.service_->clone_box()) {}
  OwnedTamselServiceClient& operator=(const OwnedTamselServiceClient& other) {
    if (this != &other) service_ = other.service_->clone_box();
    return *this;
  }
  OwnedTamselServiceClient(OwnedTamselServiceClient&&) noexcept = default;
  OwnedTamselServiceClient& operator=(OwnedTamselServiceClient&&) noexcept = default;

  [[nodiscard]] TamselService& get() const { return *service_; }
  TamselService* operator->() const { return service_.get(); }
  TamselService& operator*() const { return *service_; }

 private:
  std::unique_ptr<TamselService> service_;
};

}  // namespace tamsel_client::service

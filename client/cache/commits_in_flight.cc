/*
 * Keeps the request nonces of submissions on their way in one locked multiset: `enter` adds them
 * and hands back an Entry, whose `leave` or destructor takes them out again, and `carries` checks
 * a dirty nonce against them.
 */
#include "client/cache/commits_in_flight.h"

namespace tamsel_client::cache {

CommitsInFlight::Entry CommitsInFlight::enter(std::vector<vfs::RequestNonce> nonces) const {
  {
    auto locked = nonces_.lock();
    for (const vfs::RequestNonce nonce : nonces) locked->insert(nonce);
  }
  return Entry(this, std::move(nonces));
}

bool CommitsInFlight::carries(std::optional<vfs::RequestNonce> dirty) const {
  return dirty && nonces_.lock()->contains(*dirty);
}

void CommitsInFlight::Entry::leave() noexcept {
  if (owner_ == nullptr) return;
  // Clearing the owner first makes a second `leave` (or the destructor after one) return early.
  auto locked = std::exchange(owner_, nullptr)->nonces_.lock();
  for (const vfs::RequestNonce nonce : nonces_) {
    // Erasing by iterator drops one copy, so a nonce that another entry also registered stays
    // carried.
    if (auto at = locked->find(nonce); at != locked->end()) locked->erase(at);
  }
  nonces_.clear();
}

}  // namespace tamsel_client::cache

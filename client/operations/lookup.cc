/*
 * Resolves a name in a directory to a positive or negative directory entry, answering from the
 * directory-entry cache when it can and asking the server otherwise. `lookup_inode` checks the
 * name and the parent's execute permission. `lookup_inode_skip_permissions` then requires a
 * directory parent and repeats one attempt, with a delay in between, for as long as the attempt
 * fails with ReadInconsistencyTryAgain. Each attempt tries `lookup_from_cache` first. On a miss,
 * `lookup_from_server` reserves the name and takes a server-read ticket, then answers from a full
 * listing, from an uncommitted directory, or from a point lookup sent alone or batched with a
 * listing page, installing the answer through `process_lookup_response`. `lookups_still_hold`
 * rechecks up to two results under their entries' locks, and `readlink` returns a symlink's cached
 * target.
 */
#include "client/operations/lookup.h"

#include <array>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "client/cache/directory/directory_snapshot.h"
#include "client/locker/lock_set.h"
#include "client/operations/file_system.h"
#include "client/operations/permissions.h"
#include "common/async/sleep.h"
#include "common/error/broken_invariant.h"
#include "common/log/log.h"
#include "common/retry/retry_strategy.h"
#include "common/tracing/span.h"

namespace tamsel_client::operations {

namespace {

namespace wire = kelvane_common::proto::file_protocol;
using kelvane_common::fail;
using kelvane_common::Result;
using kelvane_common::types::DirectoryEntryName;
using kelvane_common::types::InodeIdV1;
using lookup::DirectoryEntryRef;
using lookup::LookupResult;
using DirentCache = cache::directory::DirectoryEntryCache;
using Kind = err::FileError::Kind;
using OptionalUser = TamselFileSystem::OptionalUser;

using LookupOutcome = Result<LookupResult, err::FileError>;

// The one error the retry loop in `lookup_inode_skip_permissions` repeats on. Every path below
// that meets an outdated cache state returns it, so that the whole attempt starts over rather than
// patching one step.
err::FileError try_again() { return err::FileError(Kind::ReadInconsistencyTryAgain); }

// The answer of an entry the cache holds valid: its inode's attributes come
// from the cache or the server.
asio::awaitable<LookupOutcome> answer_of_cached_entry(const TamselFileSystem& fs, DirectoryEntryRef entry,
                                                      OptionalUser user) {
  // Only the child id and the dirty flag are copied out, inside an inner scope, so the entry's
  // read guard is released before the attributes are awaited below.
  std::optional<InodeIdV1> child;
  bool dirty = false;
  {
    auto value = entry.read();
    dirty = value->is_dirty();
    if (const auto* positive = value->as_positive()) child = positive->inode_id;
  }
  // A negative cached entry answers at once, with no attributes and no request.
  if (!child) co_return LookupResult(LookupResult::EntryNotFound{std::move(entry)});

  // This comes from the attribute cache or from a server fetch. Only NoSuchFile gets special
  // handling; any other error fails the attempt unchanged.
  auto attributes = co_await fs.get_or_load_attributes(*child, user);
  if (attributes) co_return LookupResult(LookupResult::EntryFound{std::move(entry), std::move(*attributes)});
  if (attributes.error().kind() == Kind::NoSuchFile) {
    // The server lost the inode the entry names: the entry goes stale now,
    // so that the next attempt asks the server. A local change still to be
    // committed is the client's own truth and stays.
    if (!dirty) entry.write()->expire_if_clean();
    co_return fail(try_again());
  }
  co_return fail(std::move(attributes).error());
}

// Nothing means the cache cannot answer.
asio::awaitable<Result<std::optional<LookupResult>, err::FileError>> lookup_from_cache(const TamselFileSystem& fs,
                                                                                      InodeIdV1 parent,
                                                                                      const DirectoryEntryName& name,
                                                                                      OptionalUser user) {
  // The name's cache entry is looked up by parent and name together; a miss falls through to the
  // server path in the caller.
  std::optional<DirectoryEntryRef> entry = fs.cache().dirent_cache.lookup(parent, name);
  if (!entry) co_return std::optional<LookupResult>();
  // A cached entry still needs its child's attributes. An error there, including the retry signal,
  // fails this attempt; it does not fall back to the server.
  auto answered = co_await answer_of_cached_entry(fs, std::move(*entry), user);
  if (!answered) co_return fail(std::move(answered).error());
  co_return std::optional<LookupResult>(std::move(*answered));
}

// The listing's own view of a listed entry.
service::LookupResponse response_of_listed_entry(const wire::DirectoryEntry& entry) {
  // Callers pass only entries that carry an inode location. Offset, nonce and attributes are
  // copied only when the listing sent them, so the view may be as full as a point lookup's answer
  // or hold only the inode id.
  service::LookupResponse view;
  view.inode_id = InodeIdV1(entry.inode_location().inode_id());
  if (entry.has_offset()) view.offset = entry.offset();
  if (entry.has_journal_nonce()) view.journal_nonce = vfs::JournalNonce::from_wire(entry.journal_nonce());
  if (entry.has_attributes()) view.attributes = vfs::InodeAttributes::from_wire(entry.attributes());
  return view;
}

// Listings may carry these pseudo-entries. They are skipped so they are neither matched against
// the looked-up name nor seeded as attributes.
bool is_dot_or_dot_dot(const std::string& name) { return name == "." || name == ".."; }

// The page's other entries seed the attribute cache, unless the page was
// asked before a delegation was granted; the directory-entry cache took
// their names in `populate_from_readdir`.
void seed_listed_attributes(const cache::Cache& cache, const wire::ReadDirectoryResponse& page,
                            const DirectoryEntryName& name, const cache::ServerReadTicket& asked, bool& listed,
                            std::optional<service::LookupResponse>& view) {
  for (const auto& entry : page.entries()) {
    if (is_dot_or_dot_dot(entry.name())) continue;
    // The looked-up name is never seeded here. It only sets `listed`, and sets `view` when the
    // listing gives its location, so that the caller can weigh it against the point lookup's
    // answer.
    if (DirectoryEntryName::from_text(entry.name()) == name) {
      listed = true;
      if (entry.has_inode_location()) view = response_of_listed_entry(entry);
      continue;
    }
    // A sibling is seeded only when it has all three of location, attributes and journal nonce,
    // because the attribute insert is ordered by that nonce and by the ticket.
    if (!entry.has_inode_location() || !entry.has_attributes() || !entry.has_journal_nonce()) continue;
    // A refused insert leaves the newer cached value; the reference is not
    // needed either way.
    (void)cache.insert_server_attributes(InodeIdV1(entry.inode_location().inode_id()),
                                         vfs::InodeAttributes::from_wire(entry.attributes()),
                                         vfs::JournalNonce::from_wire(entry.journal_nonce()), asked, std::nullopt);
  }
}

asio::awaitable<LookupOutcome> lookup_from_server(const TamselFileSystem& fs, InodeIdV1 parent,
                                                  const DirectoryEntryName& name, OptionalUser user) {
  const cache::Cache& cache = fs.cache();
  const DirentCache& dirents = cache.dirent_cache;
  // Reserved before anything else. Every path below either hands this reservation to an insert or
  // drops it on return.
  std::optional<DirentCache::Reservation> reservation = co_await dirents.reserve_entry(parent, name);

  // Taken before the cache is asked too: an absence the cache proves goes in
  // as an answer of that moment, which a grant since outdates.
  const cache::directory::ServerReadTicket asked = dirents.begin_server_read();
  // A fully listed directory answers without the server. The answer is
  // decided under the lock that guards the mark: a lookup beside this one
  // may have put the name's entry in since this one missed it in the cache,
  // and listed the rest of the directory with it.
  if (auto listed = dirents.answer_from_full_listing(parent, name, reservation)) {
    KELVANE_LOG_DEBUG(lookup::LOG_TARGET,
                      "lookup_inode_skip_permissions: answering {} in {} from the fully-cached parent without server "
                      "check",
                      name.debug_text(), parent.to_string());
    reservation.reset();  // unused when the name's entry was there
    // An entry from the full listing goes through the same path as a cache hit, so a positive
    // entry whose inode the server lost is still expired and retried.
    co_return co_await answer_of_cached_entry(fs, std::move(*listed), std::move(user));
  }
  // A directory created here and not yet committed has only the names this
  // client gave it, and the cache holds all of them (its entries stay dirty
  // until it is committed): the server has nothing to add.
  if (!cache.is_inode_known_to_server(parent)) {
    // The miss is recorded as a negative entry (no inode id) stamped with the ticket, so the next
    // lookup of this name is a cache hit.
    auto inserted = dirents.insert_server_answer(parent, name, std::nullopt, asked, std::move(reservation));
    // A refused insert means the ticket is outdated; the attempt restarts with a fresh one.
    if (!inserted) co_return fail(try_again());
    if (inserted->is_no_space()) {
      kelvane_common::error::broken_invariant(
          "internal error: entered unreachable code: insert_no_entry cannot return NoSpace");
    }
    // A newer value kept its place, so this answer is dropped and the lookup is asked again.
    if (inserted->is<DirentCache::InsertResult::OverwriteRejected>()) co_return fail(try_again());
    co_return LookupResult(LookupResult::EntryNotFound{*std::move(*inserted).take_ref()});
  }

  // Result holds either a value or an error. This starting error is a placeholder that both
  // branches below overwrite.
  Result<lookup::InstalledResponse, err::FileError> installed = fail(try_again());
  // A recent listing already seeded the caches, so only the point lookup is sent. Otherwise a
  // first listing page goes with it in one batch. For example, with one entry per page, a miss
  // after the first listing costs one LOOKUP and no READDIR.
  if (dirents.has_recent_prefetch(parent)) {
    auto response = co_await fs.service().lookup_inode(parent, name, user);
    if (!response) co_return fail(std::move(response).error());
    installed = lookup::process_lookup_response(dirents, parent, name, std::move(*reservation), *response, asked);
  } else {
    auto answer = co_await fs.service().lookup_inode_with_readdir(parent, name, user);
    if (!answer) co_return fail(std::move(answer).error());
    const service::LookupResponse* chosen = &answer->lookup;
    std::optional<service::LookupResponse> view;
    std::optional<cache::directory::PendingDirectoryCompletion> completion;
    if (answer->page) {
      // The page's names go into the directory-entry cache before the name's own answer. When
      // completing the listing has to wait for that answer, a deferred completion comes back and
      // is finished only after the install succeeds.
      const auto populated = dirents.populate_from_readdir(parent, *answer->page, name, &asked);
      if (const auto* deferred = populated.deferred()) completion = *deferred;
      bool listed = false;
      seed_listed_attributes(cache, *answer->page, name, asked, listed, view);
      // The listing shows the name but the point lookup found nothing. A listed entry with a
      // location wins. An entry without one forces a retry, and because the listing is now recent,
      // that retry sends a point lookup alone and trusts it.
      if (listed && !answer->lookup.inode_id) {
        if (!view) {
          KELVANE_LOG_WARN(
              lookup::LOG_TARGET,
              "lookup_with_readdir disagreement: readdir reported {} in parent {}, but point lookup returned "
              "NOT FOUND and the readdir entry was incomplete; retrying lookup.",
              name.debug_text(), parent.to_string());
          co_return fail(try_again());
        }
        KELVANE_LOG_WARN(lookup::LOG_TARGET,
                         "lookup_with_readdir disagreement: readdir reported {} -> inode {} in parent {}, but point "
                         "lookup returned NOT FOUND. Using the readdir-positive entry instead of installing a negative "
                         "dentry.",
                         name.debug_text(), view->inode_id ? "Some(" + view->inode_id->debug_text() + ")" : "None",
                         parent.to_string());
        // `view` lives until the install below, so this pointer stays valid for it.
        chosen = &*view;
      }
    }
    installed = lookup::process_lookup_response(dirents, parent, name, std::move(*reservation), *chosen, asked);
    // Only a successful install finishes the listing's deferred completion; the result of
    // finishing it is not needed.
    if (installed && completion) (void)dirents.finalize_after_skipped_insert(*completion);
  }
  if (!installed) co_return fail(std::move(installed).error());

  // Negative answers need no attributes and return as installed.
  if (auto* negative = std::get_if<LookupResult::EntryNotFound>(&*installed)) {
    co_return LookupResult(std::move(*negative));
  }
  auto& positive = std::get<lookup::InstalledPositive>(*installed);
  KELVANE_LOG_TRACE(lookup::LOG_TARGET,
                    "lookup_inode_skip_permissions: lookup from server returned entry {} with attributes {}",
                    positive.entry.key().debug_text(),
                    positive.attributes ? "Some(" + positive.attributes->debug_text() + ")" : std::string("None"));
  std::optional<InodeIdV1> child;
  {
    // Re-read under a short guard: the installed entry may have been changed by another operation
    // since the insert.
    auto value = positive.entry.read();
    if (const auto* entry = value->as_positive()) child = entry->inode_id;
  }
  // A concurrent change replaced the entry with a negative one meanwhile.
  if (!child) co_return LookupResult(LookupResult::EntryNotFound{positive.entry.clone()});

  // Attributes that came with the answer are inserted under a reservation for the child and
  // stamped with the same ticket as the entry, so they need no separate request. If either the
  // attributes or the nonce is missing, the child's attributes are loaded below, which costs one
  // GETATTR.
  if (positive.attributes && positive.journal_nonce) {
    auto attribute_reservation = co_await cache.attribute_cache.reserve_one(*child);
    auto inserted = cache.insert_server_attributes(*child, std::move(*positive.attributes), positive.journal_nonce,
                                                   asked, std::move(attribute_reservation));
    // Refused (asked before a grant, or before the child's removal
    // committed): the attributes are loaded afresh below.
    if (inserted) {
      // With a reservation held, an accepted insert can only install a value; Found or NoSpace
      // breaks an invariant.
      if (inserted->is_no_space() || inserted->is<cache::AttributeCache::InsertResult::Found>()) {
        kelvane_common::error::broken_invariant(
            "internal error: entered unreachable code: try_insert with reservation cannot return {}",
            inserted->debug_text());
      }
      co_return LookupResult(LookupResult::EntryFound{std::move(positive.entry), *std::move(*inserted).take_ref()});
    }
  }
  // Reached when the answer carried no attributes or nonce, or when the insert was refused.
  auto attributes = co_await fs.get_or_load_attributes(*child, user);
  if (!attributes) co_return fail(std::move(attributes).error());
  co_return LookupResult(LookupResult::EntryFound{std::move(positive.entry), std::move(*attributes)});
}

asio::awaitable<LookupOutcome> lookup_inode_skip_permissions_inner(const TamselFileSystem& fs, InodeIdV1 parent,
                                                                   const DirectoryEntryName& name, OptionalUser user) {
  // One attempt: the cache first, the server only on a miss. Errors from either pass through
  // unchanged, so the caller's loop sees the retry signal.
  KELVANE_LOG_TRACE(lookup::LOG_TARGET, "lookup_inode_skip_permissions: looking up entry {} in {}", name.debug_text(),
                    parent.to_string());
  auto cached = co_await lookup_from_cache(fs, parent, name, user);
  if (!cached) co_return fail(std::move(cached).error());
  if (*cached) co_return std::move(**cached);
  KELVANE_LOG_TRACE(
      lookup::LOG_TARGET,
      "lookup_inode_skip_permissions: lookup from cache returned None for entry {} in {}, checking_server",
      name.debug_text(), parent.to_string());
  co_return co_await lookup_from_server(fs, parent, name, user);
}

}  // namespace

namespace lookup {

const DirectoryEntryRef& LookupResult::entry() const {
  // Both alternatives carry `entry`, so one generic visitor returns it for either.
  return std::visit([](const auto& v) -> const DirectoryEntryRef& { return v.entry; }, value_);
}

std::optional<cache::InodeMetadataRef> LookupResult::attributes() const {
  const auto* found = std::get_if<EntryFound>(&value_);
  if (found == nullptr) return std::nullopt;
  return found->attributes.clone();
}

cache::InodeMetadataRef LookupResult::unwrap_attributes() const {
  const auto* found = std::get_if<EntryFound>(&value_);
  // Calling this on a negative result is a programming error, not a file error; the message is
  // fixed and checked by tests.
  if (found == nullptr) kelvane_common::error::broken_invariant("EntryNotFound does not have attributes");
  return found->attributes.clone();
}

bool lookups_still_hold(std::span<const LookupResult* const> lookups) {
  // These fixed names tie each lock request to its lookup's index, and the callback below maps a
  // name back to that index.
  static constexpr std::array<const char*, 2> LOCK_NAMES = {"first_lookup_entry", "second_lookup_entry"};
  if (lookups.size() > LOCK_NAMES.size()) {
    kelvane_common::error::broken_invariant("lookups_still_hold: {} lookups, at most {}", lookups.size(),
                                            LOCK_NAMES.size());
  }
  std::vector<locker::LockSet::Request> requests;
  for (std::size_t i = 0; i < lookups.size(); ++i) {
    const auto& key = lookups[i]->entry().key();
    // Each lock covers the name's directory-entry key: the parent inode and the name key of the
    // entry the lookup holds.
    requests.push_back({LOCK_NAMES[i], locker::LockId::directory_entry(key.inode_id, key.key)});
  }
  // Two lookups of one name share one lock (LockSet merges equal keys).
  auto locks = locker::LockSet::acquire(std::move(requests), [&](std::string_view lock_name, const locker::LockId&) {
    for (std::size_t i = 0; i < lookups.size(); ++i) {
      // Each lock reads the entry held by its own lookup. A name outside LOCK_NAMES goes to
      // `unknown_lock_name`.
      if (lock_name == LOCK_NAMES[i]) return locker::LockValue::from_directory_entry(lookups[i]->entry());
    }
    locker::unknown_lock_name();
  });
  for (std::size_t i = 0; i < lookups.size(); ++i) {
    // A found lookup holds only if the locked entry is still positive and names the inode whose
    // attributes it kept. A not-found lookup holds only if the entry is not positive. For example,
    // a lookup that found inode 7 no longer holds once the entry names inode 8 or has turned
    // negative.
    const auto* positive = (*locks.directory_entry(LOCK_NAMES[i])).as_positive();
    const auto* found = std::get_if<LookupResult::EntryFound>(&lookups[i]->value());
    const bool holds = found != nullptr ? positive != nullptr && positive->inode_id == found->attributes.key()
                                        : positive == nullptr;
    if (!holds) return false;
  }
  return true;
}

Result<InstalledResponse, err::FileError> process_lookup_response(const DirentCache& dirent_cache, InodeIdV1 parent,
                                                                  DirectoryEntryName name,
                                                                  DirentCache::Reservation reservation,
                                                                  const service::LookupResponse& response,
                                                                  const cache::directory::ServerReadTicket& asked) {
  using Insert = DirentCache::InsertResult;
  // An answer with no inode id counts as a negative only when it is entirely empty; any stray
  // field makes it malformed.
  if (!response.inode_id && (response.attributes || response.offset || response.journal_nonce)) {
    // The reservation goes back as it leaves scope.
    return fail(err::FileError::generic_failure("unexpected lookup response: " + response.debug_text()));
  }
  auto inserted = dirent_cache.insert_server_answer(parent, std::move(name), response.inode_id, asked,
                                                    std::move(reservation));
  // Asked before a commit of this client changed the directory: ask again.
  if (!inserted) return fail(try_again());
  // Used only to name the insert in invariant messages.
  const char* kind = response.inode_id ? "insert" : "insert_no_entry";
  if (inserted->is<Insert::Found>()) {
    kelvane_common::error::broken_invariant("internal error: entered unreachable code: {} cannot return Found", kind);
  }
  if (inserted->is_no_space()) {
    kelvane_common::error::broken_invariant("internal error: entered unreachable code: {} cannot return NoSpace", kind);
  }
  if (inserted->is<Insert::OverwriteRejected>()) return fail(try_again());
  // The answer's attributes and nonce are handed on; the caller inserts them into the attribute
  // cache.
  if (response.inode_id) {
    return InstalledPositive{*std::move(*inserted).take_ref(), response.attributes, response.journal_nonce};
  }
  return InstalledResponse(LookupResult::EntryNotFound{*std::move(*inserted).take_ref()});
}

}  // namespace lookup

asio::awaitable<LookupOutcome> TamselFileSystem::lookup_inode(InodeIdV1 parent, DirectoryEntryName name,
                                                              OptionalUser user) const {
  if (auto valid = check_entry_name(name); !valid) co_return fail(std::move(valid).error());
  // The span stays active for the rest of the coroutine, so the parent load, the permission check
  // and the lookup are all traced under it.
  kelvane_common::tracing::ActiveSpan span(
      kelvane_common::tracing::Span::child_of(kelvane_common::tracing::current_span(), "lookup_inode"));
  auto directory = co_await get_or_load_attributes(parent, user);
  if (!directory) co_return fail(std::move(directory).error());
  // Searching a directory needs execute permission on it. The last argument is passed unchanged to
  // the permission check.
  auto searchable = co_await evaluate_permissions_on_snapshot(*directory, ACCESS_EXECUTE, user, true);
  if (!searchable) co_return fail(std::move(searchable).error());
  co_return co_await lookup_inode_skip_permissions(*directory, std::move(name), user);
}

asio::awaitable<LookupOutcome> TamselFileSystem::lookup_inode_skip_permissions(const cache::InodeMetadataRef& parent,
                                                                               DirectoryEntryName name,
                                                                               OptionalUser user) const {
  const InodeIdV1 parent_id = parent.key();
  // Asked of every parent, also of one the server does not know yet, whose
  // misses the cache answers alone: names live only in directories.
  if (parent.read()->inode_type != vfs::InodeType::Directory) co_return fail(err::FileError(Kind::NotDirectory));
  // `attempt` only feeds the policy's delay; the loop itself has no bound.
  for (std::uint64_t attempt = 0;; ++attempt) {
    auto outcome = co_await lookup_inode_skip_permissions_inner(*this, parent_id, name, user);
    // Success, and every error other than the retry signal, end the loop.
    if (outcome || outcome.error().kind() != Kind::ReadInconsistencyTryAgain) co_return outcome;
    const auto delay = read_inconsistency_retry_policy().next_delay(attempt, std::nullopt);
    // The loop relies on the policy always giving a delay; running out of delays breaks an
    // invariant.
    KELVANE_ENSURE(delay.has_value(), "the lookup retry policy has no attempt limit");
    KELVANE_LOG_WARN(lookup::LOG_TARGET, "lookup_inode_skip_permissions: read inconsistency detected, retrying...");
    // Only a cancelled wait fails, and then nobody waits for the answer.
    if (!co_await kelvane_common::async::sleep_for(*delay)) co_return outcome;
  }
}

asio::awaitable<Result<std::string, err::FileError>> TamselFileSystem::readlink(InodeIdV1 inode,
                                                                                OptionalUser user) const {
  // The link's attributes come from the cache or one server fetch; later calls are served from the
  // cache.
  auto link = co_await get_or_load_attributes(inode, user);
  if (!link) co_return fail(std::move(link).error());
  auto readable = co_await evaluate_permissions_on_snapshot(*link, ACCESS_READ, user, true);
  if (!readable) co_return fail(std::move(readable).error());
  auto metadata = link->read();
  // Any type other than Symlink is InvalidArguments, even when the caller has read permission on
  // it.
  if (metadata->inode_type != vfs::InodeType::Symlink) co_return fail(err::FileError(Kind::InvalidArguments));
  if (!metadata->attributes.symlink_target) {
    KELVANE_LOG_WARN(lookup::READLINK_LOG_TARGET, "Inode {} is a symlink but has no target (attributes: {})",
                     inode.to_string(), metadata->attributes.debug_text());
    co_return fail(err::FileError(Kind::InvalidArguments));
  }
  // The read guard from `metadata` is held until this copy of the target is made.
  co_return *metadata->attributes.symlink_target;
}

}  // namespace tamsel_client::operations

/*
 * An in-memory file system that answers file-protocol requests for tests. FileSystemModel::handle
 * takes the mutex, counts the request variant and passes it to State::dispatch. Reads are answered
 * straight from the inode map. Every change runs through a State::Change, an undo log that saves
 * each inode before its first change; it puts everything back unless commit() is reached, which
 * also advances the journal nonce and stamps it on each touched inode. Delegations and immutable
 * marks are checked by walking from an inode up through the parents in its links. Seeding helpers
 * for tests use the same path and throw when it fails.
 */
#include "client/service/testing/file_system_model.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <vector>

#include "client/vfs/limits.h"
#include "common/crc/crc64.h"
#include "common/error/broken_invariant.h"
#include "common/result.h"
#include "common/time/clock.h"

namespace tamsel_client::service::testing {
namespace {

namespace fp = kelvane_common::proto::file_protocol;
using Bytes = std::span<const std::uint8_t>;

// The State constructor creates the root, and inode ids handed out later start no lower than
// ROOT_INODE + 1.
constexpr std::uint64_t ROOT_INODE = 1;
// Offsets 1 and 2 belong to the "." and ".." entries that read_directory can list, so stored
// entries start at 3.
constexpr std::uint64_t FIRST_ENTRY_OFFSET = 3;
// File data lives in blocks of this size; a missing block, and the part of
// a block past its last written byte, read as zeros.
constexpr std::uint64_t BLOCK_SIZE = 65536;
// Reservations beyond this many ids at once are refused.
constexpr std::uint64_t MAX_RESERVATION = 1ull << 32;
// Extended-attribute flags of a conditional set.
constexpr std::uint32_t XATTR_CREATE = 1;
constexpr std::uint32_t XATTR_REPLACE = 2;

// A refused request: handle turns it into a reply with this status and the message as error text.
struct Failure {
  fp::ResponseStatus status;
  std::string message;
};

template <typename T = void>
using Outcome = kelvane_common::Result<T, Failure>;

// Returns an unexpected value that converts to an Outcome of any value type, so every check can
// return it directly.
tl::unexpected<Failure> failure(fp::ResponseStatus status, std::string message) {
  return tl::unexpected<Failure>(Failure{status, std::move(message)});
}

using Block = std::vector<std::uint8_t>;

// Two maps kept in step: by_name answers lookups and by_offset gives read_directory its stable
// paging order. Each name in one map has its offset in the other, and put_entry, remove_entry and
// rollback update both.
struct DirectoryEntries {
  struct Entry {
    std::uint64_t inode = 0;
    std::uint64_t offset = 0;
  };
  std::map<std::string, Entry> by_name;
  std::map<std::uint64_t, std::string> by_offset;
};

struct DirectoryState {
  using Entry = DirectoryEntries::Entry;
  // Shared with the inode's copies in a request's undo log, so that saving a
  // directory costs nothing per entry: entries change only through the
  // request (`Change`), which logs each change to take it back.
  std::shared_ptr<DirectoryEntries> entries = std::make_shared<DirectoryEntries>();
  // Only ever increases, so an offset is never given out twice, even after its entry is removed. A
  // reader's continuation offset therefore never lands on a different entry.
  std::uint64_t next_offset = FIRST_ENTRY_OFFSET;
  // add_entry and remove_entry bump this on every change. read_directory rejects a continued
  // listing whose verifier differs.
  std::uint64_t verifier = 1;
};

struct Inode {
  fp::InodeAttributes attributes;  // without backpointers
  // Never changed in place: copies of an inode (the undo log) share them.
  std::map<std::uint64_t, std::shared_ptr<const Block>> blocks;
  DirectoryState directory;
  std::map<std::string, std::optional<std::string>> xattrs;
  // Every name the inode has. remove_entry deletes the inode once the last name goes.
  // wire_attributes turns these into backpointers.
  std::set<std::pair<std::uint64_t, std::string>> links;  // (parent, name)
  // The journal position of the last committed request that touched this inode. It is returned
  // with attributes.
  fp::JournalNonce nonce;

  [[nodiscard]] bool is_directory() const { return attributes.inode_type() == fp::Directory; }
};

// fmt's debug format prints the name quoted and escaped, so empty names or control bytes stay
// visible in messages.
std::string name_text(const std::string& name) { return fmt::format("{:?}", name); }

// Splits the system clock's nanoseconds since the epoch into whole seconds and the remainder, for
// example 1,500,000,000 ns into 1 s and 500,000,000 ns.
void set_now(std::int64_t& seconds, std::uint32_t& nanos) {
  const auto since = kelvane_common::time::system_now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  seconds = ns / 1000000000;
  nanos = static_cast<std::uint32_t>(ns % 1000000000);
}

// Any change updates ctime. Only a change to contents (data or directory entries) also updates
// mtime, with the same instant.
void touch_times(fp::InodeAttributes& attributes, bool modified) {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  set_now(seconds, nanos);
  attributes.set_ctime(seconds);
  attributes.set_ctime_nanos(nanos);
  if (modified) {
    attributes.set_mtime(seconds);
    attributes.set_mtime_nanos(nanos);
  }
}

// A name must be non-empty, neither "." nor "..", free of '/' and NUL, and at most 255 bytes long.
Outcome<> check_name(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos || name.size() > 255) {
    return failure(fp::InvalidRequest, fmt::format("invalid entry name {}", name_text(name)));
  }
  return {};
}

// --- file bytes ---------------------------------------------------------

// Bytes at and beyond the size are always zero (absent blocks or zeroed
// tails), so growing a file needs no work.
void write_bytes(Inode& inode, std::uint64_t offset, Bytes data) {
  // The loop splits the write at block boundaries. Writing 10 bytes at offset 65530 copies 6 bytes
  // into block 0 at 65530, then 4 bytes into block 1 at 0.
  std::uint64_t done = 0;
  while (done < data.size()) {
    const std::uint64_t at = offset + done;
    const std::uint64_t index = at / BLOCK_SIZE;
    const std::uint64_t within = at % BLOCK_SIZE;
    const std::uint64_t take = std::min<std::uint64_t>(BLOCK_SIZE - within, data.size() - done);
    auto found = inode.blocks.find(index);
    // Blocks may be shared with saved inode copies in an undo log, so a block is never written in
    // place. A write covering a whole block starts fresh; a partial write copies the old block
    // first.
    auto block = take == BLOCK_SIZE || found == inode.blocks.end() ? std::make_shared<Block>()
                                                                   : std::make_shared<Block>(*found->second);
    // A block grows only as far as the last byte written. The rest of the block reads as zeros.
    if (block->size() < within + take) block->resize(within + take);
    std::memcpy(block->data() + within, data.data() + done, take);
    inode.blocks[index] = std::move(block);
    done += take;
  }
}

// A zero-length range does nothing. Blocks fully covered by the range are dropped (absent blocks
// read as zeros); partly covered ones are copied and filled.
void zero_bytes(Inode& inode, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return;
  const std::uint64_t end = offset + length;
  auto it = inode.blocks.lower_bound(offset / BLOCK_SIZE);
  // Starts from the first block that can overlap the range and stops at the first block starting
  // at or beyond its end.
  while (it != inode.blocks.end() && it->first * BLOCK_SIZE < end) {
    const std::uint64_t block_start = it->first * BLOCK_SIZE;
    const std::uint64_t from = std::max(offset, block_start) - block_start;
    // The range is clipped to the bytes the block actually stores. Bytes past its stored size
    // already read as zero, so `from >= to` means nothing needs clearing.
    const std::uint64_t to = std::min<std::uint64_t>(end - block_start, it->second->size());
    if (from >= to) {
      ++it;
      continue;
    }
    // The range covers every stored byte of this block, so dropping the block has the same effect
    // as zeroing it.
    if (from == 0 && to == it->second->size()) {
      it = inode.blocks.erase(it);
      continue;
    }
    // Copy first: the old block may still be held by a saved inode.
    auto block = std::make_shared<Block>(*it->second);
    std::fill(block->begin() + static_cast<std::ptrdiff_t>(from), block->begin() + static_cast<std::ptrdiff_t>(to),
              std::uint8_t{0});
    it->second = std::move(block);
    ++it;
  }
}

// Shrinking zeros the cut-off bytes, so a later growth reads zeros there as write_bytes assumes.
// Growing only changes the size.
void resize_bytes(Inode& inode, std::uint64_t size) {
  const std::uint64_t old_size = inode.attributes.size();
  if (size < old_size) zero_bytes(inode, size, old_size - size);
  inode.attributes.set_size(size);
}

// The output starts all zero and only the stored parts of overlapping blocks are copied in.
// Reading 4 bytes at 65534 with only block 1 holding 10 bytes gives two zeros followed by that
// block's first 2 bytes.
std::string read_bytes(const Inode& inode, std::uint64_t offset, std::uint64_t length) {
  std::string out(length, '\0');
  const std::uint64_t end = offset + length;
  for (auto it = inode.blocks.lower_bound(offset / BLOCK_SIZE); it != inode.blocks.end(); ++it) {
    const std::uint64_t block_start = it->first * BLOCK_SIZE;
    if (block_start >= end) break;
    const std::uint64_t from = std::max(offset, block_start);
    const std::uint64_t to = std::min(end, block_start + it->second->size());
    if (from < to) std::memcpy(out.data() + (from - offset), it->second->data() + (from - block_start), to - from);
  }
  return out;
}

}  // namespace

struct FileSystemModel::State {
  // The root is a directory with mode 040755, nlink 2, equal times and the configured epoch.
  // next_free_inode is raised past the root even if the options name a lower first free id.
  explicit State(FileSystemModelOptions options_) : options(options_), next_free_inode(options_.first_free_inode) {
    Inode root;
    root.attributes.set_inode_id(ROOT_INODE);
    root.attributes.set_inode_type(fp::Directory);
    root.attributes.set_mode(040755);
    root.attributes.set_nlink(2);
    touch_times(root.attributes, true);
    root.attributes.set_atime(root.attributes.mtime());
    root.attributes.set_btime(root.attributes.mtime());
    root.nonce.set_epoch(options.epoch);
    inodes.emplace(ROOT_INODE, std::move(root));
    journal.set_epoch(options.epoch);
    next_free_inode = std::max<std::uint64_t>(next_free_inode, ROOT_INODE + 1);
  }

  // One request's changes, applied whole or not at all: every inode is
  // saved before its first change so that a failure puts it back.
  class Change {
   public:
    // The snapshot of next_free_inode is taken at member initialisation. state_ is declared first,
    // so the reference is already bound.
    explicit Change(State& state) : state_(state) {}
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;
    // Any early return from a request destroys the Change unfinished, so every change it made is
    // undone.
    ~Change() {
      if (!finished_) rollback();
    }

    // Only looks; nothing is saved. std::map nodes do not move, so the pointer stays valid until
    // that inode is erased.
    [[nodiscard]] Inode* find(std::uint64_t id) {
      auto it = state_.inodes.find(id);
      return it == state_.inodes.end() ? nullptr : &it->second;
    }
    [[nodiscard]] Outcome<Inode*> existing(std::uint64_t id) {
      auto* inode = find(id);
      if (inode == nullptr) return failure(fp::FileNotFound, fmt::format("inode {} does not exist", id));
      return inode;
    }
    [[nodiscard]] Outcome<Inode*> directory(std::uint64_t id) {
      auto inode = existing(id);
      if (!inode) return inode;
      if (!(*inode)->is_directory()) return failure(fp::NotDirectory, fmt::format("inode {} is not a directory", id));
      return inode;
    }

    // Saves the inode before handing out a mutable reference, and marks it for the commit stamp.
    // The id must exist; callers check with find, existing or directory first.
    Inode& modify(std::uint64_t id) {
      save(id);
      touched_.insert(id);
      auto it = state_.inodes.find(id);
      if (it == state_.inodes.end()) throw kelvane_common::error::BrokenInvariant("model changed a missing inode");
      return it->second;
    }

    // save records that the id was free (nullopt), so rollback erases the new inode.
    // Non-directories start with nlink 0 because add_entry counts each name. Directories start at
    // 2.
    Inode& create(std::uint64_t id, fp::InodeType type) {
      save(id);
      touched_.insert(id);
      Inode inode;
      inode.attributes.set_inode_id(id);
      inode.attributes.set_inode_type(type);
      inode.attributes.set_mode(type == fp::Directory ? 040755 : 0100644);
      inode.attributes.set_nlink(type == fp::Directory ? 2 : 0);
      touch_times(inode.attributes, true);
      inode.attributes.set_atime(inode.attributes.mtime());
      inode.attributes.set_btime(inode.attributes.mtime());
      // Keeps ids given by the client from being reserved again. Creating id 20 while the next
      // free id is 12 moves it to 21.
      state_.next_free_inode = std::max(state_.next_free_inode, id + 1);
      return state_.inodes.insert_or_assign(id, std::move(inode)).first->second;
    }

    // Enters `name` in the directory (replacing an entry of that name).
    void put_entry(DirectoryState& directory, const std::string& name, DirectoryState::Entry entry) {
      auto& entries = *directory.entries;
      // try_emplace leaves an existing entry untouched, so the log can record what the name held
      // before it is overwritten.
      auto [it, inserted] = entries.by_name.try_emplace(name, entry);
      entry_log_.push_back(
          {directory.entries, name, inserted ? std::nullopt : std::optional(it->second), entry.offset});
      it->second = entry;
      entries.by_offset[entry.offset] = name;
    }

    // Removes `name` (which must exist) from the directory and returns its
    // entry.
    DirectoryState::Entry remove_entry(DirectoryState& directory, const std::string& name) {
      auto& entries = *directory.entries;
      // at() throws when the name is missing. Callers look the name up before calling this.
      const auto entry = entries.by_name.at(name);
      entry_log_.push_back({directory.entries, name, entry, std::nullopt});
      entries.by_name.erase(name);
      entries.by_offset.erase(entry.offset);
      return entry;
    }

    // Dropped from touched_ so commit does not stamp it. Listed in erased_ so commit also forgets
    // its delegation and immutable mark.
    void erase(std::uint64_t id) {
      save(id);
      touched_.erase(id);
      erased_.insert(id);
      state_.inodes.erase(id);
    }

    // Takes the next journal nonce and stamps it on every touched inode.
    fp::JournalNonce commit() {
      // Set first so the destructor will not roll back a committed request.
      finished_ = true;
      // One step per committed request. From nonce 7, every inode this request touched is stamped
      // with nonce 8.
      state_.journal.set_nonce(state_.journal.nonce() + 1);
      for (auto id : touched_) {
        auto it = state_.inodes.find(id);
        if (it != state_.inodes.end()) it->second.nonce = state_.journal;
      }
      for (auto id : erased_) {
        // An inode erased and then created again in the same request keeps its delegation and
        // mark.
        if (state_.inodes.contains(id)) continue;
        state_.delegations.erase(id);
        state_.immutable.erase(id);
      }
      return state_.journal;
    }

    void rollback() {
      // Marked finished so the destructor does not run this a second time.
      finished_ = true;
      // Entries first, newest first; the saved inodes share their entries.
      for (auto change = entry_log_.rbegin(); change != entry_log_.rend(); ++change) {
        // Newest first, so a name changed twice ends at its state before the first change. The
        // shared DirectoryEntries is restored in place; the saved inodes point at the same object.
        auto& entries = *change->entries;
        if (change->added_offset) entries.by_offset.erase(*change->added_offset);
        if (change->before) {
          entries.by_name[change->name] = *change->before;
          entries.by_offset[change->before->offset] = change->name;
        } else {
          entries.by_name.erase(change->name);
        }
      }
      // A saved nullopt means the id was free before the request, so whatever the request created
      // there is removed.
      for (auto& [id, saved] : saved_) {
        if (saved) {
          state_.inodes.insert_or_assign(id, std::move(*saved));
        } else {
          state_.inodes.erase(id);
        }
      }
      // Ids taken during the request, including by create, are given back.
      state_.next_free_inode = next_free_inode_;
    }

   private:
    void save(std::uint64_t id) {
      // Only the first save counts, so the saved copy is the inode as it was before the request.
      if (saved_.contains(id)) return;
      auto it = state_.inodes.find(id);
      saved_.emplace(id, it == state_.inodes.end() ? std::nullopt : std::optional<Inode>(it->second));
    }

    State& state_;
    std::uint64_t next_free_inode_ = state_.next_free_inode;
    // One directory entry changed by the request: what the name held before
    // (nothing if it was free) and the offset it was entered at, if any.
    struct EntryChange {
      std::shared_ptr<DirectoryEntries> entries;
      std::string name;
      std::optional<DirectoryState::Entry> before;
      std::optional<std::uint64_t> added_offset;
    };

    // id → the inode before its first change, or nullopt if the id was free.
    std::map<std::uint64_t, std::optional<Inode>> saved_;
    std::vector<EntryChange> entry_log_;
    std::set<std::uint64_t> touched_;
    std::set<std::uint64_t> erased_;
    bool finished_ = false;
  };

  // --- tree walks -------------------------------------------------------

  // The inode and every directory above it, along every link.
  [[nodiscard]] std::set<std::uint64_t> self_and_ancestors(std::uint64_t id) const {
    // Collects every id the walk visits. The set orders them by id, not by distance.
    std::set<std::uint64_t> seen;
    walk_self_and_ancestors(id, [&](std::uint64_t above) {
      seen.insert(above);
      return true;
    });
    return seen;
  }

  // Calls `visit` with the inode and every directory above it, each once,
  // along every link; stops early when `visit` returns false. A commit
  // checks every inode it touches this way, so the walk allocates nothing
  // for the usual short, single-linked path.
  template <typename Visit>
  void walk_self_and_ancestors(std::uint64_t id, Visit&& visit) const {
    // The first few in place; a wider graph (hard links) spills over.
    std::array<std::uint64_t, 16> near{};
    // A breadth-first walk: `count` grows as parents are added, and the loop visits them in the
    // order they were found. Ids already listed are skipped by a linear scan, so an inode
    // reachable along two links is visited once.
    std::vector<std::uint64_t> far;
    std::size_t count = 0;
    auto at = [&](std::size_t i) { return i < near.size() ? near[i] : far[i - near.size()]; };
    auto add = [&](std::uint64_t inode) {
      for (std::size_t i = 0; i < count; ++i) {
        if (at(i) == inode) return;
      }
      if (count < near.size()) {
        near[count] = inode;
      } else {
        far.push_back(inode);
      }
      ++count;
    };
    add(id);
    for (std::size_t next = 0; next < count; ++next) {
      const std::uint64_t current = at(next);
      if (!visit(current)) return;
      auto it = inodes.find(current);
      // A listed id with no inode, such as a parent named in a stale link, is still visited but
      // adds no parents.
      if (it == inodes.end()) continue;
      for (const auto& [parent, name] : it->second.links) add(parent);
    }
  }

  // True also when `id == of`: the walk begins with the inode itself.
  [[nodiscard]] bool is_descendant(std::uint64_t id, std::uint64_t of) const {
    bool found = false;
    walk_self_and_ancestors(id, [&](std::uint64_t above) {
      // Stops the walk at the first match.
      found = above == of;
      return !found;
    });
    return found;
  }

  // True when the inode itself or any directory above it is marked immutable.
  [[nodiscard]] bool is_immutable(std::uint64_t id) const {
    bool found = false;
    walk_self_and_ancestors(id, [&](std::uint64_t above) {
      found = immutable.contains(above);
      return !found;
    });
    return found;
  }

  // Delegations of other clients on the inode, above it or below it.
  [[nodiscard]] std::vector<std::uint64_t> conflicting_delegations(std::uint64_t client, std::uint64_t id) const {
    std::vector<std::uint64_t> found;
    // Above: the inode itself and every directory over it.
    for (auto above : self_and_ancestors(id)) {
      auto it = delegations.find(above);
      if (it != delegations.end() && it->second != client) found.push_back(above);
    }
    // Below: a breadth-first walk of directory entries. `seen` keeps an inode with several names
    // from being reported or walked twice.
    std::deque<std::uint64_t> queue{id};
    std::set<std::uint64_t> seen{id};
    while (!queue.empty()) {
      auto it = inodes.find(queue.front());
      queue.pop_front();
      if (it == inodes.end() || !it->second.is_directory()) continue;
      for (const auto& [name, entry] : it->second.directory.entries->by_name) {
        if (!seen.insert(entry.inode).second) continue;
        auto held = delegations.find(entry.inode);
        if (held != delegations.end() && held->second != client) found.push_back(entry.inode);
        queue.push_back(entry.inode);
      }
    }
    return found;
  }

  // The check for conditional requests: refused if any other client holds a delegation on the
  // inode or above it, or if the inode lies in an immutable subtree. The caller needs no
  // delegation of its own, and nothing below the inode is checked.
  [[nodiscard]] Outcome<> check_other_clients(std::uint64_t client, std::uint64_t id) const {
    for (auto above : self_and_ancestors(id)) {
      auto it = delegations.find(above);
      if (it != delegations.end() && it->second != client) {
        return failure(fp::InodeDelegationUnavailable,
                       fmt::format("inode {} is delegated to client {}", above, it->second));
      }
    }
    if (is_immutable(id)) return failure(fp::ImmutableSubtreeConflict, fmt::format("inode {} is immutable", id));
    return {};
  }

  [[nodiscard]] Outcome<> check_commit_access(std::uint64_t client, std::uint64_t id) const {
    // An id with no inode passes. Commands name inodes they are about to create, and those have
    // nothing to check yet.
    if (!inodes.contains(id)) return {};
    bool immutable_above = false;
    bool delegated_above = false;
    // The commit check differs from check_other_clients: the caller must hold a delegation on the
    // inode or some directory above it. The walk goes on after finding one, so an immutable mark
    // higher up is still seen; it stops at the first immutable mark.
    walk_self_and_ancestors(id, [&](std::uint64_t above) {
      if (immutable.contains(above)) immutable_above = true;
      if (auto held = delegations.find(above); held != delegations.end() && held->second == client) {
        delegated_above = true;
      }
      return !immutable_above;
    });
    if (immutable_above) return failure(fp::ImmutableSubtreeConflict, fmt::format("inode {} is immutable", id));
    if (!delegated_above) {
      return failure(fp::InodeDelegationUnavailable,
                     fmt::format("client {} holds no delegation over inode {}", client, id));
    }
    return {};
  }

  // --- wire forms -------------------------------------------------------

  [[nodiscard]] fp::InodeAttributes wire_attributes(const Inode& inode) const {
    // Stored attributes carry no backpointers. They are built here from the links, one per
    // (parent, name).
    fp::InodeAttributes attributes = inode.attributes;
    for (const auto& [parent, name] : inode.links) {
      auto* backpointer = attributes.add_backpointers();
      backpointer->set_parent_id(parent);
      backpointer->set_name(name);
    }
    return attributes;
  }

  // A detached snapshot for tests. File bytes are read out up to the size, and entries are listed
  // in offset order, the order read_directory pages through.
  [[nodiscard]] ModelInode copy_of(const Inode& inode) const {
    ModelInode copy;
    copy.attributes = wire_attributes(inode);
    if (!inode.is_directory()) copy.bytes = read_bytes(inode, 0, inode.attributes.size());
    for (const auto& [offset, name] : inode.directory.entries->by_offset) {
      copy.entries.emplace_back(name, inode.directory.entries->by_name.at(name).inode);
    }
    copy.xattrs = inode.xattrs;
    copy.nonce = inode.nonce;
    return copy;
  }

  // --- namespace and data changes, shared by both kinds of request ------

  Outcome<> link(Change& change, std::uint64_t parent_id, const std::string& name, std::uint64_t inode_id,
                 bool is_create, std::optional<fp::InodeType> type) {
    // Checks run in order: name, parent is a directory, name is free. Then the child must exist
    // unless is_create. An existing inode gets another name, but a directory may have only one
    // name and may not be placed inside itself.
    if (auto checked = check_name(name); !checked) return checked;
    auto parent = change.directory(parent_id);
    if (!parent) return tl::unexpected(parent.error());
    if ((*parent)->directory.entries->by_name.contains(name)) {
      return failure(fp::FileExists, fmt::format("{} exists in directory {}", name_text(name), parent_id));
    }
    Inode* child = change.find(inode_id);
    if (child == nullptr) {
      if (!is_create) return failure(fp::FileNotFound, fmt::format("inode {} does not exist", inode_id));
      if (inode_id == 0) return failure(fp::InvalidRequest, "inode 0 cannot be created");
      // When no type is given, a new inode is a regular file.
      child = &change.create(inode_id, type.value_or(fp::File));
    } else if (child->is_directory() && !child->links.empty()) {
      return failure(fp::OperationNotPermitted, fmt::format("directory {} already has a name", inode_id));
    } else if (child->is_directory() && is_descendant(parent_id, inode_id)) {
      return failure(fp::InvalidRequest, fmt::format("directory {} cannot go below itself", inode_id));
    }
    add_entry(change, parent_id, name, inode_id);
    return {};
  }

  void add_entry(Change& change, std::uint64_t parent_id, const std::string& name, std::uint64_t inode_id) {
    // The parent is saved before its entry changes. put_entry also logs the entry, so both undo
    // paths cover it.
    auto& parent = change.modify(parent_id);
    auto& directory = parent.directory;
    // The post-increment gives this entry the current offset and moves next_offset past it. With
    // next_offset 3 the entry gets 3 and the next one 4.
    change.put_entry(directory, name, {inode_id, directory.next_offset++});
    ++directory.verifier;
    touch_times(parent.attributes, true);
    auto& child = change.modify(inode_id);
    child.links.emplace(parent_id, name);
    // A file's nlink counts its names. A directory's own nlink stays at 2; with
    // count_subdirectory_links its parent gains one per subdirectory, so a root with two
    // subdirectories reads 4.
    if (!child.is_directory()) {
      child.attributes.set_nlink(child.attributes.nlink() + 1);
    } else if (options.count_subdirectory_links) {
      parent.attributes.set_nlink(parent.attributes.nlink() + 1);
    }
    touch_times(child.attributes, false);
  }

  // Removes the entry; an inode left without a name is deleted.
  void remove_entry(Change& change, std::uint64_t parent_id, const std::string& name) {
    // The parent's mtime changes because its entries changed. The child only gets a new ctime.
    auto& parent = change.modify(parent_id);
    auto& directory = parent.directory;
    const auto entry = change.remove_entry(directory, name);
    ++directory.verifier;
    touch_times(parent.attributes, true);
    auto& child = change.modify(entry.inode);
    child.links.erase({parent_id, name});
    if (!child.is_directory()) {
      // Never goes below zero, even if counts were seeded out of step.
      if (child.attributes.nlink() > 0) child.attributes.set_nlink(child.attributes.nlink() - 1);
    } else if (options.count_subdirectory_links) {
      // max with 3 keeps a directory's count at 2 or more: nlink 4 becomes 3, and 2 stays 2.
      parent.attributes.set_nlink(std::max<std::uint32_t>(parent.attributes.nlink(), 3) - 1);
    }
    touch_times(child.attributes, false);
    // The last name is gone, so the inode is erased with its data and entries. Rollback can still
    // bring it back.
    if (child.links.empty()) change.erase(entry.inode);
  }

  Outcome<std::optional<fp::InodeAttributes>> unlink(Change& change, std::uint64_t parent_id, const std::string& name,
                                                     std::optional<std::uint64_t> expected_inode) {
    auto parent = change.directory(parent_id);
    if (!parent) return tl::unexpected(parent.error());
    auto found = (*parent)->directory.entries->by_name.find(name);
    if (found == (*parent)->directory.entries->by_name.end() ||
        (expected_inode && *expected_inode != 0 && found->second.inode != *expected_inode)) {
      return failure(fp::NoEntry, fmt::format("no entry {} in directory {}", name_text(name), parent_id));
    }
    const std::uint64_t child_id = found->second.inode;
    const Inode* child = change.find(child_id);
    // Only an empty directory may lose its name; a non-empty one fails with NotEmpty.
    if (child != nullptr && child->is_directory() && !child->directory.entries->by_name.empty()) {
      return failure(fp::NotEmpty, fmt::format("directory {} is not empty", child_id));
    }
    remove_entry(change, parent_id, name);
    // The attributes the inode is left with, or nullopt when this was its last name and it was
    // deleted.
    const Inode* left = change.find(child_id);
    if (left == nullptr) return std::optional<fp::InodeAttributes>();
    return std::optional<fp::InodeAttributes>(wire_attributes(*left));
  }

  Outcome<> rename(Change& change, std::uint64_t old_parent_id, const std::string& old_name,
                   std::uint64_t new_parent_id, const std::string& new_name) {
    // Only the new name is checked. The old name must already be an entry.
    if (auto checked = check_name(new_name); !checked) return checked;
    auto old_parent = change.directory(old_parent_id);
    if (!old_parent) return tl::unexpected(old_parent.error());
    auto found = (*old_parent)->directory.entries->by_name.find(old_name);
    if (found == (*old_parent)->directory.entries->by_name.end()) {
      return failure(fp::NoEntry, fmt::format("no entry {} in directory {}", name_text(old_name), old_parent_id));
    }
    const std::uint64_t child_id = found->second.inode;
    auto new_parent = change.directory(new_parent_id);
    if (!new_parent) return tl::unexpected(new_parent.error());
    // Renaming onto itself is a no-op, but only after both parents have been checked.
    if (old_parent_id == new_parent_id && old_name == new_name) return {};
    const Inode* child = change.find(child_id);
    const bool moving_directory = child != nullptr && child->is_directory();
    // Moving a directory into itself or below it is refused.
    if (moving_directory && is_descendant(new_parent_id, child_id)) {
      return failure(fp::InvalidRequest, fmt::format("directory {} cannot go below itself", child_id));
    }
    auto target = (*new_parent)->directory.entries->by_name.find(new_name);
    if (target != (*new_parent)->directory.entries->by_name.end()) {
      const std::uint64_t target_id = target->second.inode;
      // Both names already point at the same inode (a hard link), so nothing changes.
      if (target_id == child_id) return {};
      const Inode* clobbered = change.find(target_id);
      // Only an empty directory may be replaced, and only by a directory. A file may not replace a
      // directory, nor a directory a file.
      if (clobbered != nullptr && clobbered->is_directory()) {
        if (!moving_directory) return failure(fp::IsDirectory, fmt::format("inode {} is a directory", target_id));
        if (!clobbered->directory.entries->by_name.empty()) {
          return failure(fp::NotEmpty, fmt::format("directory {} is not empty", target_id));
        }
      } else if (moving_directory) {
        return failure(fp::NotDirectory, fmt::format("inode {} is not a directory", target_id));
      }
      // The replaced inode loses this name and is erased if it has no other.
      remove_entry(change, new_parent_id, new_name);
    }
    // The child keeps a name while it moves, so it is never deleted here.
    add_entry(change, new_parent_id, new_name, child_id);
    // Happens after add_entry, so the child's links are never empty and remove_entry does not
    // erase it.
    remove_entry(change, old_parent_id, old_name);
    return {};
  }

  Outcome<> write(Change& change, std::uint64_t inode_id, std::uint64_t offset, std::uint64_t zeros, Bytes data,
                  std::optional<std::uint64_t> new_size) {
    auto inode = change.existing(inode_id);
    if (!inode) return tl::unexpected(inode.error());
    if ((*inode)->is_directory()) return failure(fp::IsDirectory, fmt::format("inode {} is a directory", inode_id));
    if ((*inode)->attributes.inode_type() != fp::File) {
      return failure(fp::InvalidRequest, fmt::format("inode {} is not a regular file", inode_id));
    }
    // Limits are checked by subtraction so no sum can overflow. With offset at the largest size,
    // any non-zero zeros or data is refused instead of wrapping around.
    if (offset > vfs::MAX_FILE_SIZE || zeros > vfs::MAX_FILE_SIZE - offset ||
        data.size() > vfs::MAX_FILE_SIZE - offset - zeros || (new_size && *new_size > vfs::MAX_FILE_SIZE)) {
      return failure(fp::InvalidRequest, fmt::format("write to inode {} reaches beyond the largest file", inode_id));
    }
    auto& file = change.modify(inode_id);
    // Zeros come first and the data follows them: a write with offset 10, 4 zeros and 6 bytes
    // clears 10..14 and writes 14..20.
    zero_bytes(file, offset, zeros);
    write_bytes(file, offset + zeros, data);
    const std::uint64_t end = offset + zeros + data.size();
    // A given new size wins and can truncate or extend past the written end. Otherwise the size
    // only grows to the end of the write.
    if (new_size) {
      resize_bytes(file, *new_size);
    } else if (end > file.attributes.size()) {
      file.attributes.set_size(end);
    }
    touch_times(file.attributes, true);
    return {};
  }

  // Complete attributes as the client holds them; a new inode is created.
  Outcome<> set_all_attributes(Change& change, std::uint64_t inode_id, const fp::InodeAttributes& given) {
    // Inode 0 is refused, as in link.
    if (inode_id == 0) return failure(fp::InvalidRequest, "attributes for inode 0");
    if (given.size() > vfs::MAX_FILE_SIZE) {
      return failure(fp::InvalidRequest, fmt::format("size of inode {} beyond the largest file", inode_id));
    }
    // Only types between File and Socket in the enum are accepted.
    if (given.inode_type() < fp::File || given.inode_type() > fp::Socket) {
      return failure(fp::InvalidRequest, fmt::format("unknown inode type {}", static_cast<int>(given.inode_type())));
    }
    // A missing inode is created here without any name, since the client sends complete attributes
    // for it.
    if (change.find(inode_id) == nullptr) change.create(inode_id, given.inode_type());
    auto& target = change.modify(inode_id);
    // Type and size are read before `given` overwrites everything. The type stays as stored and
    // the id as requested.
    const auto type = target.attributes.inode_type();
    const auto old_size = target.attributes.size();
    target.attributes = given;
    target.attributes.set_inode_id(inode_id);
    target.attributes.set_inode_type(type);
    target.attributes.clear_backpointers();
    // The old size is put back so resize_bytes below sees the real old size and zeros what a
    // shrink cuts off. A directory has no bytes and just takes the given size.
    target.attributes.set_size(old_size);
    if (type == fp::Directory) {
      target.attributes.set_size(given.size());
    } else {
      resize_bytes(target, given.size());
    }
    return {};
  }

  // The conditional form: only the fields given change.
  Outcome<std::optional<fp::InodeAttributes>> set_some_attributes(Change& change, const fp::SetAttributes& request) {
    const std::uint64_t inode_id = request.inode_location().inode_id();
    // Full attributes here replace an existing inode's attributes only; a missing inode fails
    // instead of being created.
    if (request.has_attributes()) {
      if (!change.find(inode_id)) return failure(fp::FileNotFound, fmt::format("inode {} does not exist", inode_id));
      if (auto done = set_all_attributes(change, inode_id, request.attributes()); !done) {
        return tl::unexpected(done.error());
      }
    }
    auto inode = change.existing(inode_id);
    if (!inode) return tl::unexpected(inode.error());
    if (request.has_size()) {
      if ((*inode)->is_directory()) return failure(fp::IsDirectory, fmt::format("inode {} is a directory", inode_id));
      if (request.size() > vfs::MAX_FILE_SIZE) {
        return failure(fp::InvalidRequest, fmt::format("size of inode {} beyond the largest file", inode_id));
      }
    }
    auto& target = change.modify(inode_id);
    auto& attributes = target.attributes;
    // Keeps the file-type bits and takes only the permission bits from the request: a current
    // 0100644 with a requested 0755 becomes 0100755.
    if (request.has_mode()) attributes.set_mode((attributes.mode() & 0170000) | (request.mode() & 07777));
    if (request.has_uid()) attributes.set_uid(request.uid());
    if (request.has_gid()) attributes.set_gid(request.gid());
    if (request.has_size()) resize_bytes(target, request.size());
    // Bit 1 sets atime and bit 2 sets mtime to the current time. Each bit overrides a time given
    // in the request.
    const std::uint32_t now_bits = request.has_set_to_now() ? request.set_to_now() : 0;
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;
    set_now(seconds, nanos);
    if (now_bits & 1) {
      attributes.set_atime(seconds);
      attributes.set_atime_nanos(nanos);
    } else if (request.has_atime()) {
      attributes.set_atime(static_cast<std::int64_t>(request.atime()));
      attributes.set_atime_nanos(request.atime_nanos());
    }
    if (now_bits & 2) {
      attributes.set_mtime(seconds);
      attributes.set_mtime_nanos(nanos);
    } else if (request.has_mtime()) {
      attributes.set_mtime(static_cast<std::int64_t>(request.mtime()));
      attributes.set_mtime_nanos(request.mtime_nanos());
    }
    // ctime always moves, even when only times were set.
    touch_times(attributes, false);
    return std::optional<fp::InodeAttributes>(wire_attributes(target));
  }

  Outcome<> set_xattr(Change& change, std::uint64_t inode_id, const std::string& name,
                      const std::optional<std::string>& value, std::uint32_t flags) {
    auto inode = change.existing(inode_id);
    if (!inode) return tl::unexpected(inode.error());
    if (name.empty()) return failure(fp::InvalidRequest, "empty extended attribute name");
    if (name.size() > MODEL_MAX_XATTR_NAME || (value && value->size() > MODEL_MAX_XATTR_VALUE)) {
      return failure(fp::XattrInvalid, fmt::format("extended attribute {} too long", name_text(name)));
    }
    const bool exists = (*inode)->xattrs.contains(name);
    if ((flags & XATTR_CREATE) && exists) {
      return failure(fp::FileExists, fmt::format("extended attribute {} exists", name_text(name)));
    }
    if ((flags & XATTR_REPLACE) && !exists) {
      return failure(fp::NoSuchXattr, fmt::format("no extended attribute {}", name_text(name)));
    }
    auto& target = change.modify(inode_id);
    target.xattrs[name] = value;
    touch_times(target.attributes, false);
    return {};
  }

  Outcome<> remove_xattr(Change& change, std::uint64_t inode_id, const std::string& name) {
    // Removing a name that is not there fails with NoSuchXattr instead of succeeding quietly.
    auto inode = change.existing(inode_id);
    if (!inode) return tl::unexpected(inode.error());
    if (!(*inode)->xattrs.contains(name)) {
      return failure(fp::NoSuchXattr, fmt::format("no extended attribute {}", name_text(name)));
    }
    auto& target = change.modify(inode_id);
    target.xattrs.erase(name);
    touch_times(target.attributes, false);
    return {};
  }

  // --- requests ---------------------------------------------------------

  Outcome<Reply> dispatch(const RequestOperation& request, const RequestContext& context) {
    const auto variant = request.request_data_case();
    // Any location other than 0 takes only replica reads; everything else is refused there.
    if (context.location != 0 && variant != RequestOperation::kReadInodeFromReplica) {
      return failure(fp::InvalidRequest,
                     fmt::format("read endpoint {} serves only leaderless reads and pings", context.location));
    }
    // No request data means a commit of unconditional commands, which must contain at least one.
    if (variant == RequestOperation::REQUEST_DATA_NOT_SET) {
      if (request.commands_size() == 0) return failure(fp::InvalidRequest, "request without data or commands");
      return commit(request, context);
    }
    if (request.commands_size() != 0) return failure(fp::InvalidRequest, "commands beside request data");
    // Only WriteData may carry attachments. For any other variant they are refused, not ignored.
    if (variant != RequestOperation::kWriteData && !context.attachments.empty()) {
      return failure(fp::InvalidRequest, fmt::format("{} unexpected attachments", context.attachments.size()));
    }
    switch (variant) {
      case RequestOperation::kGetAttributes:
        return get_attributes(request.get_attributes().inode_location().inode_id());
      case RequestOperation::kLookupInode:
        return lookup(request.lookup_inode());
      case RequestOperation::kReadDirectory:
        return read_directory(request.read_directory());
      case RequestOperation::kGetExtendedAttribute:
        return get_xattr(request.get_extended_attribute());
      case RequestOperation::kListExtendedAttributes:
        return list_xattrs(request.list_extended_attributes().inode_location().inode_id());
      case RequestOperation::kReadInode:
        return read(request.read_inode().inode_location().inode_id(), request.read_inode().offset(),
                    request.read_inode().length());
      case RequestOperation::kReadInodeFromReplica:
        return read(request.read_inode_from_replica().inode_location().inode_id(),
                    request.read_inode_from_replica().offset(), request.read_inode_from_replica().length());
      case RequestOperation::kCheckoutInodeSubtree:
        return checkout(context.client_id, request.checkout_inode_subtree());
      case RequestOperation::kCheckinInodeSubtree:
        return checkin(context.client_id, request.checkin_inode_subtree().inode_id());
      case RequestOperation::kCheckinAllDelegations:
        return checkin_all(context.client_id);
      case RequestOperation::kReserveInodeIds:
        return reserve(request.reserve_inode_ids().count());
      case RequestOperation::kSetImmutable:
        return set_immutable(request.set_immutable().inode_location().inode_id(), true);
      case RequestOperation::kSetMutable:
        return set_immutable(request.set_mutable().inode_location().inode_id(), false);
      case RequestOperation::kListImmutableSubtrees:
        return list_immutable();
      case RequestOperation::kCreateCheckpoint:
        return checkpoint(request.create_checkpoint());
      case RequestOperation::kWriteData:
      case RequestOperation::kCreateInode:
      case RequestOperation::kUnlinkInode:
      case RequestOperation::kSetAttributes:
      case RequestOperation::kLinkInode:
      case RequestOperation::kSetExtendedAttribute:
      case RequestOperation::kRemoveExtendedAttribute:
      case RequestOperation::kRenameInode:
        // All conditional changes share conditional(), which checks other clients' delegations and
        // commits each one on its own.
        return conditional(request, context);
      default:
        return failure(fp::InvalidRequest, fmt::format("request variant {} is not served", static_cast<int>(variant)));
    }
  }

  // The read-only lookup used by queries; unlike Change::find it reports a missing inode as
  // FileNotFound.
  Outcome<const Inode*> find(std::uint64_t id) const {
    auto it = inodes.find(id);
    if (it == inodes.end()) return failure(fp::FileNotFound, fmt::format("inode {} does not exist", id));
    return &it->second;
  }

  Outcome<Reply> get_attributes(std::uint64_t id) {
    auto inode = find(id);
    if (!inode) return tl::unexpected(inode.error());
    Reply reply;
    auto* data = reply.response.mutable_get_attributes_response();
    *data->mutable_attributes() = wire_attributes(**inode);
    *data->mutable_journal_nonce() = (*inode)->nonce;
    return reply;
  }

  Outcome<Reply> lookup(const fp::LookupInode& request) {
    const std::uint64_t parent_id = request.parent_location().inode_id();
    auto parent = find(parent_id);
    if (!parent) return tl::unexpected(parent.error());
    if (!(*parent)->is_directory()) {
      return failure(fp::NotDirectory, fmt::format("inode {} is not a directory", parent_id));
    }
    auto found = (*parent)->directory.entries->by_name.find(request.name());
    if (found == (*parent)->directory.entries->by_name.end()) {
      return failure(fp::NoEntry, fmt::format("no entry {} in directory {}", name_text(request.name()), parent_id));
    }
    Reply reply;
    auto* data = reply.response.mutable_lookup_response();
    // The entry's offset is returned with the id. If the named inode no longer exists, only these
    // two fields are set.
    data->mutable_inode_location()->set_inode_id(found->second.inode);
    data->set_offset(found->second.offset);
    auto child = inodes.find(found->second.inode);
    if (child != inodes.end()) {
      // lookup_attributes puts attributes in the response itself, lookup_attribute_hint puts them
      // in a hint. Either, both or neither can be on.
      if (options.lookup_attributes) {
        *data->mutable_attributes() = wire_attributes(child->second);
        *data->mutable_journal_nonce() = child->second.nonce;
      }
      if (options.lookup_attribute_hint) {
        auto* hint = reply.response.add_hints();
        hint->mutable_inode_location()->set_inode_id(found->second.inode);
        *hint->mutable_inode_attributes()->mutable_attributes() = wire_attributes(child->second);
        *hint->mutable_inode_attributes()->mutable_journal_nonce() = child->second.nonce;
      }
    }
    return reply;
  }

  // Injected failures: the first rule with uses left whose given fields all match fires and loses
  // one use. Unset fields match anything; a rule with a verifier matches only reads that send that
  // verifier. A rule for directory 5 with times 2 fails the next two reads of 5.
  bool directory_modified(std::uint64_t directory, std::uint64_t offset, std::optional<std::uint64_t> verifier) {
    for (auto& rule : modified_rules) {
      if (rule.times == 0) continue;
      if (rule.directory && *rule.directory != directory) continue;
      if (rule.offset && *rule.offset != offset) continue;
      if (rule.verifier && (!verifier || *rule.verifier != *verifier)) continue;
      --rule.times;
      return true;
    }
    return false;
  }

  Outcome<Reply> read_directory(const fp::ReadDirectory& request) {
    const std::uint64_t id = request.inode_location().inode_id();
    auto inode = find(id);
    if (!inode) return tl::unexpected(inode.error());
    if (!(*inode)->is_directory()) return failure(fp::NotDirectory, fmt::format("inode {} is not a directory", id));
    const auto& directory = (*inode)->directory;
    const std::uint64_t offset = request.has_offset() ? request.offset() : 0;
    const std::optional<std::uint64_t> verifier =
        request.has_offset_verifier() ? std::optional(request.offset_verifier()) : std::nullopt;
    // A stale verifier fails only a continued listing: an offset of 3 or more and a non-zero
    // verifier. A fresh listing from 0 never fails on the verifier.
    if (directory_modified(id, offset, verifier) ||
        (offset >= FIRST_ENTRY_OFFSET && verifier && *verifier != 0 && *verifier != directory.verifier)) {
      return failure(fp::DirectoryModified, fmt::format("directory {} changed", id));
    }
    Reply reply;
    auto* page = reply.response.mutable_read_directory_response();
    page->set_offset_verifier(directory.verifier);
    // A page size of 0 is treated as 1.
    const std::size_t page_size = std::max<std::size_t>(options.directory_page_size, 1);
    std::size_t listed = 0;
    auto add = [&](const std::string& name, std::uint64_t child_id, std::uint64_t entry_offset) {
      auto* entry = page->add_entries();
      entry->set_name(name);
      entry->mutable_inode_location()->set_inode_id(child_id);
      entry->set_offset(entry_offset);
      auto child = inodes.find(child_id);
      if (options.readdir_attributes && child != inodes.end()) {
        *entry->mutable_attributes() = wire_attributes(child->second);
        *entry->mutable_journal_nonce() = child->second.nonce;
      }
      ++listed;
    };
    if (options.dot_entries) {
      // ".." names the first parent in the links, or the directory itself when it has none, as the
      // root does.
      const std::uint64_t parent = (*inode)->links.empty() ? id : (*inode)->links.begin()->first;
      // The dot entries count toward the page size. With page size 2 and a listing from 0, "." and
      // ".." fill the first page and the next offset is 3.
      if (offset <= 1) add(".", id, 1);
      if (offset <= 2) add("..", parent, 2);
    }
    // Resumes at the first entry whose offset is at least the one given, so a removed entry is
    // skipped without error.
    auto it = directory.entries->by_offset.lower_bound(offset);
    for (; it != directory.entries->by_offset.end() && listed < page_size; ++it) {
      add(it->second, directory.entries->by_name.at(it->second).inode, it->first);
    }
    // Some entries were left over: next_offset is the offset of the first one not listed.
    if (it != directory.entries->by_offset.end()) {
      page->set_is_truncated(true);
      page->set_next_offset(it->first);
    }
    return reply;
  }

  Outcome<Reply> get_xattr(const fp::GetExtendedAttribute& request) {
    auto inode = find(request.inode_location().inode_id());
    if (!inode) return tl::unexpected(inode.error());
    auto found = (*inode)->xattrs.find(request.name());
    if (found == (*inode)->xattrs.end()) {
      return failure(fp::NoSuchXattr, fmt::format("no extended attribute {}", name_text(request.name())));
    }
    Reply reply;
    auto* data = reply.response.mutable_extended_attribute();
    data->set_name(found->first);
    // An attribute stored without a value is returned with its name only.
    if (found->second) data->set_value(*found->second);
    return reply;
  }

  Outcome<Reply> list_xattrs(std::uint64_t id) {
    auto inode = find(id);
    if (!inode) return tl::unexpected(inode.error());
    Reply reply;
    auto* data = reply.response.mutable_list_extended_attributes_response();
    for (const auto& [name, value] : (*inode)->xattrs) {
      auto* attribute = data->add_attributes();
      attribute->set_name(name);
      if (value) attribute->set_value(*value);
    }
    return reply;
  }

  Outcome<Reply> read(std::uint64_t id, std::uint64_t offset, std::uint64_t length) {
    auto inode = find(id);
    if (!inode) return tl::unexpected(inode.error());
    if ((*inode)->is_directory()) return failure(fp::IsDirectory, fmt::format("inode {} is a directory", id));
    if (length > MODEL_MAX_READ_LENGTH) {
      return failure(fp::InvalidRequest, fmt::format("read of {} bytes beyond the limit", length));
    }
    const std::uint64_t size = (*inode)->attributes.size();
    // Both ends are clamped to the size. Reading 20 bytes at 90 of a 100-byte file gives 10 bytes;
    // an offset past the end gives an empty attachment.
    const std::uint64_t start = std::min(offset, size);
    const std::uint64_t end = std::min(size, start + length);
    Reply reply;
    const std::string bytes = read_bytes(**inode, start, end - start);
    // Exactly one attachment on every successful read, even an empty one.
    reply.attachments.emplace_back(bytes.begin(), bytes.end());
    const std::uint64_t ahead = std::min(options.read_ahead, MODEL_MAX_READ_LENGTH);
    // A hint with the bytes after the read, capped at read_ahead and at the read limit, is added
    // only when more data follows and the read asked for any.
    if (ahead > 0 && end < size && length > 0) {
      auto* hint = reply.response.add_hints();
      hint->mutable_inode_location()->set_inode_id(id);
      hint->set_offset(end);
      hint->set_file_data(read_bytes(**inode, end, std::min(size, end + ahead) - end));
    }
    return reply;
  }

  Outcome<Reply> checkout(std::uint64_t client, const fp::CheckoutInodeSubtree& request) {
    const std::uint64_t id = request.inode_id();
    auto inode = find(id);
    if (!inode) return tl::unexpected(inode.error());
    // Immutable subtrees cannot be checked out, not even by force.
    if (is_immutable(id)) return failure(fp::ImmutableSubtreeConflict, fmt::format("inode {} is immutable", id));
    auto conflicts = conflicting_delegations(client, id);
    // Conflicts are other clients' delegations above or below. Without force the first one found
    // is reported; with force they are all revoked and the caller takes over.
    if (!conflicts.empty() && !request.force()) {
      return failure(fp::InodeDelegationUnavailable,
                     fmt::format("inode {} is delegated to client {}", conflicts.front(),
                                 delegations.at(conflicts.front())));
    }
    for (auto revoked : conflicts) delegations.erase(revoked);
    // The caller's own delegations are not conflicts and stay in place, even above or below this
    // one.
    delegations[id] = client;
    Reply reply;
    reply.response.add_delegations_issued()->set_inode_id(id);
    reply.response.mutable_checkout_inode_subtree_response()->set_inode_id(id);
    return reply;
  }

  Outcome<Reply> checkin(std::uint64_t client, std::uint64_t id) {
    auto held = delegations.find(id);
    // Only the caller's own delegation is dropped. Anything else is left alone, and the reply
    // reports success either way.
    if (held != delegations.end() && held->second == client) delegations.erase(held);
    Reply reply;
    reply.response.mutable_checkin_inode_subtree_response()->set_inode_id(id);
    return reply;
  }

  Outcome<Reply> checkin_all(std::uint64_t client) {
    std::uint32_t count = 0;
    // The client's own directory stays with it: the mount handed it over,
    // and the client never gives it back.
    const auto own = client_directories.find(client);
    for (auto it = delegations.begin(); it != delegations.end();) {
      // The count covers only the delegations actually given back.
      if (it->second == client && (own == client_directories.end() || it->first != own->second)) {
        it = delegations.erase(it);
        ++count;
      } else {
        ++it;
      }
    }
    Reply reply;
    reply.response.mutable_checkin_all_delegations_response()->set_count(count);
    return reply;
  }

  Outcome<Reply> reserve(std::uint64_t count) {
    // A count of 0 returns an empty range at the next free id. With next_free_inode 10, a count of
    // 5 returns start 10 and leaves 15 as the next free id.
    if (count > MAX_RESERVATION) return failure(fp::InvalidRequest, fmt::format("cannot reserve {} inodes", count));
    Reply reply;
    auto* data = reply.response.mutable_reserve_inode_ids_response();
    data->set_start_inode_id(next_free_inode);
    data->set_inode_id_count(count);
    next_free_inode += count;
    return reply;
  }

  Outcome<Reply> set_immutable(std::uint64_t id, bool mark) {
    auto inode = find(id);
    if (!inode) return tl::unexpected(inode.error());
    // Marking twice or clearing an unmarked inode is accepted and changes nothing.
    if (mark) {
      immutable.insert(id);
    } else {
      immutable.erase(id);
    }
    return Reply{};
  }

  Outcome<Reply> list_immutable() {
    Reply reply;
    auto* data = reply.response.mutable_list_immutable_subtrees_response();
    for (auto id : immutable) data->add_immutable_subtrees()->set_inode_id(id);
    return reply;
  }

  Outcome<Reply> checkpoint(const fp::CreateCheckpoint& request) {
    if (request.request_uuid().empty()) return failure(fp::InvalidRequest, "checkpoint without request uuid");
    // Keyed by the request uuid: a repeated uuid returns the position recorded the first time and
    // adds nothing, so a retry gets the same answer.
    auto known = std::find_if(checkpoints.begin(), checkpoints.end(),
                              [&](const ModelCheckpoint& c) { return c.uuid == request.request_uuid(); });
    if (known == checkpoints.end()) {
      // Records the current journal position; taking a checkpoint does not advance the journal.
      checkpoints.push_back({request.name(), request.request_uuid(), journal});
      known = std::prev(checkpoints.end());
    }
    Reply reply;
    *reply.response.mutable_create_checkpoint_response()->mutable_journal_nonce() = known->position;
    return reply;
  }

  static Reply committed(const fp::JournalNonce& nonce, std::optional<fp::InodeAttributes> attributes = {}) {
    Reply reply;
    auto* data = reply.response.mutable_commit_response();
    *data->mutable_journal_nonce() = nonce;
    if (attributes) *data->mutable_attributes() = std::move(*attributes);
    return reply;
  }

  // One attachment, checked against the CRC when one is given.
  // A commit's write of nothing (zeros only) comes without attachment; a
  // conditional write always has one.
  static Outcome<Bytes> write_payload(const fp::WriteData& write, const RequestContext& context, std::size_t& next,
                                      bool always_attached) {
    Bytes data;
    // A commit's zero-length write takes no attachment. Any other write takes the next one, and
    // `next` moves past it for the following command.
    if (write.length() > 0 || always_attached) {
      if (next >= context.attachments.size()) return failure(fp::InvalidRequest, "write without its attachment");
      data = context.attachments[next++];
    }
    // The attachment must be exactly as long as the write says, including when both are empty.
    if (data.size() != write.length()) {
      return failure(fp::InvalidRequest,
                     fmt::format("write of length {} with an attachment of {} bytes", write.length(), data.size()));
    }
    if (write.has_crc64()) {
      // The CRC, when one is sent, covers the attachment bytes only, starting from 0.
      const auto crc = kelvane_common::crc::crc64_ecma_refl_with_init(0, data);
      if (crc != write.crc64()) {
        return failure(fp::CrcMismatch, fmt::format("CRC-64 {:#018x} of the data, {:#018x} expected", crc,
                                                    write.crc64()));
      }
    }
    return data;
  }

  Outcome<Reply> conditional(const RequestOperation& request, const RequestContext& context) {
    // A return on any error path destroys the Change unfinished, which undoes everything the case
    // has done so far.
    Change change(*this);
    const std::uint64_t client = context.client_id;
    std::optional<fp::InodeAttributes> attributes;
    switch (request.request_data_case()) {
      case RequestOperation::kWriteData: {
        const auto& write_request = request.write_data();
        std::size_t next = 0;
        auto data = write_payload(write_request, context, next, true);
        if (!data) return tl::unexpected(data.error());
        // A conditional write takes exactly one attachment; any more are refused.
        if (next != context.attachments.size()) return failure(fp::InvalidRequest, "extra attachments");
        const auto id = write_request.inode_location().inode_id();
        if (auto ok = check_other_clients(client, id); !ok) return tl::unexpected(ok.error());
        auto done = write(change, id, write_request.offset(),
                          write_request.has_prepend_zeroes() ? write_request.prepend_zeroes() : 0, *data,
                          write_request.has_new_file_size() ? std::optional(write_request.new_file_size())
                                                            : std::nullopt);
        if (!done) return tl::unexpected(done.error());
        break;
      }
      case RequestOperation::kCreateInode: {
        const auto& create = request.create_inode();
        if (auto ok = check_other_clients(client, create.parent_id()); !ok) return tl::unexpected(ok.error());
        // A create needs a fresh id; an existing inode must be named with LinkInode instead.
        if (change.find(create.inode_id()) != nullptr) {
          return failure(fp::FileExists, fmt::format("inode {} exists", create.inode_id()));
        }
        auto linked = link(change, create.parent_id(), create.name(), create.inode_id(), true, create.inode_type());
        if (!linked) return tl::unexpected(linked.error());
        if (create.has_attributes()) {
          // The given attributes may not change the type or the link count: both are taken from
          // the create request and from the new link.
          fp::InodeAttributes given = create.attributes();
          given.set_inode_type(create.inode_type());
          given.set_nlink(change.find(create.inode_id())->attributes.nlink());
          if (auto set = set_all_attributes(change, create.inode_id(), given); !set) {
            return tl::unexpected(set.error());
          }
        }
        attributes = wire_attributes(*change.find(create.inode_id()));
        break;
      }
      case RequestOperation::kUnlinkInode: {
        const auto& unlink_request = request.unlink_inode();
        const auto parent = unlink_request.parent_location().inode_id();
        if (auto ok = check_other_clients(client, parent); !ok) return tl::unexpected(ok.error());
        auto left = unlink(change, parent, unlink_request.name(), unlink_request.inode_location().inode_id());
        if (!left) return tl::unexpected(left.error());
        // Left empty when the unlink removed the inode's last name.
        attributes = std::move(*left);
        break;
      }
      case RequestOperation::kSetAttributes: {
        const auto id = request.set_attributes().inode_location().inode_id();
        if (auto ok = check_other_clients(client, id); !ok) return tl::unexpected(ok.error());
        auto set = set_some_attributes(change, request.set_attributes());
        if (!set) return tl::unexpected(set.error());
        attributes = std::move(*set);
        break;
      }
      case RequestOperation::kLinkInode: {
        const auto& link_request = request.link_inode();
        const auto parent = link_request.parent_location().inode_id();
        if (auto ok = check_other_clients(client, parent); !ok) return tl::unexpected(ok.error());
        auto linked = link(change, parent, link_request.name(), link_request.inode_id(), link_request.is_create(),
                           link_request.has_inode_type() ? std::optional(link_request.inode_type()) : std::nullopt);
        if (!linked) return tl::unexpected(linked.error());
        attributes = wire_attributes(*change.find(link_request.inode_id()));
        break;
      }
      case RequestOperation::kSetExtendedAttribute: {
        const auto& set = request.set_extended_attribute();
        const auto id = set.inode_location().inode_id();
        if (auto ok = check_other_clients(client, id); !ok) return tl::unexpected(ok.error());
        std::optional<std::string> value;
        if (set.attribute().has_value()) value = set.attribute().value();
        if (auto done = set_xattr(change, id, set.attribute().name(), value, set.attribute_flags()); !done) {
          return tl::unexpected(done.error());
        }
        break;
      }
      case RequestOperation::kRemoveExtendedAttribute: {
        const auto& remove = request.remove_extended_attribute();
        const auto id = remove.inode_location().inode_id();
        if (auto ok = check_other_clients(client, id); !ok) return tl::unexpected(ok.error());
        if (auto done = remove_xattr(change, id, remove.name()); !done) return tl::unexpected(done.error());
        break;
      }
      case RequestOperation::kRenameInode: {
        const auto& move = request.rename_inode();
        const auto from = move.old_parent_location().inode_id();
        const auto to = move.new_parent_location().inode_id();
        // Both parents must be free of other clients' delegations and immutable marks.
        if (auto ok = check_other_clients(client, from); !ok) return tl::unexpected(ok.error());
        if (auto ok = check_other_clients(client, to); !ok) return tl::unexpected(ok.error());
        if (auto done = rename(change, from, move.old_name(), to, move.new_name()); !done) {
          return tl::unexpected(done.error());
        }
        break;
      }
      default:
        return failure(fp::InvalidRequest, "not a conditional change");
    }
    // Every successful case ends here: one journal step per request, with the attributes of the
    // inode concerned where the case produced them.
    return committed(change.commit(), std::move(attributes));
  }

  // The existing inodes a command changes, which the client must hold.
  static std::vector<std::uint64_t> command_inodes(const fp::UnconditionalCommand& command) {
    // Link and rename list inodes that may not exist yet. check_commit_access lets those pass, so
    // a command can create its own target.
    switch (command.command_case()) {
      case fp::UnconditionalCommand::kWriteData:
        return {command.write_data().inode_location().inode_id()};
      case fp::UnconditionalCommand::kLinkInode:
        return {command.link_inode().parent_location().inode_id(), command.link_inode().inode_id()};
      case fp::UnconditionalCommand::kUnlinkInode:
        return {command.unlink_inode().parent_location().inode_id(),
                command.unlink_inode().inode_location().inode_id()};
      case fp::UnconditionalCommand::kRenameInode: {
        const auto& move = command.rename_inode();
        std::vector<std::uint64_t> ids{move.old_parent_location().inode_id(), move.new_parent_location().inode_id(),
                                       move.inode_location().inode_id()};
        if (move.has_clobbered_location()) ids.push_back(move.clobbered_location().inode_id());
        return ids;
      }
      case fp::UnconditionalCommand::kSetExtendedAttribute:
        return {command.set_extended_attribute().inode_location().inode_id()};
      case fp::UnconditionalCommand::kRemoveExtendedAttribute:
        return {command.remove_extended_attribute().inode_location().inode_id()};
      default:
        return {};
    }
  }

  Outcome<> apply_command(Change& change, const fp::UnconditionalCommand& command, const RequestContext& context,
                          std::size_t& next_attachment) {
    // All the command's inodes are checked before anything changes, so a refused command changes
    // nothing.
    for (auto id : command_inodes(command)) {
      if (auto ok = check_commit_access(context.client_id, id); !ok) return ok;
    }
    switch (command.command_case()) {
      // A command without a variant is accepted and may still carry attribute sets.
      case fp::UnconditionalCommand::COMMAND_NOT_SET:
        break;
      case fp::UnconditionalCommand::kWriteData: {
        const auto& write_command = command.write_data();
        // Attachments are taken in command order. A zero-length write takes none.
        auto data = write_payload(write_command, context, next_attachment, false);
        if (!data) return tl::unexpected(data.error());
        auto done = write(change, write_command.inode_location().inode_id(), write_command.offset(),
                          write_command.has_prepend_zeroes() ? write_command.prepend_zeroes() : 0, *data,
                          write_command.has_new_file_size() ? std::optional(write_command.new_file_size())
                                                            : std::nullopt);
        if (!done) return done;
        break;
      }
      case fp::UnconditionalCommand::kLinkInode: {
        const auto& link_command = command.link_inode();
        auto done = link(change, link_command.parent_location().inode_id(), link_command.name(),
                         link_command.inode_id(), link_command.is_create(),
                         link_command.has_inode_type() ? std::optional(link_command.inode_type()) : std::nullopt);
        if (!done) return done;
        break;
      }
      case fp::UnconditionalCommand::kUnlinkInode: {
        const auto& unlink_command = command.unlink_inode();
        auto done = unlink(change, unlink_command.parent_location().inode_id(), unlink_command.name(),
                           unlink_command.inode_location().inode_id());
        if (!done) return tl::unexpected(done.error());
        break;
      }
      case fp::UnconditionalCommand::kRenameInode: {
        const auto& move = command.rename_inode();
        auto done = rename(change, move.old_parent_location().inode_id(), move.old_name(),
                           move.new_parent_location().inode_id(), move.new_name());
        if (!done) return done;
        break;
      }
      case fp::UnconditionalCommand::kSetExtendedAttribute: {
        const auto& set = command.set_extended_attribute();
        std::optional<std::string> value;
        if (set.attribute().has_value()) value = set.attribute().value();
        auto done = set_xattr(change, set.inode_location().inode_id(), set.attribute().name(), value,
                              set.attribute_flags());
        if (!done) return done;
        break;
      }
      case fp::UnconditionalCommand::kRemoveExtendedAttribute: {
        const auto& remove = command.remove_extended_attribute();
        auto done = remove_xattr(change, remove.inode_location().inode_id(), remove.name());
        if (!done) return done;
        break;
      }
      default:
        return failure(fp::InvalidRequest,
                       fmt::format("command variant {} is not served", static_cast<int>(command.command_case())));
    }
    // Attribute sets run after the command, so they can target an inode the command just created.
    // Each needs the same access and carries complete attributes.
    for (const auto& set : command.set_attributes()) {
      const auto id = set.inode_location().inode_id();
      if (auto ok = check_commit_access(context.client_id, id); !ok) return ok;
      if (!set.has_attributes()) return failure(fp::InvalidRequest, fmt::format("no attributes for inode {}", id));
      if (auto done = set_all_attributes(change, id, set.attributes()); !done) return done;
    }
    return {};
  }

  Outcome<Reply> commit(const RequestOperation& request, const RequestContext& context) {
    // All commands share one Change: they apply in order, and a failure in any of them undoes
    // every earlier one.
    Change change(*this);
    std::size_t next_attachment = 0;
    for (const auto& command : request.commands()) {
      if (auto done = apply_command(change, command, context, next_attachment); !done) {
        return tl::unexpected(done.error());
      }
    }
    // Every attachment must have been taken by a write; leftovers refuse the whole commit.
    if (next_attachment != context.attachments.size()) {
      return failure(fp::InvalidRequest, fmt::format("{} attachments left over by the commands",
                                                     context.attachments.size() - next_attachment));
    }
    return committed(change.commit());
  }

  // Applies a seeding change; a failure is the test's mistake.
  template <typename F>
  std::uint64_t seed(F&& apply) {
    // A refused seed throws. While the exception unwinds, the Change destructor undoes what was
    // applied.
    Change change(*this);
    auto result = apply(change);
    if (!result) throw kelvane_common::error::BrokenInvariant("model seeding failed: " + result.error().message);
    // Each seed is its own commit and advances the journal by one.
    change.commit();
    return *result;
  }

  std::uint64_t seed_inode(std::uint64_t parent, const std::string& name, fp::InodeType type) {
    return seed([&](Change& change) -> Outcome<std::uint64_t> {
      // Takes the next free id inside the Change, so a failure gives it back.
      const std::uint64_t id = next_free_inode++;
      if (auto linked = link(change, parent, name, id, true, type); !linked) return tl::unexpected(linked.error());
      return id;
    });
  }

  // Fixed after construction: nothing. Guarded by FileSystemModel::mutex_.
  FileSystemModelOptions options;
  std::map<std::uint64_t, Inode> inodes;
  fp::JournalNonce journal;
  std::uint64_t next_free_inode;
  std::map<std::uint64_t, std::uint64_t> delegations;  // inode -> client id
  std::optional<std::uint64_t> clients_directory;           // ".clients", once made
  std::map<std::uint64_t, std::uint64_t> client_directories;  // client id -> its directory
  std::set<std::uint64_t> immutable;
  std::vector<ModelCheckpoint> checkpoints;
  std::vector<DirectoryModifiedRule> modified_rules;
  // Counted in handle before dispatch, so refused requests count too.
  std::map<RequestCase, std::size_t> request_counts;
  // handle and every public accessor lock this; State itself takes no locks.
  std::mutex mutex;
};

FileSystemModel::FileSystemModel(FileSystemModelOptions options) : state_(std::make_unique<State>(options)) {}

FileSystemModel::~FileSystemModel() = default;

// A fixed list that is kept apart from dispatch's switch.
std::vector<RequestCase> FileSystemModel::served_variants() {
  return {
      RequestOperation::REQUEST_DATA_NOT_SET,
      RequestOperation::kMountRequest,
      RequestOperation::kReadInode,
      RequestOperation::kLookupInode,
      RequestOperation::kReadDirectory,
      RequestOperation::kGetAttributes,
      RequestOperation::kGetExtendedAttribute,
      RequestOperation::kListExtendedAttributes,
      RequestOperation::kReadInodeFromReplica,
      RequestOperation::kWriteData,
      RequestOperation::kCreateInode,
      RequestOperation::kUnlinkInode,
      RequestOperation::kSetAttributes,
      RequestOperation::kLinkInode,
      RequestOperation::kInodeRequest205,
      RequestOperation::kSetExtendedAttribute,
      RequestOperation::kRemoveExtendedAttribute,
      RequestOperation::kRenameInode,
      RequestOperation::kReserveInodeIds,
      RequestOperation::kCheckoutInodeSubtree,
      RequestOperation::kCheckinInodeSubtree,
      RequestOperation::kCheckinAllDelegations,
      RequestOperation::kEmptyRequest304,
      RequestOperation::kSetImmutable,
      RequestOperation::kSetMutable,
      RequestOperation::kListImmutableSubtrees,
      RequestOperation::kCreateCheckpoint,
  };
}

Reply FileSystemModel::handle(const RequestOperation& request, const RequestContext& context) {
  std::lock_guard lock(state_->mutex);
  // Counted before dispatch, so requests() also counts refused ones.
  ++state_->request_counts[request.request_data_case()];
  auto outcome = state_->dispatch(request, context);
  if (outcome) return std::move(*outcome);
  // Only refused commits are printed, and only when log_refused_commits is on. Every other refusal
  // is returned silently.
  if (state_->options.log_refused_commits && request.request_data_case() == RequestOperation::REQUEST_DATA_NOT_SET) {
    std::fprintf(stderr, "refused commit of client %llu: %s: %s\n", static_cast<unsigned long long>(context.client_id),
                 fp::ResponseStatus_Name(outcome.error().status).c_str(), outcome.error().message.c_str());
  }
  // The reply carries the failure's status and its message as error text.
  Reply reply = Reply::status(outcome.error().status);
  reply.response.set_error_message(outcome.error().message);
  return reply;
}

void FileSystemModel::set_options(FileSystemModelOptions options) {
  std::lock_guard lock(state_->mutex);
  // Replaces every option at once; the next request already sees the new values.
  state_->options = options;
}

FileSystemModelOptions FileSystemModel::options() const {
  std::lock_guard lock(state_->mutex);
  return state_->options;
}

void FileSystemModel::add_directory_modified(DirectoryModifiedRule rule) {
  std::lock_guard lock(state_->mutex);
  state_->modified_rules.push_back(rule);
}

// Seeds a directory through the same path as client requests. A refusal, such as an existing name,
// throws BrokenInvariant.
std::uint64_t FileSystemModel::make_directory(std::uint64_t parent, const std::string& name) {
  std::lock_guard lock(state_->mutex);
  return state_->seed_inode(parent, name, fp::Directory);
}

// Each client gets one directory under a shared ".clients" directory in the root, created on first
// use and named by the client id. It is delegated to that client, and checkin_all never takes it
// back. Later calls return the same id.
std::uint64_t FileSystemModel::client_directory(std::uint64_t client_id) {
  std::lock_guard lock(state_->mutex);
  auto found = state_->client_directories.find(client_id);
  if (found != state_->client_directories.end()) return found->second;
  if (!state_->clients_directory) state_->clients_directory = state_->seed_inode(1, ".clients", fp::Directory);
  const std::uint64_t id = state_->seed_inode(*state_->clients_directory, std::to_string(client_id), fp::Directory);
  state_->client_directories.emplace(client_id, id);
  state_->delegations[id] = client_id;
  return id;
}

std::uint64_t FileSystemModel::make_file(std::uint64_t parent, const std::string& name, const std::string& contents) {
  std::lock_guard lock(state_->mutex);
  const std::uint64_t id = state_->seed_inode(parent, name, fp::File);
  // Non-empty contents are written in a second seed, so the journal advances twice.
  if (!contents.empty()) {
    state_->seed([&](State::Change& change) -> Outcome<std::uint64_t> {
      Bytes data(reinterpret_cast<const std::uint8_t*>(contents.data()), contents.size());
      if (auto done = state_->write(change, id, 0, 0, data, std::nullopt); !done) return tl::unexpected(done.error());
      return id;
    });
  }
  return id;
}

// Every name is linked in one seed and one journal step, with consecutive ids in the order of the
// names. If any name fails, the whole seed is undone and this throws.
std::vector<std::uint64_t> FileSystemModel::make_files(std::uint64_t parent, const std::vector<std::string>& names) {
  std::lock_guard lock(state_->mutex);
  std::vector<std::uint64_t> ids;
  ids.reserve(names.size());
  state_->seed([&](State::Change& change) -> Outcome<std::uint64_t> {
    for (const auto& name : names) {
      const std::uint64_t id = state_->next_free_inode++;
      if (auto linked = state_->link(change, parent, name, id, true, fp::File); !linked) {
        return tl::unexpected(linked.error());
      }
      ids.push_back(id);
    }
    return parent;
  });
  return ids;
}

// The symlink is created first and its target set in a second seed. Size is the target's length
// and mode is 0120777.
std::uint64_t FileSystemModel::make_symlink(std::uint64_t parent, const std::string& name, const std::string& target) {
  std::lock_guard lock(state_->mutex);
  const std::uint64_t id = state_->seed_inode(parent, name, fp::Symlink);
  return state_->seed([&](State::Change& change) -> Outcome<std::uint64_t> {
    auto& inode = change.modify(id);
    inode.attributes.set_link_target(target);
    inode.attributes.set_size(target.size());
    inode.attributes.set_mode(0120777);
    return id;
  });
}

// Gives an existing inode another name. It never creates one, and a directory that already has a
// name is refused.
void FileSystemModel::make_link(std::uint64_t parent, const std::string& name, std::uint64_t inode) {
  std::lock_guard lock(state_->mutex);
  state_->seed([&](State::Change& change) -> Outcome<std::uint64_t> {
    if (auto linked = state_->link(change, parent, name, inode, false, std::nullopt); !linked) {
      return tl::unexpected(linked.error());
    }
    return inode;
  });
}

// Removes whatever inode the name holds and deletes the inode when this was its last name. A
// non-empty directory is refused.
void FileSystemModel::remove_name(std::uint64_t parent, const std::string& name) {
  std::lock_guard lock(state_->mutex);
  state_->seed([&](State::Change& change) -> Outcome<std::uint64_t> {
    if (auto removed = state_->unlink(change, parent, name, std::nullopt); !removed) {
      return tl::unexpected(removed.error());
    }
    return parent;
  });
}

// Flags of 0 create the attribute or overwrite an existing one.
void FileSystemModel::set_xattr(std::uint64_t inode, const std::string& name, const std::string& value) {
  std::lock_guard lock(state_->mutex);
  state_->seed([&](State::Change& change) -> Outcome<std::uint64_t> {
    if (auto done = state_->set_xattr(change, inode, name, value, 0); !done) return tl::unexpected(done.error());
    return inode;
  });
}

// A snapshot taken under the lock: later changes do not show in it. Backpointers are included.
std::optional<ModelInode> FileSystemModel::inode(std::uint64_t id) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->inodes.find(id);
  if (it == state_->inodes.end()) return std::nullopt;
  return state_->copy_of(it->second);
}

std::size_t FileSystemModel::inode_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->inodes.size();
}

// (inode, client) pairs in inode id order.
std::vector<std::pair<std::uint64_t, std::uint64_t>> FileSystemModel::delegations() const {
  std::lock_guard lock(state_->mutex);
  return {state_->delegations.begin(), state_->delegations.end()};
}

kelvane_common::proto::file_protocol::JournalNonce FileSystemModel::journal_position() const {
  std::lock_guard lock(state_->mutex);
  return state_->journal;
}

std::vector<std::uint64_t> FileSystemModel::immutable_subtrees() const {
  std::lock_guard lock(state_->mutex);
  return {state_->immutable.begin(), state_->immutable.end()};
}

std::vector<ModelCheckpoint> FileSystemModel::checkpoints() const {
  std::lock_guard lock(state_->mutex);
  return state_->checkpoints;
}

// Variants never requested report 0.
std::size_t FileSystemModel::requests(RequestCase variant) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->request_counts.find(variant);
  return it == state_->request_counts.end() ? 0 : it->second;
}

}  // namespace tamsel_client::service::testing

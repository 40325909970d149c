/*
 * Sorts a filesystem transaction into one of two pending forms and later turns it back into
 * transactions. `initialize` gathers the transaction's effects, checks them, and chooses between
 * `FileCommands` and `UncombineableCommands`. `FileCommands` touch a single inode, so
 * `try_combine` can merge a newer one into an older one. `UncombineableCommands` keep the whole
 * transaction as it was given. `get_key_relationships` and `touched_inodes` report which keys and
 * inodes a pending item depends on. `into_vec` consumes the item and rebuilds the transactions to
 * commit.
 */
#include "client/transaction/pending_commands.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

#include "common/debug/debug_text.h"
#include "common/error/broken_invariant.h"

namespace tamsel_client::transaction {

namespace {

using kelvane_common::types::InodeIdV1;
using operations::TransactionEffect;
using operations::TransactionEffects;

// Joins each effect's debug text with ", " inside braces, so an empty set renders as "{}".
std::string effects_debug_text(const TransactionEffects& effects) {
  std::string out = "{";
  bool first = true;
  for (const auto& effect : effects) {
    if (!first) out += ", ";
    first = false;
    out += effect.debug_text();
  }
  return out + "}";
}

// Renders each entry as "name: (type, value)", where the name is a byte list and the value is a
// byte string or shown as absent.
std::string extended_attributes_debug_text(const operations::ExtendedAttributes& attributes) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, entry] : attributes) {
    if (!first) out += ", ";
    first = false;
    const auto& [type, value] = entry;
    out += kelvane_common::debug::byte_list(name);
    out += ": ";
    out += kelvane_common::debug::pair(
        vfs::debug_text(type), kelvane_common::debug::optional(value, [](const kelvane_common::bytes::SharedBytes& b) {
          auto span = b.as_span();
          return kelvane_common::debug::byte_string(
              std::string_view(reinterpret_cast<const char*>(span.data()), span.size()));
        }));
  }
  return out + "}";
}

std::string guards_debug_text(const std::vector<delegation::DelegationGuard>& guards) {
  return kelvane_common::debug::list(guards, [](const delegation::DelegationGuard& g) { return g.debug_text(); });
}

// A Strong and a Weak use of one inode in one transaction would make the
// engine's key set contradict itself.
void check_no_conflicting_uses(const TransactionEffects& effects, const operations::FileSystemTransaction& tx) {
  // Per-inode record of whether a Strong or Weak effect was seen. The pointers into `effects` are
  // kept only to list the clashing effects in the error, and they stay valid because the set is
  // not modified here.
  struct Uses {
    bool strong = false;
    bool weak = false;
    std::vector<const TransactionEffect*> effects;
  };
  std::map<InodeIdV1, Uses> by_inode;
  for (const auto& effect : effects) {
    // `operator[]` creates an empty record the first time an inode is seen.
    auto& uses = by_inode[effect.inode_id()];
    uses.effects.push_back(&effect);
    if (effect.kind() == TransactionEffect::Kind::StrongInode) uses.strong = true;
    if (effect.kind() == TransactionEffect::Kind::WeakInode) uses.weak = true;
  }
  for (const auto& [inode, uses] : by_inode) {
    if (!(uses.strong && uses.weak)) continue;
    // Reports every effect on the clashing inode together with the command and the inodes in the
    // set-attributes list.
    kelvane_common::error::broken_invariant(
        "Transaction has conflicting Strong and Weak dependencies on inode {}.\nEffects: {}\nCommand: {}\nSet "
        "attributes inodes: {}",
        inode.debug_text(),
        kelvane_common::debug::list(uses.effects, [](const TransactionEffect* e) { return e->debug_text(); }),
        kelvane_common::debug::optional(tx.command(), [](const operations::FileSystemCommand& c) {
          return c.debug_text();
        }),
        kelvane_common::debug::list(tx.set_attributes(), [](const auto& entry) { return entry.first.debug_text(); }));
  }
}

}  // namespace

// Each set-attributes inode contributes a strong inode effect, and the command adds its own
// effects. Because `effects` is a set, a write to X plus new attributes for X still gives a single
// effect.
PendingCommands PendingCommands::initialize(operations::FileSystemTransaction fs_transaction,
                                            std::optional<DataCacheRef> data_ref) {
  TransactionEffects effects;
  for (const auto& [inode, change] : fs_transaction.set_attributes()) {
    effects.insert(TransactionEffect::strong_inode(inode));
  }
  const auto& command = fs_transaction.command();
  if (command) command->add_transaction_effects(effects);

  check_no_conflicting_uses(effects, fs_transaction);

  std::optional<InodeIdV1> data_inode;
  // A transaction with no command only sets attributes, so it starts out as a file command; it
  // stays one only if it touches a single inode.
  bool file_command = !command.has_value();
  if (command) {
    if (const auto* write = command->get_if<operations::write::WriteFileData>()) {
      data_inode = write->inode_id;
      file_command = true;
    } else if (command->get_if<operations::setxattr::SetExtendedAttribute>() != nullptr) {
      file_command = true;
    }
  }

  // Anything that is not a write, a setxattr or an attributes-only change goes whole into
  // `UncombineableCommands`. So does anything with more than one effect, e.g. new attributes for
  // inodes A and B give two strong effects. A write reaching this branch fails the check below.
  if (!file_command || effects.size() > 1) {
    KELVANE_ENSURE(!data_inode.has_value(), "UncombineableCommands should not have a data_inode");
    // A data reference given with a namespace change has nothing to keep alive.
    data_ref.reset();
    return PendingCommands(UncombineableCommands{std::move(effects), std::move(fs_transaction)});
  }

  // A transaction with no command and no attributes has zero effects and no data inode, so it
  // fails here rather than becoming a file command.
  KELVANE_ENSURE(data_inode.has_value() || effects.size() == 1,
                 "File commands need a data inode or exactly one effect, got {}", effects_debug_text(effects));
  InodeIdV1 affected_file;
  if (data_inode) {
    // A write must produce exactly the strong effect on its own inode; any other effect would have
    // been routed to the uncombineable branch above.
    KELVANE_ENSURE(effects.size() == 1 && *effects.begin() == TransactionEffect::strong_inode(*data_inode),
                   "Expected a single strong inode effect, got {}", effects_debug_text(effects));
    affected_file = *data_inode;
  } else {
    const TransactionEffect& only = *effects.begin();
    KELVANE_ENSURE(only.kind() == TransactionEffect::Kind::StrongInode, "Expected a single strong inode effect, got {}",
                   effects_debug_text(effects));
    affected_file = only.inode_id();
  }
  // A data reference is required for writes and rejected for setxattr and attributes-only changes.
  KELVANE_ENSURE(data_ref.has_value() == data_inode.has_value(),
                 "Caller must provide a DataCacheRef when the transaction has file data");
  KELVANE_ENSURE(fs_transaction.set_attributes().size() <= 1,
                 "File commands carry the attributes of at most one inode, got {}",
                 fs_transaction.set_attributes().size());

  // `new_attributes` and `extended_attributes` start empty and are filled below from the
  // transaction, whose sync guards move into the record.
  FileCommands file{.nonce = fs_transaction.nonce(),
                    .affected_file = affected_file,
                    .inode_data_ref = std::move(data_ref),
                    .new_attributes = {},
                    .extended_attributes = {},
                    .sync_guards = fs_transaction.take_sync_guards()};
  // Lets the command contribute its extended attribute entries to the map.
  if (command) command->add_extended_attributes(file.extended_attributes);
  auto attributes = fs_transaction.take_set_attributes();
  // The check above allows at most one set-attributes entry, and it is the affected file's, so
  // only the first entry's change is taken.
  if (!attributes.empty()) file.new_attributes = std::move(attributes.begin()->second);
  return PendingCommands(std::move(file));
}

// A file command yields one strong key on its inode with no entry name. Uncombineable commands map
// each effect one-to-one, and StrongEntry effects key on the (inode, name) pair.
std::vector<TransactionKeyRelationship> PendingCommands::get_key_relationships() const {
  if (const auto* file = file_commands()) {
    return {TransactionKeyRelationship::strong(TransactionKey{file->affected_file, std::nullopt})};
  }
  const auto& uncombineable = std::get<UncombineableCommands>(value_);
  std::vector<TransactionKeyRelationship> relationships;
  relationships.reserve(uncombineable.transaction_effects.size());
  for (const auto& effect : uncombineable.transaction_effects) {
    switch (effect.kind()) {
      case TransactionEffect::Kind::StrongInode:
        relationships.push_back(TransactionKeyRelationship::strong(TransactionKey{effect.inode_id(), std::nullopt}));
        break;
      case TransactionEffect::Kind::WeakInode:
        relationships.push_back(TransactionKeyRelationship::weak(TransactionKey{effect.inode_id(), std::nullopt}));
        break;
      case TransactionEffect::Kind::StrongEntry:
        relationships.push_back(TransactionKeyRelationship::strong(TransactionKey{effect.inode_id(), effect.name()}));
        break;
    }
  }
  return relationships;
}

// Merges `other` into this only when both are `FileCommands` for the same file; otherwise `other`
// is handed back unchanged as the failure value so the caller can keep it. This object is the
// older of the two.
kelvane_common::Result<void, PendingCommands> PendingCommands::try_combine(PendingCommands other) {
  auto* older = std::get_if<FileCommands>(&value_);
  auto* newer = std::get_if<FileCommands>(&other.value_);
  if (older == nullptr || newer == nullptr || older->affected_file != newer->affected_file) {
    return kelvane_common::fail(std::move(other));
  }
  // Newer attributes replace the older ones as a whole rather than field by field, and xattrs with
  // the same name are overwritten by the newer value.
  if (newer->new_attributes) older->new_attributes = std::move(newer->new_attributes);
  for (auto& [name, entry] : newer->extended_attributes) {
    older->extended_attributes.insert_or_assign(name, std::move(entry));
  }
  for (auto& guard : newer->sync_guards) older->sync_guards.push_back(std::move(guard));
  // An existing data reference is kept, and the newer one is dropped along with `other`.
  if (!older->inode_data_ref) older->inode_data_ref = std::move(newer->inode_data_ref);
  // The merged item carries the larger nonce, e.g. merging nonces 7 and 5 keeps 7.
  older->nonce = std::max(older->nonce, newer->nonce);
  return {};
}

// Uncombineable commands come back as their single stored transaction. File commands give one
// setxattr transaction per xattr, all with the same nonce. For example, two xattrs plus new
// attributes give two transactions: the attributes go on the first and the sync guards on the
// last.
std::vector<operations::FileSystemTransaction> PendingCommands::into_vec(bool has_flush_data,
                                                                        std::uint64_t flush_file_size) && {
  std::vector<operations::FileSystemTransaction> transactions;
  if (auto* uncombineable = std::get_if<UncombineableCommands>(&value_)) {
    transactions.push_back(std::move(uncombineable->command));
    return transactions;
  }
  auto& file = std::get<FileCommands>(value_);
  // Reserves at least one slot, since an attributes-only change still needs one transaction.
  transactions.reserve(std::max<std::size_t>(file.extended_attributes.size(), 1));
  for (auto& [name, entry] : file.extended_attributes) {
    auto& [inode_type, value] = entry;
    transactions.emplace_back(file.nonce,
                              operations::FileSystemCommand(operations::setxattr::SetExtendedAttribute{
                                  .inode_id = file.affected_file,
                                  .inode_type = inode_type,
                                  .name = name,
                                  .value = std::move(value),
                              }));
  }
  if (file.new_attributes) {
    // With no xattrs, an empty transaction with the same nonce is created to carry the attributes.
    if (transactions.empty()) transactions.push_back(operations::FileSystemTransaction::empty(file.nonce));
    auto& change = *file.new_attributes;
    if (has_flush_data) {
      // Flushed data makes `flush_file_size` the size to commit, and the size is passed on as
      // authoritative.
      change.attributes.size = flush_file_size;
      transactions.front().add_attributes_with_authoritative_size(std::move(change.ref), std::move(change.attributes));
    } else {
      transactions.front().add_attributes(std::move(change.ref), std::move(change.attributes));
    }
    file.new_attributes.reset();
  }
  if (!transactions.empty()) {
    for (auto& guard : file.sync_guards) transactions.back().add_sync_guard(std::move(guard));
  }
  // With nothing to commit the guards protect nothing.
  file.sync_guards.clear();
  // Clears what was moved out and releases the data reference, so the consumed object holds no
  // leftover state.
  file.extended_attributes.clear();
  file.inode_data_ref.reset();
  return transactions;
}

// Reports every field; absent optionals are rendered through `debug::optional`.
std::string FileCommands::debug_text() const {
  return kelvane_common::debug::Record("FileCommands")
      .field("nonce", nonce.debug_text())
      .field("affected_file", affected_file.debug_text())
      .field("inode_data_ref",
             kelvane_common::debug::optional(inode_data_ref, [](const DataCacheRef& r) { return r.debug_text(); }))
      .field("new_attributes",
             kelvane_common::debug::optional(new_attributes,
                                             [](const operations::FileSystemTransaction::AttributeChange& c) {
                                               return kelvane_common::debug::pair(c.ref.debug_text(),
                                                                                  c.attributes.debug_text());
                                             }))
      .field("extended_attributes", extended_attributes_debug_text(extended_attributes))
      .field("sync_guards", guards_debug_text(sync_guards))
      .finish();
}

std::string UncombineableCommands::debug_text() const {
  return kelvane_common::debug::Record("UncombineableCommands")
      .field("transaction_effects", effects_debug_text(transaction_effects))
      .field("command", command.format())
      .finish();
}

std::string PendingCommands::debug_text() const {
  // Delegates to whichever variant is held.
  return std::visit([](const auto& v) { return v.debug_text(); }, value_);
}

// Unites the set-attributes inodes with the inodes of the command's effects. Going through
// `std::set` removes duplicates and returns them in ascending order.
std::vector<InodeIdV1> touched_inodes(const operations::FileSystemTransaction& transaction) {
  std::set<InodeIdV1> inodes;
  for (const auto& [inode, change] : transaction.set_attributes()) inodes.insert(inode);
  if (transaction.command()) {
    operations::TransactionEffects effects;
    transaction.command()->add_transaction_effects(effects);
    for (const auto& effect : effects) inodes.insert(effect.inode_id());
  }
  return {inodes.begin(), inodes.end()};
}

std::vector<InodeIdV1> touched_inodes(const PendingCommands& pending) {
  // A file command touches only its affected file.
  if (const FileCommands* file = pending.file_commands()) return {file->affected_file};
  std::set<InodeIdV1> inodes;
  // Anything that is not a file command is read as uncombineable, and this dereferences that view
  // without a check.
  const UncombineableCommands& whole = *pending.uncombineable_commands();
  for (const auto& effect : whole.transaction_effects) inodes.insert(effect.inode_id());
  // Also adds the inodes of the stored transaction itself; the set removes any inode already added
  // from the effects.
  for (const InodeIdV1 inode : touched_inodes(whole.command)) inodes.insert(inode);
  return {inodes.begin(), inodes.end()};
}

}  // namespace tamsel_client::transaction

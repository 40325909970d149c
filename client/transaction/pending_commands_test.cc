/*
 * Tests PendingCommands end to end: how `initialize` sorts a FileSystemTransaction into file
 * commands or uncombineable commands and the keys each yields, the BrokenInvariant checks, merging
 * with `try_combine`, and splitting with `into_vec`. The fixture owns an attribute cache, a
 * file-data cache and a delegation manager, so the tests can read back the reference counts that
 * attribute refs, data refs and guards hold. Each test then checks that merging and consuming give
 * every reference back. Transactions are built through the fixture helpers, then initialized,
 * optionally combined, and consumed in that order.
 */
#include "client/transaction/pending_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/delegation/delegation_manager.h"
#include "common/error/broken_invariant.h"

namespace tamsel_client::transaction {
namespace {

using namespace std::chrono_literals;
using cache::CacheValidity;
using cache::InodeMetadata;
using kelvane_common::error::BrokenInvariant;
using kelvane_common::types::DirectoryEntryName;
using kelvane_common::types::InodeIdV1;
using operations::FileSystemCommand;
using operations::FileSystemTransaction;
using operations::InodeMetadataRef;
using operations::TransactionEffect;
using R = TransactionKeyRelationship;

InodeIdV1 ino(std::uint64_t n) { return InodeIdV1(n); }
DirectoryEntryName name(const char* text) { return DirectoryEntryName::from_text(text); }
// A key on the inode alone; `entry_key` adds a directory entry name, which is how a namespace
// change keys the entry it alters inside its parent.
TransactionKey key(std::uint64_t n) { return {ino(n), std::nullopt}; }
TransactionKey entry_key(std::uint64_t n, const char* entry) { return {ino(n), name(entry)}; }

class PendingCommandsTest : public ::testing::Test {
 protected:
  // Inserts a dirty metadata entry for the inode into the fixture's attribute cache and returns a
  // counted reference to it, the kind a transaction holds for the attributes it carries; the
  // combine test reads that count to see replaced attributes give theirs back.
  InodeMetadataRef attribute_ref(InodeIdV1 inode) {
    InodeMetadata metadata;
    metadata.attributes.inode_id = inode;
    metadata.validity = CacheValidity::dirty({1});
    return *std::move(attributes_.try_insert(inode, metadata)).take_ref();
  }
  vfs::InodeAttributes attributes(InodeIdV1 inode, std::uint64_t size) {
    vfs::InodeAttributes a;
    a.inode_id = inode;
    a.size = size;
    return a;
  }
  // A counted reference to the inode's block-map metadata entry; `data_references` reads this
  // count, so a test can see whether a PendingCommands kept, merged or released it.
  DataCacheRef data_ref(InodeIdV1 inode) { return *data_.get_or_create_ref(inode); }
  // Notes a delegation for the inode before asking for a guard, so the request has a delegation to
  // refer to; each live guard adds one to `delegation_references` for that inode.
  delegation::DelegationGuard guard(InodeIdV1 inode) {
    delegations_->note_active_delegation_from_server(inode);
    return *delegations_->try_get_delegation_guard(inode);
  }
  // A transaction with no command that only carries new attributes with the given size.
  FileSystemTransaction setattr(std::uint64_t nonce, InodeIdV1 inode, std::uint64_t size) {
    FileSystemTransaction tx = FileSystemTransaction::empty({nonce});
    tx.add_attributes(attribute_ref(inode), attributes(inode, size));
    return tx;
  }
  // A SetExtendedAttribute of the name "user.k"; a missing value asks for removal, and the
  // string's bytes are copied into SharedBytes when one is given.
  FileSystemTransaction setxattr(std::uint64_t nonce, InodeIdV1 inode, std::optional<std::string> value) {
    std::optional<kelvane_common::bytes::SharedBytes> bytes;
    if (value) {
      bytes = kelvane_common::bytes::SharedBytes::copy_from(std::as_bytes(std::span(value->data(), value->size())));
    }
    return FileSystemTransaction({nonce}, operations::setxattr::SetExtendedAttribute{inode, vfs::InodeType::File,
                                                                                     "user.k", bytes});
  }
  // Reads the reference count of the inode's block-map metadata entry in its shard; the tests
  // expect zero once every DataCacheRef for that inode has been given back.
  std::uint64_t data_references(InodeIdV1 inode) {
    return data_.shard_for(inode).entry_state(cache::InodePartition<cache::file::DataKey>{inode, cache::file::DataKey::metadata()})
        ->references;
  }

  cache::engine::CacheEngine<InodeIdV1, InodeMetadata> attributes_ =
      *cache::engine::CacheEngineBuilder::build_hash_map<InodeIdV1, InodeMetadata>(64);
  cache::file::FileDataCache data_{64, 30s};
  std::shared_ptr<delegation::DelegationManager> delegations_ = delegation::DelegationManager::create();
};

// `get_key_relationships` promises no order, so both sides are sorted before comparing.
std::vector<R> sorted(std::vector<R> relationships) {
  std::sort(relationships.begin(), relationships.end());
  return relationships;
}

// A single change on a single inode becomes file commands with one strong key. Attributes on two
// inodes, or a link or unlink, become uncombineable; a namespace change holds strong keys on the
// child inode and on the (parent, name) entry, and a weak key on the parent directory.
TEST_F(PendingCommandsTest, Classification) {
  struct Case {
    const char* label;
    std::function<FileSystemTransaction()> make;
    bool with_data;
    bool file_commands;
    std::vector<R> keys;
  };
  const std::vector<Case> cases = {
      {"attributes only", [&] { return setattr(1, ino(2), 10); }, false, true, {R::strong(key(2))}},
      {"write with attributes",
       [&] {
         // A write must come with a data reference, so this case sets `with_data`; it also carries
         // new attributes of the same inode, which keeps it a file command.
         FileSystemTransaction tx({1}, operations::write::WriteFileData{ino(2), 10});
         tx.add_attributes(attribute_ref(ino(2)), attributes(ino(2), 10));
         return tx;
       },
       true, true, {R::strong(key(2))}},
      {"set extended attribute", [&] { return setxattr(1, ino(3), "v"); }, false, true, {R::strong(key(3))}},
      {"attributes of two inodes",
       [&] {
         FileSystemTransaction tx = setattr(1, ino(2), 10);
         tx.add_attributes(attribute_ref(ino(3)), attributes(ino(3), 0));
         return tx;
       },
       false, false, {R::strong(key(2)), R::strong(key(3))}},
      {"link",
       [&] {
         return FileSystemTransaction({1}, operations::link::LinkOperation{ino(4), name("n"), ino(5), true,
                                                                            vfs::InodeType::File});
       },
       false, false, {R::strong(key(5)), R::strong(entry_key(4, "n")), R::weak(key(4))}},
      {"unlink",
       [&] {
         return FileSystemTransaction({1}, operations::unlink::UnlinkInode{ino(5), vfs::InodeType::File, ino(4),
                                                                            name("n"), true});
       },
       false, false, {R::strong(key(5)), R::strong(entry_key(4, "n")), R::weak(key(4))}},
  };
  for (const auto& c : cases) {
    std::optional<DataCacheRef> data;
    // Only the write case asks for data, and it always writes inode 2, so the reference is taken
    // for that inode.
    if (c.with_data) data = data_ref(ino(2));
    PendingCommands pending = PendingCommands::initialize(c.make(), std::move(data));
    EXPECT_EQ(pending.file_commands() != nullptr, c.file_commands) << c.label;
    EXPECT_EQ(sorted(pending.get_key_relationships()), sorted(c.keys)) << c.label;
  }
}

// A write with authoritative-size attributes and a guard keeps its nonce, file, data ref,
// attributes and guard in the file commands, with no extended attributes.
TEST_F(PendingCommandsTest, FileCommandsKeepTheirParts) {
  FileSystemTransaction tx({4}, operations::write::WriteFileData{ino(2), 10});
  tx.add_attributes_with_authoritative_size(attribute_ref(ino(2)), attributes(ino(2), 10));
  tx.add_sync_guard(guard(ino(2)));
  PendingCommands pending = PendingCommands::initialize(std::move(tx), data_ref(ino(2)));
  const FileCommands* file = pending.file_commands();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->nonce, vfs::RequestNonce{4});
  EXPECT_EQ(file->affected_file, ino(2));
  EXPECT_TRUE(file->inode_data_ref.has_value());
  ASSERT_TRUE(file->new_attributes.has_value());
  EXPECT_EQ(file->new_attributes->attributes.size, 10u);
  EXPECT_EQ(file->sync_guards.size(), 1u);
  EXPECT_TRUE(file->extended_attributes.empty());

  // An extended attribute change alone is also a file command; its attribute is stored under its
  // name.
  PendingCommands xattr = PendingCommands::initialize(setxattr(5, ino(3), "v"), std::nullopt);
  ASSERT_NE(xattr.file_commands(), nullptr);
  EXPECT_EQ(xattr.file_commands()->extended_attributes.size(), 1u);
  EXPECT_TRUE(xattr.file_commands()->extended_attributes.contains("user.k"));
}

// Attributes of inode 5, which the link already holds strongly as its child, add no effect, so the
// three effects of the link remain. A data reference handed to an uncombineable transaction is
// released rather than kept, so the count for inode 9 drops to zero.
TEST_F(PendingCommandsTest, UncombineableKeepsTheWholeTransactionAndReleasesAStrayDataReference) {
  FileSystemTransaction tx({1}, operations::link::LinkOperation{ino(4), name("n"), ino(5), true, vfs::InodeType::File});
  tx.add_attributes(attribute_ref(ino(5)), attributes(ino(5), 0));
  auto stray = data_ref(ino(9));
  PendingCommands pending = PendingCommands::initialize(std::move(tx), std::move(stray));
  const UncombineableCommands* namespace_change = pending.uncombineable_commands();
  ASSERT_NE(namespace_change, nullptr);
  EXPECT_EQ(namespace_change->transaction_effects.size(), 3u);
  EXPECT_EQ(namespace_change->command.set_attributes().size(), 1u);
  EXPECT_TRUE(namespace_change->command.command().has_value());
  EXPECT_EQ(data_references(ino(9)), 0u);
}

// Each case must throw BrokenInvariant; only the start of its message is compared, because some
// messages go on to list the effects.
TEST_F(PendingCommandsTest, BrokenInvariantsOfInitialize) {
  struct Case {
    const char* label;
    std::function<FileSystemTransaction()> make;
    bool with_data;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"strong and weak use of one inode",
       [&] {
         FileSystemTransaction tx({1}, operations::link::LinkOperation{ino(4), name("n"), ino(5), true,
                                                                        vfs::InodeType::File});
         // Inode 4 is the link's parent, used weakly; attributes for it add a strong use of the
         // same inode, which `initialize` rejects.
         tx.add_attributes(attribute_ref(ino(4)), attributes(ino(4), 0));
         return tx;
       },
       false, "Transaction has conflicting Strong and Weak dependencies on inode InodeId(0x4).\nEffects: "},
      {"empty transaction", [&] { return FileSystemTransaction::empty({1}); }, false,
       "File commands need a data inode or exactly one effect"},
      {"write without data reference",
       [&] { return FileSystemTransaction({1}, operations::write::WriteFileData{ino(2), 1}); }, false,
       "Caller must provide a DataCacheRef when the transaction has file data"},
      {"attributes with a data reference", [&] { return setattr(1, ino(2), 1); }, true,
       "Caller must provide a DataCacheRef when the transaction has file data"},
      {"write touching another inode",
       [&] {
         // Attributes of a second inode make the write uncombineable, and an uncombineable
         // transaction may not carry the data reference.
         FileSystemTransaction tx({1}, operations::write::WriteFileData{ino(2), 1});
         tx.add_attributes(attribute_ref(ino(3)), attributes(ino(3), 0));
         return tx;
       },
       true, "UncombineableCommands should not have a data_inode"},
  };
  for (const auto& c : cases) {
    std::optional<DataCacheRef> data;
    if (c.with_data) data = data_ref(ino(2));
    // Any other exception type escapes the loop and fails the test; returning normally is reported
    // through ADD_FAILURE.
    try {
      (void)PendingCommands::initialize(c.make(), std::move(data));
      ADD_FAILURE() << c.label << ": accepted";
    } catch (const BrokenInvariant& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, c.message_start.size()), c.message_start) << c.label;
    }
  }
}

// Nonces 5 then 7: the merge keeps 7 and the newer size 20, and it accumulates both guards, so two
// delegation references are live.
TEST_F(PendingCommandsTest, CombiningNewerAttributesKeepsBothGuardsAndTheHighestNonce) {
  PendingCommands older = PendingCommands::initialize(setattr(5, ino(2), 10).with_guard(guard(ino(2))), std::nullopt);
  PendingCommands newer = PendingCommands::initialize(setattr(7, ino(2), 20).with_guard(guard(ino(2))), std::nullopt);
  ASSERT_TRUE(older.try_combine(std::move(newer)).has_value());
  const FileCommands* file = older.file_commands();
  EXPECT_EQ(file->nonce, vfs::RequestNonce{7});
  EXPECT_EQ(file->new_attributes->attributes.size, 20u);
  EXPECT_EQ(file->sync_guards.size(), 2u);
  EXPECT_EQ(delegations_->delegation_references(ino(2)), 2u);
  // The replaced attributes gave their reference back.
  EXPECT_EQ(attributes_.entry_state(ino(2))->references, 1u);

  // An older nonce never lowers the merged one.
  ASSERT_TRUE(older.try_combine(PendingCommands::initialize(setattr(6, ino(2), 30), std::nullopt)).has_value());
  // Merging nonce 6 after 7 leaves 7, because the merge keeps the highest nonce, not the newest.
  EXPECT_EQ(older.file_commands()->nonce, vfs::RequestNonce{7});
}

// A later removal of "user.k" replaces the earlier set under the same name, leaving one entry
// whose value is empty.
TEST_F(PendingCommandsTest, CombiningARemovalReplacesTheSetAttribute) {
  PendingCommands older = PendingCommands::initialize(setxattr(1, ino(3), "v"), std::nullopt);
  ASSERT_TRUE(older.try_combine(PendingCommands::initialize(setxattr(2, ino(3), std::nullopt), std::nullopt)).has_value());
  const auto& attributes = older.file_commands()->extended_attributes;
  ASSERT_EQ(attributes.size(), 1u);
  EXPECT_FALSE(attributes.at("user.k").second.has_value());
}

// The older side has no data; the first write brings `first`, which is kept. The second write's
// reference is given back, so the count stays at one and the kept pointer is still the first.
TEST_F(PendingCommandsTest, CombiningWritesKeepsTheFirstDataReference) {
  PendingCommands older = PendingCommands::initialize(setattr(1, ino(2), 10), std::nullopt);
  auto first = data_ref(ino(2));
  const auto* first_value = first.value().get();
  ASSERT_TRUE(older
                  .try_combine(PendingCommands::initialize(
                      FileSystemTransaction({2}, operations::write::WriteFileData{ino(2), 1}), std::move(first)))
                  .has_value());
  ASSERT_TRUE(older
                  .try_combine(PendingCommands::initialize(
                      FileSystemTransaction({3}, operations::write::WriteFileData{ino(2), 1}), data_ref(ino(2))))
                  .has_value());
  ASSERT_TRUE(older.file_commands()->inode_data_ref.has_value());
  EXPECT_EQ(older.file_commands()->inode_data_ref->value().get(), first_value);
  EXPECT_EQ(data_references(ino(2)), 1u);
}

// A refused merge must leave both sides exactly as they were; debug_text is compared before and
// after, and the newer side comes back in the error.
TEST_F(PendingCommandsTest, CombiningRefusesOtherFilesAndNamespaceChanges) {
  auto link = [&] {
    return PendingCommands::initialize(
        FileSystemTransaction({9}, operations::link::LinkOperation{ino(4), name("n"), ino(2), true, vfs::InodeType::File}),
        std::nullopt);
  };
  struct Case {
    const char* label;
    std::function<PendingCommands()> older;
    std::function<PendingCommands()> newer;
  };
  const std::vector<Case> cases = {
      {"different files", [&] { return PendingCommands::initialize(setattr(5, ino(2), 10), std::nullopt); },
       [&] { return PendingCommands::initialize(setattr(7, ino(3), 20), std::nullopt); }},
      {"older is a namespace change", link,
       [&] { return PendingCommands::initialize(setattr(7, ino(2), 20), std::nullopt); }},
      {"newer is a namespace change", [&] { return PendingCommands::initialize(setattr(5, ino(2), 10), std::nullopt); },
       link},
  };
  for (const auto& c : cases) {
    PendingCommands older = c.older();
    PendingCommands newer = c.newer();
    const std::string older_text = older.debug_text();
    const std::string newer_text = newer.debug_text();
    auto refused = older.try_combine(std::move(newer));
    ASSERT_FALSE(refused.has_value()) << c.label;
    EXPECT_EQ(older.debug_text(), older_text) << c.label;
    EXPECT_EQ(refused.error().debug_text(), newer_text) << c.label;
  }
}

// A write, then "user.k" set with nonce 5, then "user.gone" removed with nonce 6, all merged.
// `into_vec` should give one transaction per extended attribute, each stamped with the highest
// nonce, 6.
TEST_F(PendingCommandsTest, IntoVecSplitsFileCommandsIntoMetadataTransactions) {
  // Attributes, one attribute set and one removed, a guard, and data.
  FileSystemTransaction write({4}, operations::write::WriteFileData{ino(2), 10});
  write.add_attributes(attribute_ref(ino(2)), attributes(ino(2), 10));
  write.add_sync_guard(guard(ino(2)));
  PendingCommands pending = PendingCommands::initialize(std::move(write), data_ref(ino(2)));
  ASSERT_TRUE(pending.try_combine(PendingCommands::initialize(setxattr(5, ino(2), "v"), std::nullopt)).has_value());
  ASSERT_TRUE(pending
                  .try_combine(PendingCommands::initialize(
                      FileSystemTransaction({6}, operations::setxattr::SetExtendedAttribute{
                                                     ino(2), vfs::InodeType::File, "user.gone", std::nullopt}),
                      std::nullopt))
                  .has_value());
  // The two merges brought no data, so only the write's reference is held.
  ASSERT_EQ(data_references(ino(2)), 1u);

  // With flush data, the flush size 777 replaces the cached size 10 and marks inode 2 as
  // authoritative.
  auto transactions = std::move(pending).into_vec(true, 777);
  ASSERT_EQ(transactions.size(), 2u);
  // Transactions are collected by name, so the check does not depend on which attribute comes
  // first.
  std::map<std::string, std::optional<std::size_t>> values;
  for (const auto& tx : transactions) {
    EXPECT_EQ(tx.nonce(), vfs::RequestNonce{6});
    const auto* command = tx.command()->get_if<operations::setxattr::SetExtendedAttribute>();
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->inode_id, ino(2));
    values[command->name] = command->value ? std::optional(command->value->size()) : std::nullopt;
  }
  EXPECT_EQ(values, (std::map<std::string, std::optional<std::size_t>>{{"user.gone", std::nullopt}, {"user.k", 1}}));
  // The attributes ride the first with the flush's size as authoritative,
  // the guard the last.
  ASSERT_EQ(transactions[0].set_attributes().size(), 1u);
  EXPECT_EQ(transactions[0].set_attributes().at(ino(2)).attributes.size, 777u);
  EXPECT_EQ(transactions[0].authoritative_size_inodes(), std::set<InodeIdV1>{ino(2)});
  EXPECT_TRUE(transactions[0].sync_guards().empty());
  EXPECT_TRUE(transactions[1].set_attributes().empty());
  EXPECT_EQ(transactions[1].sync_guards().size(), 1u);
  // `into_vec` gave the data reference back. The single guard lives in the last transaction, so
  // its delegation reference lasts until the transactions are destroyed.
  EXPECT_EQ(data_references(ino(2)), 0u);
  EXPECT_EQ(delegations_->delegation_references(ino(2)), 1u);
  transactions.clear();
  EXPECT_EQ(delegations_->delegation_references(ino(2)), 0u);
}

TEST_F(PendingCommandsTest, IntoVecWithoutExtendedAttributes) {
  // Attributes alone: one transaction without command, the cached size as it is.
  FileSystemTransaction tx = setattr(3, ino(2), 10);
  tx.add_sync_guard(guard(ino(2)));
  // Without flush data, 999 is ignored: the attributes keep size 10 and no inode is marked
  // authoritative.
  auto transactions = PendingCommands::initialize(std::move(tx), std::nullopt).into_vec(false, 999);
  ASSERT_EQ(transactions.size(), 1u);
  EXPECT_FALSE(transactions[0].command().has_value());
  EXPECT_EQ(transactions[0].set_attributes().at(ino(2)).attributes.size, 10u);
  EXPECT_TRUE(transactions[0].authoritative_size_inodes().empty());
  EXPECT_EQ(transactions[0].sync_guards().size(), 1u);

  // A write without attributes yields nothing; its guard goes back at once.
  FileSystemTransaction write({4}, operations::write::WriteFileData{ino(3), 10});
  write.add_sync_guard(guard(ino(3)));
  // No attributes and no extended attributes means no transaction, so the guard and the data
  // reference are both released inside `into_vec`.
  auto none = PendingCommands::initialize(std::move(write), data_ref(ino(3))).into_vec(true, 10);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(delegations_->delegation_references(ino(3)), 0u);
  EXPECT_EQ(data_references(ino(3)), 0u);

  // A namespace change comes back whole.
  FileSystemTransaction link({9}, operations::link::LinkOperation{ino(4), name("n"), ino(2), true, vfs::InodeType::File});
  // The formatted text before and after shows the uncombineable transaction passes through
  // unchanged.
  const std::string text = link.format();
  auto uncombineable = PendingCommands::initialize(std::move(link), std::nullopt).into_vec(false, 0);
  ASSERT_EQ(uncombineable.size(), 1u);
  EXPECT_EQ(uncombineable[0].format(), text);
}

}  // namespace
}  // namespace tamsel_client::transaction

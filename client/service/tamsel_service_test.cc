/*
 * Tests three things: a cloned service client owns its own implementation but still shares
 * whatever that implementation shares, the copy keeps working after the original is gone, and the
 * debug text of a lookup response and of an unconditional batch names every field while leaving
 * file bytes out.
 */
#include "client/service/tamsel_service.h"
#include "client/service/testing/unimplemented_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "common/bytes/chain.h"

namespace tamsel_client::service {
namespace {

// Shares a counter between copies, as the protocol client shares its handles.
class SharingService final : public testing::UnimplementedService {
 public:
  explicit SharingService(std::shared_ptr<std::atomic<int>> shared) : shared_(std::move(shared)) {}
  // Copies the whole service, shared_ptr included, so each clone adds one holder of the same
  // counter and raises its use count by one.
  std::unique_ptr<TamselService> clone_box() const override { return std::make_unique<SharingService>(*this); }
  std::atomic<int>& shared() const { return *shared_; }

 private:
  std::shared_ptr<std::atomic<int>> shared_;
};

TEST(OwnedTamselServiceClient, CopiesShareWhatTheServiceSharesAndOutliveTheOriginal) {
  auto counter = std::make_shared<std::atomic<int>>(0);
  // The service passed in is a temporary; by the next check only the client's own implementation
  // still holds the counter.
  std::optional<OwnedTamselServiceClient> original = OwnedTamselServiceClient::create(SharingService(counter));
  OwnedTamselServiceClient copy = *original;
  EXPECT_NE(&original->get(), &copy.get()) << "a copy owns its own implementation";
  // Three holders: the local `counter`, the original's service and the copy's service. Resetting
  // the original below leaves two.
  EXPECT_EQ(counter.use_count(), 3);
  original.reset();
  EXPECT_EQ(counter.use_count(), 2);
  // The cast works only because clone_box built a SharingService. The increment then shows through
  // the test's own handle, so the state really is shared.
  dynamic_cast<SharingService&>(copy.get()).shared() += 1;
  EXPECT_EQ(*counter, 1);
}

TEST(LookupResponse, DebugTextListsEveryField) {
  EXPECT_EQ(LookupResponse{}.debug_text(),
            "LookupResponse { inode_id: None, attributes: None, offset: None, journal_nonce: None }");
  // Fields in declaration order: inode id, no attributes, offset 4 and a nonce of epoch 1 and
  // nonce 2. The id prints in hex as 0x1f.
  LookupResponse found{InodeIdV1(0x1f), std::nullopt, 4, vfs::JournalNonce{1, 2}};
  EXPECT_EQ(found.debug_text(),
            "LookupResponse { inode_id: Some(InodeId(0x1f)), attributes: None, offset: Some(4), "
            "journal_nonce: Some(JournalNonce { epoch: 1, nonce: 2 }) }");
}

TEST(UnconditionalTransactionBatch, DebugTextShowsEachTransactionAndNeverTheFileBytes) {
  cache::file::FileDataCache cache(16, std::chrono::seconds(30));
  // The cache serves only to hand out an inode reference that the data transaction can own.
  auto ref = cache.get_or_create_ref(InodeIdV1(9));
  ASSERT_TRUE(ref.has_value());
  kelvane_common::bytes::chain::ChainBuffer attachment;
  attachment.apply_vec_over(0, {std::byte{'s'}, std::byte{'e'}, std::byte{'c'}, std::byte{'r'}, std::byte{'e'},
                                std::byte{'t'}});
  UnconditionalTransactionBatch batch;
  batch.transactions.emplace_back(UnconditionalMetadata{operations::FileSystemTransaction::empty(vfs::RequestNonce{3})});
  batch.transactions.emplace_back(UnconditionalData{
      .inode_ref = std::move(*ref),
      .nonce = vfs::RequestNonce{4},
      .file_range_to_clean = std::nullopt,
      .command = {.inode_id = InodeIdV1(9), .offset = {}, .new_file_size = 6, .prepend_zeroes = 0, .data_len = 6},
      .attachment = std::move(attachment),
  });

  const std::string text = batch.debug_text();
  // rfind starting at position 0 can only match at the start, so this is a prefix check: the
  // metadata transaction prints first, then the data one.
  EXPECT_EQ(text.rfind("UnconditionalTransactionBatch { transactions: [Metadata(Transaction(Empty, set_attr=[])), "
                       "Data { inode_ref: CacheRef { key: ",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("nonce: RequestNonce(4), file_range_to_clean: None, command: SerializableWriteFileData { "
                      "inode_id: InodeId(0x9)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("attachment: Some(ChainBuffer {"), std::string::npos) << text;
  // Neither a list of the attachment's byte values nor its text may appear. Only the buffer's type
  // name is shown.
  EXPECT_EQ(text.find("115, 101, 99"), std::string::npos) << "file bytes leaked into a log text: " << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("}] }")) << text;
}

}  // namespace
}  // namespace tamsel_client::service

#include "client/service/tamsel_service.h"
#include "client/service/testing/unimplemented_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace tamsel_client::service {
namespace {

// Shares a counter between copies, as the protocol client shares its handles.
class SharingService final : public testing::UnimplementedService {
 public:
  explicit SharingService(std::shared_ptr<std::atomic<int>> shared) : shared_(std::move(shared)) {}
  std::unique_ptr<TamselService> clone_box() const override { return std::make_unique<SharingService>(*this); }
  std::atomic<int>& shared() const { return *shared_; }

 private:
  std::shared_ptr<std::atomic<int>> shared_;
};

TEST(OwnedTamselServiceClient, CopiesShareWhatTheServiceSharesAndOutliveTheOriginal) {
  auto counter = std::make_shared<std::atomic<int>>(0);
  std::optional<OwnedTamselServiceClient> original = OwnedTamselServiceClient::create(SharingService(counter));
  OwnedTamselServiceClient copy = *original;
  EXPECT_NE(&original->get(), &copy.get()) << "a copy owns its own implementation";
  EXPECT_EQ(counter.use_count(), 3);
  original.reset();
  EXPECT_EQ(counter.use_count(), 2);
  dynamic_cast<SharingService&>(copy.get()).shared() += 1;
  EXPECT_EQ(*counter, 1);
}

}  // namespace
}  // namespace tamsel_client::service

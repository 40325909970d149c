/*
 * Tests BufferView over owned and copy-on-write buffers. It covers refusal of holes, of reversed
 * ranges and of ranges outside the view, sharing of the buffer by narrower views, the debug text,
 * and reads relative to the view's start. broken_text runs a call and returns the broken
 * invariant's message, or a fixed text when nothing is thrown.
 */
#include "common/bytes/view.h"

#include "common/bytes/cow.h"
#include "common/error/broken_invariant.h"

#include <gtest/gtest.h>

namespace kelvane_common::bytes::view {
namespace {

using error::BrokenInvariant;

std::string broken_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const BrokenInvariant& e) {
    return e.what();
  }
  return "no broken invariant";
}

TEST(BufferView, RefusesHolesAndRangesOutsideItself) {
  sparse::OwnedSparseBuffer page(4096);
  page.write_over(0, std::vector<std::byte>(50, std::byte{1}));
  page.write_over(100, std::vector<std::byte>(100, std::byte{2}));
  // Bytes (50, 100) are a hole, so a view over (0, 100) is refused.
  EXPECT_EQ(broken_text([&] { (void)BufferView::of(page, 0, 100); }), "BufferView must be contiguous");
  EXPECT_EQ(broken_text([&] { (void)BufferView::of(page, 9, 8); }), "start must be less than end: 9 > 8");
  EXPECT_EQ(BufferView::of(page, 60, 60).len(), 0u);  // an empty view needs no data

  const BufferView view = BufferView::of(page, 100, 200);
  const BufferView narrow = view.clone_range(10, 20);
  EXPECT_EQ(narrow.interior_range(), Range(110, 120));
  EXPECT_EQ(narrow.shared_buffer(), view.shared_buffer());
  // Relative (50, 150) ends past the view length of 100.
  EXPECT_EQ(broken_text([&] { (void)view.clone_range(50, 150); }),
            "assertion failed: self.interior_range.shift_to_zero().contains(&range)");
  EXPECT_EQ(broken_text([&] { (void)view.clone_range(20, 10); }), "start must be less than end: 20 > 10");
  // data_len is 150, the page's filled byte count (50 + 100), not its capacity.
  EXPECT_EQ(view.debug_text(),
            "BufferView { interior_range: Range(100, 200), data_len: 150, data: OwnedSparseBuffer { filled: "
            "RangeSet { ranges: [Range(0, 50), Range(100, 200)] }, capacity: 4096 } }");
}

TEST(BufferView, ReadsRelativeToItsStart) {
  cow::CowBuffer page(64);
  page.write_over(0, std::as_bytes(std::span("0123456789", 10)));
  // (2, 8) narrowed by the relative (1, 5) gives interior (3, 7), the characters "3456".
  const BufferView view = BufferView::of(page.snapshot(), 2, 8).clone_range(1, 5);
  std::string out(3, '\0');
  // Relative (1, 4) maps to (4, 7), giving "456".
  EXPECT_EQ(view.write_into(Range(1, 4), std::as_writable_bytes(std::span(out))), 3u);
  EXPECT_EQ(out, "456");
  page.write_over(0, std::as_bytes(std::span("abcdefghij", 10)));
  std::string all;
  // visit hands out the whole interior (3, 7), and the pieces are appended in the order they
  // arrive.
  view.visit([&](std::span<const std::byte> b) { all.append(reinterpret_cast<const char*>(b.data()), b.size()); });
  EXPECT_EQ(all, "3456");  // a view of a snapshot keeps the frozen bytes
}

}  // namespace
}  // namespace kelvane_common::bytes::view

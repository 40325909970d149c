// The write side shared by the test servers: answers queued together go out
// in one write.
//
// A server's connection queues items on an async channel; an item carries an
// answer batch or something else (raw bytes, a close). `next_outgoing` takes
// the item kept back from the previous turn, else waits for the next one;
// `take_queued_answers` moves the answer of `first` and of every item queued
// right behind it into `answers`, up to the first item without an answer,
// which it keeps in `carried` for the next turn, so the order on the wire is
// the order queued.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <utility>
#include <vector>

#include "common/async/channel.h"

namespace kelvane_common::network::testing {

// `carried` and `in` are borrowed: the caller awaits at once. Nothing once
// the channel is closed and drained.
template <typename Item>
asio::awaitable<std::optional<Item>> next_outgoing(std::optional<Item>& carried, async::Receiver<Item>& in) {
  if (carried) {
    std::optional<Item> next = std::move(carried);
    carried.reset();
    co_return next;
  }
  auto received = co_await in.receive();
  if (!received) co_return std::nullopt;
  co_return std::optional<Item>(std::move(*received));
}

// `first.answer` must hold an answer.
template <typename Item, typename Batch>
void take_queued_answers(Item first, async::Receiver<Item>& in, std::vector<Batch>& answers,
                         std::optional<Item>& carried) {
  answers.clear();
  answers.push_back(std::move(*first.answer));
  for (;;) {
    auto more = in.try_receive();
    if (!more) return;
    if (!more->answer) {
      carried.emplace(std::move(*more));
      return;
    }
    answers.push_back(std::move(*more->answer));
  }
}

}  // namespace kelvane_common::network::testing

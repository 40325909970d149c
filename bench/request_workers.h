// Request fan-out shared by the network benchmarks: a number of requests
// sent from a few concurrent workers, each request's latency kept, and the
// percentiles of those latencies.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <vector>

namespace tamsel_bench {

namespace detail {

template <typename Send>
asio::awaitable<std::vector<double>> request_worker(std::size_t total, std::atomic<std::size_t>& next,
                                                    std::atomic<bool>& failure, Send& send) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> latencies;
  while (next.fetch_add(1) < total) {
    auto start = Clock::now();
    const bool answered = co_await send();
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!answered) failure = true;
  }
  co_return latencies;
}

}  // namespace detail

// `total` requests from `in_flight` workers, each on a strand of its own of
// `executor`; latencies in microseconds. `send()` sends one request and
// yields whether it was answered; `failed` tells whether one was not. The
// workers are a coroutine function rather than a capturing lambda: the
// counters they share stay here, alive until every worker has ended.
template <typename Send>
std::vector<double> run_in_flight(const asio::any_io_executor& executor, std::size_t total, std::size_t in_flight,
                                  Send send, bool& failed) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failure{false};
  std::vector<std::future<std::vector<double>>> workers;
  for (std::size_t w = 0; w < in_flight; ++w) {
    workers.push_back(asio::co_spawn(asio::make_strand(executor), detail::request_worker(total, next, failure, send),
                                     asio::use_future));
  }
  std::vector<double> all;
  for (auto& worker : workers) {
    auto latencies = worker.get();
    all.insert(all.end(), latencies.begin(), latencies.end());
  }
  failed = failure;
  return all;
}

// The `p` quantile (0..1) of `samples`, which it sorts; 0 for no samples.
inline double percentile(std::vector<double>& samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, static_cast<std::size_t>(p * static_cast<double>(samples.size())))];
}

}  // namespace tamsel_bench

// What learning the disk's immutable subtrees beside every checkout costs
// the checkout, beside the service's bare checkout measured in the same run,
// against the local file server on loopback (plain TCP).
//
// The disk holds MARKS immutable subtrees, so that each list the client
// learns carries them all. Scenarios, each with the server answering at
// once and again with every checkout and list answered 1 ms late (a server
// that is not on this host); only the checkouts are timed, the checkins
// between them are not:
//   baseline/service_checkout   TamselService::checkout of a directory
//   facade/checkout             TamselFileSystem::checkout of it: the
//                               service's checkout with the list of
//                               immutable subtrees asked beside it and
//                               learned, the delegation recorded Active
//   context/checkout_then_list  the service's checkout, then its list, one
//                               after the other: what the list would cost
//                               were it not sent beside the checkout
//   context/checkout_and_list   the service's checkout and its list at once,
//                               nothing learned: what the facade's figure
//                               owes to the two requests alone
// The summary gives the median microseconds per checkout and each figure's
// ratio to the baseline.
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/aggregate_reporter.h"
#include "bench/loopback_file_server.h"
#include "client/cache/cache.h"
#include "client/delegation/delegation_manager.h"
#include "client/filesystem_status/filesystem_status.h"
#include "client/leaderless/leaderless.h"
#include "client/operations/file_system.h"
#include "client/service/network/client_network.h"
#include "client/service/testing/file_system_model.h"
#include "client/service/testing/local_file_server.h"
#include "client/transaction/scheduler.h"
#include "common/async/runtime.h"

namespace {

using namespace std::chrono_literals;
namespace service = tamsel_client::service;
namespace operations = tamsel_client::operations;
using kelvane_common::types::InodeIdV1;
using RequestCase = service::testing::RequestCase;
using Clock = std::chrono::steady_clock;

constexpr std::size_t MARKS = 100;
constexpr int CHECKOUTS = 200;  // per run
constexpr int REPETITIONS = 5;

using tamsel_bench::run;

struct Environment {
  Environment() : runtime(kelvane_common::async::RuntimeOptions{tamsel_bench::BENCH_RUNTIME_WORKERS, 4}) {
    auto model = std::make_shared<service::testing::FileSystemModel>();
    checked_out = InodeIdV1(model->make_directory(1, "work"));
    std::vector<InodeIdV1> marked;
    for (std::size_t i = 0; i < MARKS; ++i) marked.emplace_back(model->make_directory(1, fmt::format("m{}", i)));
    loopback.emplace(runtime, std::move(model));
    stack = tamsel_bench::new_client_stack(runtime, *loopback);
    for (const InodeIdV1 inode : marked) {
      if (!run(runtime, loopback->client()->set_immutable(inode))) throw std::runtime_error("a mark was refused");
    }
  }

  ~Environment() {
    stack = {};
    loopback.reset();
    runtime.stop();
  }

  kelvane_common::async::Runtime runtime;
  std::optional<tamsel_bench::LoopbackFileServer> loopback;
  tamsel_bench::ClientStack stack;
  InodeIdV1 checked_out;
};

Environment* environment = nullptr;

// Every checkout and list answered after `delay` from now on (none: at once).
void set_delay(std::chrono::milliseconds delay) {
  auto& server = environment->loopback->server();
  server.clear_faults();
  if (delay.count() == 0) return;
  for (const auto variant : {RequestCase::kCheckoutInodeSubtree, RequestCase::kListImmutableSubtrees}) {
    server.add_fault(
        service::testing::FaultRule::on(variant, service::testing::Fault::delayed(delay), SIZE_MAX));
  }
}

enum class Scenario { ServiceCheckout, FacadeCheckout, CheckoutThenList, CheckoutAndList };

asio::awaitable<bool> listed(const service::TamselService& service) {
  co_return static_cast<bool>(co_await service.list_immutable_subtrees());
}

// CHECKOUTS checkouts, each followed by its checkin; gives the seconds the
// checkouts took, or a negative number when one failed.
asio::awaitable<double> checkouts(Scenario scenario) {
  const auto& env = *environment;
  const service::TamselService& service = *env.loopback->client();
  const InodeIdV1 inode = env.checked_out;
  Clock::duration spent{};
  for (int i = 0; i < CHECKOUTS; ++i) {
    const auto start = Clock::now();
    bool done = false;
    switch (scenario) {
      case Scenario::ServiceCheckout:
        done = static_cast<bool>(co_await service.checkout(inode, false, std::nullopt));
        break;
      case Scenario::FacadeCheckout:
        done = static_cast<bool>(co_await env.stack.fs->checkout(inode, false, std::nullopt));
        break;
      case Scenario::CheckoutThenList:
        done = static_cast<bool>(co_await service.checkout(inode, false, std::nullopt)) &&
               static_cast<bool>(co_await service.list_immutable_subtrees());
        break;
      case Scenario::CheckoutAndList: {
        using namespace asio::experimental::awaitable_operators;
        auto [checked_out, list] = co_await (service.checkout(inode, false, std::nullopt) && listed(service));
        done = static_cast<bool>(checked_out) && list;
        break;
      }
    }
    spent += Clock::now() - start;
    if (!done) co_return -1.0;
    const bool returned = scenario == Scenario::FacadeCheckout
                              ? static_cast<bool>(co_await env.stack.fs->checkin(inode, std::nullopt))
                              : static_cast<bool>(co_await service.checkin(inode, std::nullopt));
    if (!returned) co_return -1.0;
  }
  co_return std::chrono::duration<double>(spent).count();
}

void bench(benchmark::State& state, Scenario scenario, std::chrono::milliseconds delay) {
  set_delay(delay);
  for (auto _ : state) {
    const double seconds = run(environment->runtime, checkouts(scenario));
    if (seconds < 0) {
      state.SkipWithError("a checkout or checkin failed");
      break;
    }
    state.SetIterationTime(seconds);
    state.counters["us_per_checkout"] = seconds * 1e6 / CHECKOUTS;
  }
}

constexpr std::chrono::milliseconds DELAYS[] = {0ms, 1ms};

struct Named {
  const char* name;
  Scenario scenario;
};
constexpr Named SCENARIOS[] = {
    {"baseline/service_checkout", Scenario::ServiceCheckout},
    {"facade/checkout", Scenario::FacadeCheckout},
    {"context/checkout_then_list", Scenario::CheckoutThenList},
    {"context/checkout_and_list", Scenario::CheckoutAndList},
};

std::string scenario_name(const char* name, std::chrono::milliseconds delay) {
  return fmt::format("{}/delay_ms:{}", name, delay.count());
}

void print_summary(const tamsel_bench::AggregateReporter& reporter) {
  auto figure = [&](const std::string& name) { return reporter.median_and_cv(name, "us_per_checkout"); };
  fmt::print("\nSummary (median of {} runs of {} checkouts, microseconds per checkout, spread as coefficient of "
             "variation):\n",
             REPETITIONS, CHECKOUTS);
  for (const auto delay : DELAYS) {
    fmt::print("  server delay {} ms:\n", delay.count());
    const auto [base, base_cv] = figure(scenario_name(SCENARIOS[0].name, delay));
    for (const auto& named : SCENARIOS) {
      const auto [us, cv] = figure(scenario_name(named.name, delay));
      fmt::print("    {:28} {:9.1f} us (cv {:.2f}) = {:.2f}x the baseline\n", named.name, us, cv,
                 base > 0 ? us / base : 0.0);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Environment env;
  environment = &env;
  tamsel_bench::add_machine_context();
  benchmark::AddCustomContext("disk", fmt::format("{} immutable subtrees; one directory checked out and in {} times "
                                                  "per run",
                                                  MARKS, CHECKOUTS));
  benchmark::AddCustomContext("client", "plain TCP on loopback, one connection");

  for (const auto delay : DELAYS) {
    for (const auto& named : SCENARIOS) {
      const Scenario scenario = named.scenario;
      benchmark::RegisterBenchmark(scenario_name(named.name, delay).c_str(),
                                   [scenario, delay](benchmark::State& s) { bench(s, scenario, delay); })
          ->UseManualTime()
          ->Iterations(1)
          ->Repetitions(REPETITIONS)
          ->ReportAggregatesOnly(false)
          ->Unit(benchmark::kMillisecond);
    }
  }

  return tamsel_bench::run_and_summarise(argc, argv, print_summary);
}

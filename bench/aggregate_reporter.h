// AggregateReporter: prints Google Benchmark's console report and keeps the
// aggregates of repeated runs (median, mean, stddev, cv) of each benchmark,
// so that a benchmark's main can print its figures beside its baseline.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tamsel_bench {

struct Aggregates {
  double real_time = 0;              // adjusted real time of the median run
  // Adjusted CPU time of the median run: on a shared machine the wall time
  // of a run also counts the time other processes held its core.
  double cpu_time = 0;
  std::map<std::string, double> median;  // counter name -> median value
  std::map<std::string, double> mean;
  std::map<std::string, double> stddev;
  std::map<std::string, double> cv;
};

class AggregateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Aggregate) continue;
      Aggregates& entry = by_name_[key(run.run_name.function_name, run.run_name.args)];
      std::map<std::string, double>* target = nullptr;
      if (run.aggregate_name == "median") {
        target = &entry.median;
        entry.real_time = run.GetAdjustedRealTime();
        entry.cpu_time = run.GetAdjustedCPUTime();
      } else if (run.aggregate_name == "mean") {
        target = &entry.mean;
      } else if (run.aggregate_name == "stddev") {
        target = &entry.stddev;
      } else if (run.aggregate_name == "cv") {
        target = &entry.cv;
      }
      if (target == nullptr) continue;
      for (const auto& [name, counter] : run.counters) (*target)[name] = counter.value;
    }
  }

  // The aggregates of `function_name` (with `args` for parameterised
  // benchmarks), or nullptr when it did not run.
  [[nodiscard]] const Aggregates* find(const std::string& function_name, const std::string& args = "") const {
    auto it = by_name_.find(key(function_name, args));
    return it == by_name_.end() ? nullptr : &it->second;
  }

  // The CPU time of the median run of `function_name`, or 0 when it did not run.
  [[nodiscard]] double cpu_time(const std::string& function_name, const std::string& args = "") const {
    const Aggregates* found = find(function_name, args);
    return found == nullptr ? 0 : found->cpu_time;
  }

  // The median of `counter` over the runs of `function_name` and its
  // coefficient of variation; {0, 0} when it did not run or has no such
  // counter.
  [[nodiscard]] std::pair<double, double> median_and_cv(const std::string& function_name,
                                                        const std::string& counter) const {
    const Aggregates* found = find(function_name);
    if (found == nullptr || !found->median.contains(counter)) return {0, 0};
    return {found->median.at(counter), found->cv.contains(counter) ? found->cv.at(counter) : 0};
  }

  [[nodiscard]] const std::map<std::string, Aggregates>& all() const { return by_name_; }

 private:
  static std::string key(const std::string& function_name, const std::string& args) {
    return args.empty() ? function_name : function_name + "/" + args;
  }

  std::map<std::string, Aggregates> by_name_;
};

// A benchmark program's main after its benchmarks are registered: runs the
// ones the command line selects under an AggregateReporter, then prints the
// program's summary from it. Exit code 1 on an unknown argument.
inline int run_and_summarise(int argc, char** argv, const std::function<void(const AggregateReporter&)>& summary) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  AggregateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  summary(reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace tamsel_bench

// Throughput of adding samples to a distribution: ten million values into a dynamic layout (kept
// as t-digest centroids) and into a fixed one, in batches of a thousand and in one batch. The
// items-per-second column is the number of values added per second.
#include <benchmark/benchmark.h>

#include <random>
#include <span>
#include <vector>

#include "monitoring/common/v3/distribution.h"

namespace {

using ovex::monitoring::v3::AddValues;
using ovex::monitoring::v3::Distribution;

constexpr size_t kValues = 10'000'000;

// Latency-like samples: a long upper tail.
const std::vector<double>& Samples() {
  static const std::vector<double> samples = [] {
    std::mt19937_64 rng(17);
    std::lognormal_distribution<double> skewed(3, 1);
    std::vector<double> out(kValues);
    for (double& v : out) v = skewed(rng);
    return out;
  }();
  return samples;
}

void Add(benchmark::State& state, const Distribution& empty) {
  const size_t batch = static_cast<size_t>(state.range(0));
  std::vector<double> values = Samples();  // the first small batch of a dynamic layout is sorted
  for (auto _ : state) {
    Distribution d = empty;
    for (size_t at = 0; at < values.size(); at += batch) {
      const size_t n = std::min(batch, values.size() - at);
      if (auto err = AddValues(d, std::span<double>(values.data() + at, n))) {
        state.SkipWithError(err->Text().c_str());
        return;
      }
    }
    benchmark::DoNotOptimize(d.count());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
}

void BM_AddValuesDynamic(benchmark::State& state) {
  Distribution empty;
  empty.mutable_bucket_options()->mutable_dynamic_buckets()->set_compression(100);
  Add(state, empty);
}

void BM_AddValuesFixed(benchmark::State& state) {
  Distribution empty;
  auto* layout = empty.mutable_bucket_options()->mutable_exponential_buckets();
  layout->set_num_finite_buckets(64);
  layout->set_growth_factor(1.25);
  layout->set_scale(1);
  empty.mutable_bucket_counts()->Resize(66, 0);
  Add(state, empty);
}

BENCHMARK(BM_AddValuesDynamic)
    ->Arg(1000)
    ->Arg(kValues)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddValuesFixed)->Arg(1000)->Arg(kValues)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Client-side work on large lists of resources: filtering, sorting and validating 100 000 records
// in memory, as a list command does with what a server answers, and merging lists without a merge
// rule. Run build/bin/list_bench.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "plexum/common/types/meta.pb.h"
#include "plexum/meta/proto/v1alpha2/region.pb.h"
#include "runtime/object/object_ext.h"
#include "runtime/resource/descriptor.h"
#include "runtime/resource/filter/filter.h"
#include "runtime/resource/query/ordering.h"
#include "runtime/validate/validation.h"
#include "schemas.h"

namespace {

using ovex::meta::v1alpha2::Region;

// The static's initializer runs once, at the first call, and registers the schemas before it looks
// the descriptor up; later calls return the same descriptor.
const quarnel::resource::Descriptor& RegionType() {
  static const quarnel::resource::Descriptor* d = [] {
    quarnel::generated::RegisterAll();
    return quarnel::resource::DescriptorOf("ovex.meta.v1alpha2.Region");
  }();
  return *d;
}

// Builds the same n records on each call. Country, env, team and tag repeat every 5, 3, 17 and 11
// records; these periods share no factor, so the values combine evenly.
std::vector<std::shared_ptr<google::protobuf::Message>> Regions(int n) {
  RegionType();  // the schemas are registered
  std::vector<std::shared_ptr<google::protobuf::Message>> out;
  out.reserve(n);
  const char* countries[] = {"DE", "FR", "PL", "US", "JP"};
  const char* envs[] = {"prod", "test", "dev"};
  for (int i = 0; i < n; ++i) {
    auto r = std::make_shared<Region>();
    r->set_name("regions/r" + std::to_string(i));
    // Scatters the titles so that they aren't in list order: with n = 100000, record 1 gets
    // "Region 7919" and record 13 "Region 2947". As 7919 and 100000 share no factor, no title
    // repeats. The product must fit an int, which holds for n up to about 271 000.
    r->set_title("Region " + std::to_string((i * 7919) % n));
    r->set_domain("r" + std::to_string(i) + ".example");
    r->mutable_location()->set_country(countries[i % 5]);
    r->mutable_location()->set_city("city" + std::to_string(i % 1000));
    (*r->mutable_metadata()->mutable_labels())["env"] = envs[i % 3];
    (*r->mutable_metadata()->mutable_labels())["team"] = "t" + std::to_string(i % 17);
    r->mutable_metadata()->add_tags("tag" + std::to_string(i % 11));
    out.push_back(std::move(r));
  }
  return out;
}

void BM_Filter100k(benchmark::State& state) {
  const auto list = Regions(100000);
  quarnel::filter::Filter filter(RegionType());
  // A true result means a parse error. The filter keeps the records where i is a multiple of 15
  // and i % 11 is 3, which are 135, 300, 465 and so on: 606 of the 100 000.
  if (filter.ParseProtoString(
          R"(location.country = "DE" AND metadata.labels.env = "prod" AND metadata.tags CONTAINS "tag3")")) {
    state.SkipWithError("filter does not parse");
    return;
  }
  for (auto _ : state) {
    int kept = 0;
    for (const auto& r : list) kept += filter.Evaluate(*r) ? 1 : 0;
    // Using the count keeps the compiler from dropping the evaluations as dead code.
    benchmark::DoNotOptimize(kept);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(list.size()));
}
BENCHMARK(BM_Filter100k)->Unit(benchmark::kMillisecond);

void BM_Sort100k(benchmark::State& state) {
  const auto list = Regions(100000);
  quarnel::resource::OrderBy order(RegionType());
  // Country and env form just 15 groups of about 6667 records each, so the title decides most of
  // the order.
  if (order.ParseProtoString("location.country, metadata.labels.env desc, title")) {
    state.SkipWithError("order-by does not parse");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    // Each round needs the unsorted list again, or later rounds would time the sorting of a sorted
    // one. The copy holds pointers to the same records and is made with the timer paused.
    auto copy = list;
    state.ResumeTiming();
    order.Sort(copy);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(list.size()));
}
BENCHMARK(BM_Sort100k)->Unit(benchmark::kMillisecond);

void BM_Validate100k(benchmark::State& state) {
  const auto list = Regions(100000);
  for (auto _ : state) {
    int failed = 0;
    // Validate gives a true value for a record that fails, so this counts the failures.
    for (const auto& r : list) failed += quarnel::validate::Validate(r.get()) ? 1 : 0;
    benchmark::DoNotOptimize(failed);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(list.size()));
}
BENCHMARK(BM_Validate100k)->Unit(benchmark::kMillisecond);

// A list merge without a rule looks each source item up in the receiver.
void BM_MergeUnruledList(benchmark::State& state) {
  RegionType();  // the schemas are registered, also when this benchmark runs alone
  ovex::types::Meta source, receiver;
  for (int i = 0; i < state.range(0); ++i) {
    // The receiver's tags start with "r" and the source's with "s", so no lookup finds a match.
    receiver.add_tags("r" + std::to_string(i));
    source.add_tags("s" + std::to_string(i));
  }
  for (auto _ : state) {
    // A fresh receiver for each round, as a second merge into the same one would find the tags
    // already there. This copy is part of the measured time.
    ovex::types::Meta merged = receiver;
    quarnel::object::Merge(merged, &source);
    benchmark::DoNotOptimize(merged.tags_size());
  }
}
BENCHMARK(BM_MergeUnruledList)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// Distribution arithmetic: bucket layouts, samples, sums of distributions, quantiles and the
// document form of a layout.
#include "monitoring/common/v3/distribution.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "testing/messages.h"

namespace ovex::monitoring::v3 {
namespace {

using quarnel::object::DocumentValue;
using vantle::testing::Parse;
using Options = Distribution_BucketOptions;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Equals compares NaN as unequal by default, so a message holding one does not even match its own
// copy; the tests with NaN means compare printed text or use std::isnan instead.
bool Same(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

TEST(DistributionTest, AddValuesKeepsCountMeanDeviationAndRange) {
  struct Case {
    std::vector<double> values;
    double mean, ssd, min, max;
  };
  // The first case by hand: the mean is 9 / 3 = 3 and the squared deviations are 4 + 4 + 0 = 8.
  const Case cases[] = {
      {{5, 1, 3}, 3, 8, 1, 5},
      // A value whose difference from the mean passes the double range: the mean stays the
      // finite mean of the values, the squared deviation is past the range.
      {{-1e308, -1e308, 1e308, 1e308}, 0, kInf, -1e308, 1e308},
      {{1e308, -1e308}, 0, kInf, -1e308, 1e308},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.values));
    Distribution d;
    // AddValues may reorder the samples it is given (a later test sees a batch come back sorted),
    // so each case hands over a copy and leaves the table as it is.
    std::vector<double> values = c.values;
    ASSERT_FALSE(AddValues(d, values).has_value());
    EXPECT_EQ(d.count(), static_cast<int64_t>(c.values.size()));
    // The tolerance scales with the largest sample, not with the expected mean: that mean is 0 in
    // the 1e308 cases, where a tolerance relative to it would allow no rounding at all.
    double largest = 0;
    for (double v : c.values) largest = std::max(largest, std::abs(v));
    EXPECT_NEAR(d.mean(), c.mean, largest * 1e-15);
    EXPECT_EQ(d.sum_of_squared_deviation(), c.ssd);
    EXPECT_EQ(d.range().min(), c.min);
    EXPECT_EQ(d.range().max(), c.max);
  }
  Distribution d;
  std::vector<double> values = {5, 1, 3};
  ASSERT_FALSE(AddValues(d, values).has_value());
  // The divisor is the count, not the count less one: 8 / 3 rather than 8 / 2.
  EXPECT_EQ(Variance(d), 8.0 / 3);
  EXPECT_EQ(StdDev(d), std::sqrt(8.0 / 3));

  // Nothing at all changes for no values, not even a layout without centroids.
  Distribution dynamic = Parse<Distribution>("bucket_options {dynamic_buckets {compression: 7}}");
  const Distribution before = dynamic;
  // A small first batch replaces the compression of a dynamic layout with 100, so the 7 shows that
  // an empty batch never gets that far.
  ASSERT_FALSE(AddValues(dynamic, {}).has_value());
  EXPECT_TRUE(Same(dynamic, before));

  // A count that would pass int64 refuses the values before anything changes.
  Distribution full = Parse<Distribution>("count: 9223372036854775806 mean: 1");
  const Distribution full_before = full;
  // The stored count leaves room for one more sample below the int64 maximum, and the batch has
  // three.
  EXPECT_EQ(AddValues(full, values)->Text(), "distribution count overflows int64");
  EXPECT_TRUE(Same(full, full_before));
}

// Bucket 0 lies below the finite buckets and the last one above them, so 3 finite buckets make 5
// in all. Explicit bounds make one bucket more than there are bounds: [1, 5] gives 3.
struct BucketCase {
  std::string layout;
  int64_t buckets;
  std::vector<std::pair<double, int64_t>> lookups;                    // value, bucket
  std::vector<std::pair<int64_t, std::pair<double, double>>> bounds;  // bucket, bounds
};

TEST(DistributionTest, FixedLayouts) {
  // A bucket includes its lower bound and excludes its upper one: with width 10, 9.99 is in bucket
  // 1 and 10 in bucket 2, while 30 ends the last finite bucket and so counts in bucket 4. With
  // growth 2 and scale 1 the bounds are 1, 2, 4 and 8, so 3 is in bucket 2 and 9 is past the end.
  // With width 0, the sample 1 sits at 0 / 0, which is no number, and 2 at 1 / 0, which is
  // infinite and lands in the last bucket.
  const BucketCase cases[] = {
      {"linear_buckets {num_finite_buckets: 3 width: 10 offset: 0}",
       5,
       {{-0.5, 0}, {0, 1}, {9.99, 1}, {10, 2}, {30, 4}, {1000, 4}},
       {{0, {-kInf, 0}}, {2, {10, 20}}, {4, {30, 40}}}},
      {"exponential_buckets {num_finite_buckets: 3 growth_factor: 2 scale: 1}",
       5,
       {{0.5, 0}, {1, 1}, {3, 2}, {9, 4}, {100, 4}},
       {{0, {0, 1}}, {3, {4, 8}}}},
      {"explicit_buckets {bounds: [1, 5]}",
       3,
       {{0, 0}, {1, 1}, {5, 2}, {NAN, 0}},
       {{0, {-kInf, 1}}, {1, {1, 5}}, {2, {5, kInf}}, {9, {5, kInf}}}},
      // A position in the layout that is no number falls into bucket 0, and indexes stay within
      // the layout whatever its parameters.
      {"linear_buckets {num_finite_buckets: 3 width: 0 offset: 1}",
       5,
       {{NAN, 0}, {1, 0}, {2, 4}},
       {}},
      {"linear_buckets {num_finite_buckets: 3 width: -1}", 5, {{5, 0}, {-5, 0}}, {}},
      {"exponential_buckets {num_finite_buckets: 2 growth_factor: 1 scale: 1}",
       4,
       {{1, 0}, {5, 3}},
       {}},
      {"linear_buckets {num_finite_buckets: -7 width: 1}", -5, {{5, 0}}, {}},
  };
  for (const BucketCase& c : cases) {
    SCOPED_TRACE(c.layout);
    const Options options = Parse<Options>(c.layout);
    // The number is not held at zero: -7 finite buckets give -7 + 2 = -5. Code that sizes an array
    // from it has to allow for that.
    EXPECT_EQ(BucketsNum(&options), c.buckets);
    for (const auto& [value, bucket] : c.lookups) {
      auto got = BucketForValue(&options, value);
      // A failed lookup has to end the test here, before the result is dereferenced.
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, bucket) << value;
    }
    for (const auto& [bucket, bounds] : c.bounds) {
      // An index past the end gets the bounds of the last bucket, as 9 does among three explicit
      // buckets. The first exponential bucket starts at 0, not at minus infinity.
      EXPECT_EQ(BoundsForBucket(&options, bucket), bounds) << bucket;
    }
  }
}

TEST(DistributionTest, LayoutsThatDoNotApply) {
  // A record that is present but holds only zero values is treated like no layout at all. A
  // dynamic layout is refused here too, as it has no fixed buckets to look up.
  for (const char* text : {"", "linear_buckets {}", "explicit_buckets {}", "dynamic_buckets {}"}) {
    SCOPED_TRACE(text);
    const Options options = Parse<Options>(text);
    EXPECT_EQ(BucketsNum(&options), 0);
    EXPECT_EQ(BoundsForBucket(&options, 1), std::make_pair(-kInf, kInf));
    EXPECT_EQ(BucketForValue(&options, 1).error().Text(), "unspecified bucket options");
  }
  EXPECT_EQ(BucketForValue(nullptr, 1).error().Text(), "unspecified bucket options");
  // A negative zero is a value set: the record is not zero.
  EXPECT_FALSE(IsZero(&Parse<Options>("linear_buckets {width: -0.0}").linear_buckets()));
  // A null record counts as zero. The cast says which record type the null pointer stands for.
  EXPECT_TRUE(IsZero(static_cast<const Distribution_BucketOptions_Linear*>(nullptr)));

  Distribution d = Parse<Distribution>("bucket_options {linear_buckets {}} bucket_counts: [0, 0]");
  std::vector<double> values = {1};
  // An error does not mean that nothing happened: the sample is already in the statistics, so a
  // caller that repeats the call counts it twice. Only the count overflow is refused ahead of
  // them.
  EXPECT_EQ(AddValues(d, values)->Text(), "unspecified bucket options");
  EXPECT_EQ(d.count(), 1);  // the statistics come first
}

TEST(DistributionTest, Equal) {
  // Both sides are parsed into separate objects, so no result can come from comparing an address
  // with itself.
  const auto eq = [](const char* a, const char* b) {
    const Options x = Parse<Options>(a), y = Parse<Options>(b);
    return Equal(&x, &y);
  };
  EXPECT_TRUE(Equal(nullptr, nullptr));
  EXPECT_FALSE(Equal(nullptr, &Options::default_instance()));
  // Two layouts with no kind set are not equal, and for that reason AddDistribution refuses to
  // combine them. Only two null pointers match without a layout.
  EXPECT_FALSE(eq("", ""));
  EXPECT_FALSE(eq("dynamic_buckets {}", "dynamic_buckets {}"));
  // NaN matches NaN in a linear record, and the next check tells -0.0 from 0: both are the reverse
  // of what == gives for doubles.
  EXPECT_TRUE(
      eq("linear_buckets {width: nan offset: -0.0}", "linear_buckets {width: nan offset: -0.0}"));
  EXPECT_FALSE(eq("linear_buckets {offset: -0.0}", "linear_buckets {offset: 0}"));
  EXPECT_FALSE(eq("linear_buckets {width: 1}", "exponential_buckets {growth_factor: 1}"));
  // Explicit bounds follow == instead, so -0.0 matches 0, and a NaN bound makes a layout unequal
  // even to one written the same way.
  EXPECT_TRUE(eq("explicit_buckets {bounds: [-0.0, 1]}", "explicit_buckets {bounds: [0, 1]}"));
  EXPECT_FALSE(eq("explicit_buckets {bounds: [nan]}", "explicit_buckets {bounds: [nan]}"));
  EXPECT_FALSE(eq("explicit_buckets {bounds: [1]}", "explicit_buckets {bounds: [1, 2]}"));
}

TEST(DistributionTest, FixedLayoutsCountValuesIntoBuckets) {
  Distribution d = Parse<Distribution>(
      "bucket_options {explicit_buckets {bounds: [1, 5]}} bucket_counts: [0, 0, 0]");
  // 0 falls below the first bound, 1 and 4 fall in [1, 5), and 5 and 9 in the last bucket, which
  // gives the counts 1, 2, 2.
  std::vector<double> values = {0, 1, 4, 5, 9};
  ASSERT_FALSE(AddValues(d, values).has_value());
  EXPECT_EQ(std::vector<int64_t>(d.bucket_counts().begin(), d.bucket_counts().end()),
            (std::vector<int64_t>{1, 2, 2}));

  // Counts the caller did not size for every bucket: an error, and no bucket counted.
  Distribution short_counts = Parse<Distribution>(
      "bucket_options {explicit_buckets {bounds: [1, 5]}} bucket_counts: [0, 0]");
  // The sample 5 needs bucket 2. The samples 0, 1 and 4 would have fitted, yet their buckets stay
  // at 0, so the indexes have to be checked before the first count is raised.
  EXPECT_EQ(AddValues(short_counts, values)->Text(), "bucket 2 is beyond the 2 bucket counts");
  EXPECT_EQ(short_counts.bucket_counts(0), 0);
  EXPECT_EQ(short_counts.count(), 5);
}

TEST(DistributionTest, DynamicLayoutTakesAFirstSmallBatchExactly) {
  // The compression of 5 is not kept: a small batch that finds no centroids stores each distinct
  // value as a centroid, with its number of samples as the count, and sets the compression to 100.
  Distribution d = Parse<Distribution>("bucket_options {dynamic_buckets {compression: 5}}");
  std::vector<double> values = {3, 1, 3, 2};
  ASSERT_FALSE(AddValues(d, values).has_value());
  EXPECT_TRUE(Same(d.bucket_options(),
                   Parse<Options>("dynamic_buckets {compression: 100 means: [1, 2, 3]}")));
  EXPECT_EQ(std::vector<int64_t>(d.bucket_counts().begin(), d.bucket_counts().end()),
            (std::vector<int64_t>{1, 1, 2}));
  // The caller's own vector comes back sorted.
  EXPECT_EQ(values, (std::vector<double>{1, 2, 3, 3}));
}

// NaN samples are counted and kept below every number, as one centroid of their own, whether
// they come in the first small batch, a later one or a merge; quantiles among them are NaN.
TEST(DistributionTest, DynamicLayoutKeepsNaNAsOneLowestCentroid) {
  // Printed text is compared because a vector holding NaN is unequal to itself.
  const auto means = [](const Distribution& d) {
    const auto& m = d.bucket_options().dynamic_buckets().means();
    return ::testing::PrintToString(std::vector<double>(m.begin(), m.end()));
  };
  const auto counts = [](const Distribution& d) {
    return std::vector<int64_t>(d.bucket_counts().begin(), d.bucket_counts().end());
  };
  std::vector<double> first = {2, NAN, 1, NAN};
  // The compression here is 0, which TDigest::New would refuse. The first small batch still
  // succeeds because it is stored without that value.
  Distribution d = Parse<Distribution>("bucket_options {dynamic_buckets {}}");
  ASSERT_FALSE(AddValues(d, first).has_value());
  EXPECT_TRUE(std::isnan(first[0]) && std::isnan(first[1]));
  EXPECT_EQ(first[2], 1);
  EXPECT_EQ(first[3], 2);
  EXPECT_EQ(means(d), "{ nan, 1, 2 }");
  EXPECT_EQ(counts(d), (std::vector<int64_t>{2, 1, 1}));
  // The rank is 0.25 * 4 = 1, which lies within the NaN weight of 2.
  EXPECT_TRUE(std::isnan(*GetQuantile(&d, 0.25)));
  EXPECT_EQ(*GetQuantile(&d, 0.99), 2);

  std::vector<double> later = {3, NAN};
  ASSERT_FALSE(AddValues(d, later).has_value());
  // The numbers stay apart because of the compression of 100 set by the first batch: with a total
  // weight of 3, the first centroid may grow to only about 0.001 of it, far less than two samples.
  EXPECT_EQ(means(d), "{ nan, 1, 2, 3 }");
  EXPECT_EQ(counts(d), (std::vector<int64_t>{3, 1, 1, 1}));

  // The target is also the source, so nothing may be read from the source once the target has
  // changed. Every count doubles exactly.
  ASSERT_FALSE(AddDistribution(d, d).has_value());
  EXPECT_EQ(d.count(), 12);
  EXPECT_EQ(means(d), "{ nan, 1, 2, 3 }");
  EXPECT_EQ(counts(d), (std::vector<int64_t>{6, 2, 2, 2}));
  EXPECT_EQ(*GetQuantile(&d, 1), 3);
}

TEST(DistributionTest, DynamicLayoutGoesThroughADigest) {
  std::vector<double> values;
  // Each value from 0 to 99 comes up ten times, so the exact median is 49.5.
  for (int i = 0; i < 1000; ++i) values.push_back(i % 100);
  Distribution d = Parse<Distribution>("bucket_options {dynamic_buckets {compression: 20}}");
  ASSERT_FALSE(AddValues(d, values).has_value());
  const auto& dynamic = d.bucket_options().dynamic_buckets();
  // This batch is too large to be stored exactly, so it is summarised with the layout's own
  // compression, which survives.
  EXPECT_EQ(dynamic.compression(), 20);
  ASSERT_EQ(dynamic.means_size(), d.bucket_counts_size());
  int64_t total = 0;
  for (int i = 0; i < dynamic.means_size(); ++i) {
    total += d.bucket_counts(i);
    if (i > 0) {
      // The order is strict because equal means are joined into one centroid.
      EXPECT_LT(dynamic.means(i - 1), dynamic.means(i));
    }
  }
  EXPECT_EQ(total, 1000);
  EXPECT_NEAR(*GetQuantile(&d, 0.5), 49.5, 5);

  // Once there are centroids, even one value goes through the digest.
  std::vector<double> one = {1000};
  ASSERT_FALSE(AddValues(d, one).has_value());
  // Whether 1000 stays alone or takes in neighbours, the last mean has to rise above 99, the
  // largest value before it.
  EXPECT_GT(d.bucket_options().dynamic_buckets().means(
                d.bucket_options().dynamic_buckets().means_size() - 1),
            99);
  EXPECT_EQ(d.count(), 1001);

  // A digest that cannot be made: the statistics are taken, the layout stays as it was.
  Distribution broken = Parse<Distribution>("bucket_options {dynamic_buckets {compression: 0}}");
  // TDigest::New accepts no compression below 1.
  EXPECT_EQ(AddValues(broken, values)->Text(), "failed to create a new TDigest Object");
  EXPECT_EQ(broken.count(), 1000);
  EXPECT_TRUE(Same(broken.bucket_options(), Parse<Options>("dynamic_buckets {}")));
  Distribution refused = Parse<Distribution>(
      "bucket_options {dynamic_buckets {compression: 10 means: [1]}} bucket_counts: [-1]");
  // The compression is valid here, but the stored count of -1 is a weight that TDigest::Add
  // refuses. The caller sees the same error text for both causes.
  EXPECT_EQ(AddValues(refused, one)->Text(), "failed to create a new TDigest Object");
}

TEST(DistributionTest, AddDistribution) {
  Distribution a = Parse<Distribution>("count: 2 mean: 1");
  ASSERT_FALSE(AddDistribution(a, Parse<Distribution>("count: 2 mean: 3")).has_value());
  // The means 1 and 3 weigh the same, so the new mean is 2, and moving each pair of samples to it
  // adds 2 * 1 + 2 * 1 = 4 to the squared deviation.
  EXPECT_TRUE(Same(a, Parse<Distribution>("count: 4 mean: 2 sum_of_squared_deviation: 4")));

  // Weights that round to more than the whole must not carry the mean past the double range.
  Distribution heavy = Parse<Distribution>("count: 27910721769435111 mean: 1.7976931348623157e308");
  ASSERT_FALSE(AddDistribution(heavy, Parse<Distribution>("count: 86 mean: 1.7976931348623157e308"))
                   .has_value());
  EXPECT_EQ(heavy.mean(), std::numeric_limits<double>::max());

  Distribution empty;
  ASSERT_FALSE(AddDistribution(empty, Distribution()).has_value());
  // With a total count of 0 a weighted mean would be 0 / 0, so this also shows that no NaN gets
  // in.
  EXPECT_TRUE(Same(empty, Distribution()));

  Distribution ranged = Parse<Distribution>("range {min: 1 max: 2}");
  ASSERT_FALSE(
      AddDistribution(ranged, Parse<Distribution>("range {min: -0.0 max: nan}")).has_value());
  EXPECT_EQ(ranged.range().min(), 0);
  // The check above cannot tell -0.0 from 0, so the sign is tested by itself. A NaN end of the
  // range carries over to the sum.
  EXPECT_TRUE(std::signbit(ranged.range().min()));
  EXPECT_TRUE(std::isnan(ranged.range().max()));
  Distribution unranged;
  ASSERT_FALSE(AddDistribution(unranged, ranged).has_value());
  // A missing range is replaced by the other one, not compared with a default of 0, so the sign
  // survives.
  EXPECT_TRUE(std::signbit(unranged.range().min()));

  Distribution fixed = Parse<Distribution>(
      "count: 3 mean: 2 bucket_options {explicit_buckets {bounds: [1]}} bucket_counts: [1, 2]");
  ASSERT_FALSE(AddDistribution(fixed, fixed).has_value());
  EXPECT_EQ(std::vector<int64_t>(fixed.bucket_counts().begin(), fixed.bucket_counts().end()),
            (std::vector<int64_t>{2, 4}));
  EXPECT_EQ(fixed.count(), 6);
}

TEST(DistributionTest, AddDistributionRefusesWithoutChange) {
  // Layouts have to be equal as Equal sees them, or both dynamic. A layout on one side only is
  // refused as well.
  const std::pair<const char*, const char*> incompatible[] = {
      {"bucket_options {linear_buckets {width: 1}}",
       "bucket_options {explicit_buckets {bounds: 1}}"},
      {"bucket_options {}", "bucket_options {}"},
      {"bucket_options {dynamic_buckets {}}", "bucket_options {linear_buckets {width: 1}}"},
      {"bucket_options {linear_buckets {width: 1}}", "bucket_options {dynamic_buckets {}}"},
      {"", "bucket_options {dynamic_buckets {}}"},
  };
  for (const auto& [mine, theirs] : incompatible) {
    Distribution d = Parse<Distribution>(std::string("count: 1 mean: 1 ") + mine);
    const Distribution before = d;
    EXPECT_EQ(AddDistribution(d, Parse<Distribution>(std::string("count: 5 ") + theirs))->Text(),
              "incompatible bucket options")
        << mine << " + " << theirs;
    EXPECT_TRUE(Same(d, before));
  }
  Distribution full = Parse<Distribution>("count: 9223372036854775807");
  const Distribution before = full;
  // The sum would be one more than the int64 maximum.
  EXPECT_TRUE(AddDistribution(full, Parse<Distribution>("count: 1")).has_value());
  EXPECT_TRUE(Same(full, before));
  Distribution heavy = Parse<Distribution>(
      "count: 1 bucket_options {explicit_buckets {bounds: 1}} bucket_counts: "
      "[9223372036854775807]");
  const Distribution heavy_before = heavy;
  // The total count would only be 2, but the single bucket would overflow. Bucket sums therefore
  // have to be checked before the count or the mean is written.
  EXPECT_TRUE(AddDistribution(heavy, heavy).has_value());
  EXPECT_TRUE(Same(heavy, heavy_before));
}

TEST(DistributionTest, AddDistributionMergesDigests) {
  std::vector<double> low, high;
  for (int i = 0; i < 500; ++i) {
    low.push_back(i);
    high.push_back(1000 + i);
  }
  Distribution a = Parse<Distribution>("bucket_options {dynamic_buckets {compression: 50}}");
  Distribution b = a;
  ASSERT_FALSE(AddValues(a, low).has_value());
  ASSERT_FALSE(AddValues(b, high).has_value());
  // Equal rejects even two empty dynamic layouts; dynamic layouts are combined by merging their
  // centroids instead.
  ASSERT_FALSE(AddDistribution(a, b).has_value());
  EXPECT_EQ(a.count(), 1000);
  int64_t total = 0;
  for (int64_t c : a.bucket_counts()) total += c;
  EXPECT_EQ(total, 1000);
  // Each half of the weight comes from one input, so the quartiles belong near 250 and 1250, on
  // either side of the gap from 499 to 1000.
  EXPECT_LT(*GetQuantile(&a, 0.25), 500);
  EXPECT_GT(*GetQuantile(&a, 0.75), 1000);
}

TEST(DistributionTest, Quantiles) {
  EXPECT_EQ(GetQuantile(nullptr, 0.5).error().Text(), "empty distribution");
  Distribution none;
  EXPECT_EQ(GetQuantile(&none, 0.5).error().Text(), "empty distribution");
  none.set_count(3);
  // The count is looked at before the layout, so this error appears only once there are samples.
  EXPECT_EQ(GetQuantile(&none, 0.5).error().Text(), "unspecified bucket options");

  // The buckets are below 5, from 5 to 15, and from 15 up, with running counts of 3, 7 and 10. A
  // quantile is the lower bound of the first bucket whose running count exceeds q * 10: rank 5
  // gives 5 and rank 8 gives 15. Rank 10 exceeds every bucket and gives 0, as a NaN q does.
  const std::string linear =
      "count: 10 bucket_options {linear_buckets {num_finite_buckets: 1 width: 10 offset: 5}} "
      "bucket_counts: [3, 4, 3]";
  // By the steps of TDigest::Quantile, the means sit at ranks 1 and 3 of 4. Rank 2 is halfway
  // between them and gives 0.
  const std::string far_apart =
      "count: 4 bucket_options {dynamic_buckets {compression: 100 means: [-1e308, 1e308]}} "
      "bucket_counts: [2, 2]";
  struct Case {
    std::string distribution;
    double q, want;
  };
  // In the case with 1152921504606846982 samples, the rank as a double rounds down to 2^60. Bucket
  // 0 holds 2^60 + 1 samples, one more than that, so its lower bound is the answer.
  const Case cases[] = {
      {linear, 0, -kInf},
      {linear, 0.5, 5},
      {linear, 0.8, 15},
      {linear, 1, 0},
      {linear, NAN, 0},
      {linear, -1e300, -kInf},
      {linear, 1e300, 0},
      // The rank is counted in whole numbers: a double would lose the count of one sample.
      {"count: 1152921504606846982 bucket_options {explicit_buckets {bounds: [5, 10]}} "
       "bucket_counts: [1152921504606846977, 5, 0]",
       1, -kInf},
      {"count: 9223372036854775807 bucket_options {explicit_buckets {bounds: [5]}} "
       "bucket_counts: [9223372036854775807, 0]",
       1, 0},
      // Between centroids far apart on either side of 0 the estimate stays finite.
      {far_apart, 0.25, -1e308},
      {far_apart, 0.5, 0},
      {far_apart, 0.75, 1e308},
  };
  for (const Case& c : cases) {
    const Distribution d = Parse<Distribution>(c.distribution);
    auto got = GetQuantile(&d, c.q);
    // A q that is NaN or outside 0 to 1 still gives a value, not an error.
    ASSERT_TRUE(got.ok()) << c.distribution << " " << c.q;
    EXPECT_EQ(*got, c.want) << c.distribution << " " << c.q;
  }

  // The same samples added one batch at a time.
  Distribution added = Parse<Distribution>("bucket_options {dynamic_buckets {}}");
  std::vector<double> values = {-1e308, -1e308, 1e308, 1e308};
  ASSERT_FALSE(AddValues(added, values).has_value());
  EXPECT_EQ(*GetQuantile(&added, 0.5), 0);

  // One sample has no spread, so the stored deviation of 4 is ignored rather than divided by 1.
  EXPECT_EQ(Variance(Parse<Distribution>("count: 1 sum_of_squared_deviation: 4")), 0);
  EXPECT_EQ(StdDev(Parse<Distribution>("count: 1 sum_of_squared_deviation: 4")), 0);
  // The squares are recovered from the deviation and the mean: 4 + 2 * 3 * 3 = 22.
  EXPECT_EQ(SumOfSquares(Parse<Distribution>("count: 2 mean: 3 sum_of_squared_deviation: 4")), 22);
}

TEST(DistributionTest, DocumentFormOfALayout) {
  using Map = DocumentValue::Map;
  EXPECT_TRUE(EncodeFirestore(nullptr)->is_null());
  // No pointer and no kind set have the same form, null.
  EXPECT_TRUE(EncodeFirestore(&Options::default_instance())->is_null());
  const Options linear = Parse<Options>("linear_buckets {num_finite_buckets: 3 width: 0.5}");
  const DocumentValue encoded = *EncodeFirestore(&linear);
  // Fields that are zero are written out too, like the offset here, and integers and doubles keep
  // their own types.
  EXPECT_EQ(encoded, (DocumentValue{Map{
                         {"linearBuckets", DocumentValue{Map{
                                               {"numFiniteBuckets", DocumentValue::Integer(3)},
                                               {"width", DocumentValue::Double(0.5)},
                                               {"offset", DocumentValue::Double(0)},
                                           }}},
                     }}));
  const Options dynamic = Parse<Options>("dynamic_buckets {compression: 2}");
  // An empty list of means is written as null, not as an empty list.
  EXPECT_EQ(*EncodeFirestore(&dynamic),
            (DocumentValue{Map{{"dynamicBuckets", DocumentValue{Map{
                                                      {"compression", DocumentValue::Double(2)},
                                                      {"means", DocumentValue{}},
                                                  }}}}}));

  // The starting value is one that none of the failing inputs could produce, so the later
  // comparison shows that a failed decode leaves the target alone.
  Options decoded = Parse<Options>("dynamic_buckets {compression: 1}");
  // Null is what encoding gives for an unset layout, but decoding does not take it back.
  EXPECT_EQ(DecodeFirestore(decoded, DocumentValue{})->Text(), "unexpected firestore value");
  EXPECT_EQ(DecodeFirestore(decoded, DocumentValue{Map{{"other", DocumentValue{}}}})->Text(),
            "unexpected firestore value");
  EXPECT_EQ(
      DecodeFirestore(
          decoded,
          DocumentValue{Map{{"explicitBuckets",
                             DocumentValue{Map{{"bounds", DocumentValue{std::string("x")}}}}}}})
          ->Text(),
      "error decoding explicitBuckets: bounds: cannot read a string value as list");
  EXPECT_TRUE(Same(decoded, Parse<Options>("dynamic_buckets {compression: 1}")));

  // A null entry gives way to one that holds a record, so the linear layout is chosen here. At the
  // end of the test a null entry stands alone and selects its kind with an empty record.
  ASSERT_FALSE(
      DecodeFirestore(decoded, DocumentValue{Map{
                                   {"explicitBuckets", DocumentValue{}},
                                   {"linearBuckets", encoded.map_value()->at("linearBuckets")},
                               }})
          .has_value());
  EXPECT_TRUE(Same(decoded, linear));
  // A record's keys are read as they are written, in no other case.
  ASSERT_FALSE(DecodeFirestore(decoded, DocumentValue{Map{{"linearBuckets",
                                                           DocumentValue{Map{
                                                               {"WIDTH", DocumentValue::Double(2)},
                                                               {"offset", DocumentValue::Double(1)},
                                                           }}}}})
                   .has_value());
  // The key in capitals is passed over and the width stays 0. The 3 buckets and the width of 0.5
  // from the previous decode are gone as well: a decode replaces the layout and does not merge
  // into it.
  EXPECT_TRUE(Same(decoded, Parse<Options>("linear_buckets {offset: 1}")));
  ASSERT_FALSE(DecodeFirestore(decoded, DocumentValue{Map{{"explicitBuckets", DocumentValue{}}}})
                   .has_value());
  EXPECT_TRUE(Same(decoded, Parse<Options>("explicit_buckets {}")));
}

}  // namespace
}  // namespace ovex::monitoring::v3

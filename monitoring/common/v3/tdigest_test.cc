// Properties of the t-digest: what it keeps, how its centroids are ordered, and how close its
// quantiles come to the exact ones.
#include "monitoring/common/v3/tdigest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace ovex::monitoring::v3 {
namespace {

constexpr double kCompression = 100;

// The usual accuracy of a digest with the arcsine scale: a quantile is off by at most half a
// centroid, whose share of the weight near q is 2 pi sqrt(q (1 - q)) / compression.
double RankBound(double q, double compression) {
  return std::numbers::pi * std::sqrt(q * (1 - q)) / compression + 1e-4;
}

// The fraction of the sorted values below x.
double RankOf(const std::vector<double>& sorted, double x) {
  const auto lo = std::lower_bound(sorted.begin(), sorted.end(), x) - sorted.begin();
  const auto hi = std::upper_bound(sorted.begin(), sorted.end(), x) - sorted.begin();
  return (static_cast<double>(lo) + static_cast<double>(hi)) / 2 /
         static_cast<double>(sorted.size());
}

TDigest Digest(const std::vector<double>& values) {
  auto digest = TDigest::New(kCompression);
  EXPECT_TRUE(digest.ok());
  for (double v : values) EXPECT_FALSE(digest->Add(v, 1).has_value());
  return std::move(*digest);
}

std::vector<double> Samples(unsigned seed, size_t n) {
  std::mt19937_64 rng(seed);
  std::lognormal_distribution<double> skewed(0, 1);  // a long upper tail, as latencies have
  std::vector<double> out(n);
  for (double& v : out) v = skewed(rng);
  return out;
}

constexpr double kQuantiles[] = {0, 0.001, 0.01, 0.1, 0.25, 0.5, 0.75, 0.9, 0.99, 0.999, 1};

TEST(TDigestTest, RefusesWhatItCannotSummarise) {
  EXPECT_EQ(TDigest::New(0.99).error().Text(), "Compression should be >= 1");
  EXPECT_EQ(TDigest::New(NAN).error().Text(), "Compression should be >= 1");
  ASSERT_TRUE(TDigest::New(1).ok());

  auto digest = TDigest::New(kCompression);
  EXPECT_TRUE(digest->Add(1, 0).has_value());
  EXPECT_TRUE(digest->Add(1, -3).has_value());
  EXPECT_FALSE(digest->Add(1, INT64_MAX).has_value());
  EXPECT_TRUE(digest->Add(2, 1).has_value());  // the total would pass int64
  EXPECT_EQ(digest->TotalWeight(), INT64_MAX);
  EXPECT_TRUE(digest->Merge(*digest).has_value());
  EXPECT_TRUE(std::isnan(TDigest::New(kCompression)->Quantile(0.5)));
}

TEST(TDigestTest, KeepsTheWeightInFewAscendingCentroids) {
  const std::vector<double> values = Samples(1, 100000);
  TDigest digest = Digest(values);
  const auto& centroids = digest.Centroids();
  int64_t total = 0;
  for (size_t i = 0; i < centroids.size(); ++i) {
    total += centroids[i].weight;
    if (i > 0) {
      EXPECT_LT(centroids[i - 1].mean, centroids[i].mean) << i;
    }
  }
  EXPECT_EQ(total, 100000);
  EXPECT_EQ(digest.TotalWeight(), 100000);
  EXPECT_LE(centroids.size(), static_cast<size_t>(2 * kCompression));
  EXPECT_EQ(digest.Compression(), kCompression);
  // The tails keep single values: the extremes are exact.
  EXPECT_EQ(digest.Quantile(0), *std::min_element(values.begin(), values.end()));
  EXPECT_EQ(digest.Quantile(1), *std::max_element(values.begin(), values.end()));
}

TEST(TDigestTest, QuantilesAreMonotoneAndWithinTheUsualBound) {
  std::vector<double> values = Samples(2, 100000);
  TDigest digest = Digest(values);
  std::sort(values.begin(), values.end());
  double previous = -INFINITY;
  for (int i = 0; i <= 1000; ++i) {
    const double q = i / 1000.0;
    const double estimate = digest.Quantile(q);
    EXPECT_GE(estimate, previous) << q;
    previous = estimate;
  }
  for (double q : kQuantiles) {
    EXPECT_NEAR(RankOf(values, digest.Quantile(q)), q, RankBound(q, kCompression)) << q;
  }
}

TEST(TDigestTest, MergeSummarisesTheUnion) {
  const std::vector<double> a = Samples(3, 60000);
  std::vector<double> b = Samples(4, 40000);
  for (double& v : b) v += 2;  // overlapping, not alike
  TDigest merged = Digest(a);
  ASSERT_FALSE(merged.Merge(Digest(b)).has_value());

  std::vector<double> all = a;
  all.insert(all.end(), b.begin(), b.end());
  TDigest whole = Digest(all);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(merged.TotalWeight(), whole.TotalWeight());
  for (double q : kQuantiles) {
    EXPECT_NEAR(RankOf(all, merged.Quantile(q)), q, 2 * RankBound(q, kCompression)) << q;
    EXPECT_NEAR(RankOf(all, merged.Quantile(q)), RankOf(all, whole.Quantile(q)),
                2 * RankBound(q, kCompression))
        << q;
  }
}

TEST(TDigestTest, EqualValuesAndInfinitiesStayPoints) {
  auto digest = TDigest::New(kCompression);
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(digest->Add(7, 3).has_value());
  ASSERT_FALSE(digest->Add(INFINITY, 1).has_value());
  ASSERT_FALSE(digest->Add(-INFINITY, 1).has_value());
  const auto& centroids = digest->Centroids();
  ASSERT_EQ(centroids.size(), 3u);
  EXPECT_EQ(centroids[0].mean, -INFINITY);
  EXPECT_EQ(centroids[1].mean, 7);
  EXPECT_EQ(centroids[1].weight, 3000);
  EXPECT_EQ(centroids[2].mean, INFINITY);
  EXPECT_EQ(digest->Quantile(0.5), 7);
  EXPECT_EQ(digest->Quantile(1), INFINITY);
}

// Neighbours far apart on either side of 0 join and interpolate without passing the double range.
TEST(TDigestTest, FarApartValuesStayFinite) {
  constexpr double kMax = std::numeric_limits<double>::max();
  auto tight = TDigest::New(1);  // so small that the two values join
  ASSERT_FALSE(tight->Add(-kMax, 1).has_value());
  ASSERT_FALSE(tight->Add(kMax, 1).has_value());
  ASSERT_EQ(tight->Centroids().size(), 1u);
  EXPECT_EQ(tight->Centroids()[0].mean, 0);
  EXPECT_EQ(tight->Centroids()[0].weight, 2);

  auto digest = TDigest::New(kCompression);
  ASSERT_FALSE(digest->Add(-1e308, 2).has_value());
  ASSERT_FALSE(digest->Add(1e308, 2).has_value());
  const std::pair<double, double> cases[] = {{0, -1e308},    {0.25, -1e308}, {0.5, 0},
                                             {0.625, 5e307}, {0.75, 1e308},  {1, 1e308}};
  for (const auto& [q, want] : cases) EXPECT_EQ(digest->Quantile(q), want) << q;
}

// NaN is a value like any other to the weight, kept below every number as one centroid that no
// number joins; the numbers' range and quantiles are theirs alone.
TEST(TDigestTest, NaNIsOneCentroidBelowEveryNumber) {
  auto digest = TDigest::New(kCompression);
  ASSERT_FALSE(digest->Add(NAN, 2).has_value());
  ASSERT_FALSE(digest->Add(1, 1).has_value());
  ASSERT_FALSE(digest->Add(5, 1).has_value());
  ASSERT_FALSE(digest->Add(5, 1).has_value());
  auto other = TDigest::New(kCompression);
  ASSERT_FALSE(other->Add(NAN, 1).has_value());
  ASSERT_FALSE(digest->Merge(*other).has_value());
  EXPECT_EQ(digest->TotalWeight(), 6);
  const auto& centroids = digest->Centroids();
  ASSERT_FALSE(centroids.empty());
  EXPECT_TRUE(std::isnan(centroids[0].mean));
  EXPECT_EQ(centroids[0].weight, 3);
  for (size_t i = 1; i < centroids.size(); ++i) EXPECT_FALSE(std::isnan(centroids[i].mean));
  EXPECT_TRUE(std::isnan(digest->Quantile(0)));
  EXPECT_TRUE(std::isnan(digest->Quantile(0.49)));
  EXPECT_EQ(digest->Quantile(1), 5);

  auto only = TDigest::New(kCompression);
  ASSERT_FALSE(only->Add(NAN, 1).has_value());
  EXPECT_TRUE(std::isnan(only->Quantile(1)));
}

// A compression so large that every value stays a centroid of its own.
TEST(TDigestTest, HugeCompressionKeepsEveryValue) {
  auto digest = TDigest::New(1e300);
  for (int i = 200000; i > 0; --i) ASSERT_FALSE(digest->Add(i, 1).has_value());
  EXPECT_EQ(digest->Centroids().size(), 200000u);
  EXPECT_GE(digest->Quantile(0.5), 100000);
  EXPECT_LE(digest->Quantile(0.5), 100001);
}

}  // namespace
}  // namespace ovex::monitoring::v3

// Arithmetic of monitoring distributions: the four bucket layouts (linear, exponential, explicit
// and dynamic, the last kept as t-digest centroids) with their bucket count, lookup, bounds and
// comparison; adding samples or whole distributions; variance, standard deviation, sum of
// squares and quantiles; and the document form of a bucket layout.
//
// A layout or record passed by pointer may be null (absent). In these records a chosen layout
// always holds its record, so a layout of a kind never lacks one.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "plexum/monitoring/proto/v3/common.pb.h"
#include "runtime/object/document_value.h"
#include "runtime/utils/error.h"

namespace ovex::monitoring::v3 {

quarnel::utils::Error ErrEmptyDistribution();          // "empty distribution"
quarnel::utils::Error ErrIncompatibleBucketOptions();  // "incompatible bucket options"
quarnel::utils::Error ErrUnspecifiedBucketOptions();   // "unspecified bucket options"

// An absent record, or one whose every field is zero (a negative zero counts as set) and that
// carries no unknown fields; an explicit record without bounds.
bool IsZero(const Distribution_BucketOptions_Linear* record);
bool IsZero(const Distribution_BucketOptions_Exponential* record);
bool IsZero(const Distribution_BucketOptions_Explicit* record);

// Layouts of one kind with the same parameters: explicit bounds compare as numbers, linear and
// exponential records field by field, where NaN matches NaN and -0 differs from +0. A layout
// without a kind, and a dynamic one, equals nothing; two absent layouts are equal.
bool Equal(const Distribution_BucketOptions* a, const Distribution_BucketOptions* b);

// The number of buckets of the first non-zero record among linear, exponential and explicit; 0
// for every other layout.
int64_t BucketsNum(const Distribution_BucketOptions* options);
// The bucket a value falls into; ErrUnspecifiedBucketOptions when no fixed layout applies. A
// NaN value falls into bucket 0, and so does any value whose position in the layout is not a
// number; indexes are held within 0 to the last bucket.
quarnel::utils::Result<int64_t> BucketForValue(const Distribution_BucketOptions* options,
                                               double value);
// The lower and upper bound of a bucket; (-inf, +inf) when no fixed layout applies.
std::pair<double, double> BoundsForBucket(const Distribution_BucketOptions* options,
                                          int64_t bucket);

// The document form: null for an absent layout or one without a kind, else a map with one entry
// named after the kind, holding the kind's record.
quarnel::utils::Result<quarnel::object::DocumentValue> EncodeFirestore(
    const Distribution_BucketOptions* options);
// Replaces the layout's kind with the one the first of "linearBuckets", "exponentialBuckets",
// "explicitBuckets" and "dynamicBuckets" present in the map names; unchanged on error.
quarnel::utils::MaybeError DecodeFirestore(Distribution_BucketOptions& options,
                                           const quarnel::object::DocumentValue& value);

// Adds samples: count, mean, squared deviation and range, then the buckets of the layout. A
// dynamic layout without centroids takes a batch of fewer than 100 values exactly (one centroid
// per distinct value, the caller's values sorted in place, NaN first); any other batch goes
// through a t-digest. Either way NaN samples are one centroid below every number. The statistics are updated before the buckets, so a bucket error leaves
// them updated and the buckets unchanged.
quarnel::utils::MaybeError AddValues(Distribution& distribution, std::span<double> values);
// Adds a distribution of a compatible layout (ErrIncompatibleBucketOptions, nothing changed,
// otherwise).
quarnel::utils::MaybeError AddDistribution(Distribution& distribution, const Distribution& other);
// The value below which a fraction q of the samples lies, as the layout tells it: the lower bound
// of a fixed layout's bucket, or the t-digest's estimate.
quarnel::utils::Result<double> GetQuantile(const Distribution* distribution, double q);

// Population variance and standard deviation (0 below two samples), and the sum of the squares
// of the samples.
double Variance(const Distribution& distribution);
double StdDev(const Distribution& distribution);
double SumOfSquares(const Distribution& distribution);

}  // namespace ovex::monitoring::v3

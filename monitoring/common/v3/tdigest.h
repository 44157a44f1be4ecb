// A merging t-digest: a summary of weighted values as centroids (a mean and a whole weight) that
// are small near both ends of the value range and larger in the middle, so that quantiles stay
// accurate at the tails while the summary stays small. Values arrive in a buffer that is merged
// into the sorted centroids when it fills up and before any read.
//
// NaN values are kept, so that a summary never loses weight it was given: they come before every
// number, as one centroid that no number joins, and a quantile that falls among them is NaN.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "runtime/utils/error.h"

namespace ovex::monitoring::v3 {

class TDigest {
 public:
  struct Centroid {
    double mean;
    int64_t weight;
  };

  // A digest of the given compression (at least 1): about that many centroids are kept.
  static quarnel::utils::Result<TDigest> New(double compression);

  // Refuses a weight below 1 and a total weight past the int64 range.
  quarnel::utils::MaybeError Add(double value, int64_t weight);
  // Merges the buffered values into the centroids.
  void Compress();
  // Adds every value of `other`; refuses (unchanged) when the total weight would pass int64.
  quarnel::utils::MaybeError Merge(const TDigest& other);

  // The value below which a fraction q of the weight lies (q is taken within 0 to 1); NaN for an
  // empty digest or a NaN q.
  double Quantile(double q);

  double Compression() const { return compression_; }
  int64_t TotalWeight() const { return total_; }
  // The centroids in strictly ascending order of mean, the NaN one (if any) first.
  std::vector<Centroid> Centroids();

  // The order of centroids: NaN before every number, numbers ascending. Means of which neither
  // comes first are one point.
  static bool Before(double a, double b) { return (std::isnan(a) && !std::isnan(b)) || a < b; }
  static bool Same(double a, double b) { return !Before(a, b) && !Before(b, a); }

 private:
  explicit TDigest(double compression);
  void MergeBuffer();

  double compression_;
  size_t buffer_limit_;
  // Of the numbers; the NaN weight is held apart from them.
  std::vector<Centroid> centroids_;
  std::vector<Centroid> buffer_;
  int64_t total_ = 0;  // the NaN weight included
  int64_t nan_weight_ = 0;
  double min_ = 0;
  double max_ = 0;
};

}  // namespace ovex::monitoring::v3

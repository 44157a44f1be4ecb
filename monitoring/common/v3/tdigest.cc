#include "monitoring/common/v3/tdigest.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <numbers>

namespace ovex::monitoring::v3 {

using quarnel::utils::Error;
using quarnel::utils::MaybeError;
using quarnel::utils::Result;

namespace {

// The buffer holds at least this many values, and at most this many unless the centroids are
// more: merging costs the size of both, so a buffer as large as the centroids keeps the work per
// value constant even for a compression so large that every value stays a centroid of its own.
constexpr size_t kMinBuffer = 64;
constexpr size_t kMaxBuffer = size_t{1} << 20;

// A function object, not a function, so that sorting inlines the comparison. No NaN is sorted.
constexpr auto ByMean = [](const TDigest::Centroid& a, const TDigest::Centroid& b) {
  return a.mean < b.mean;
};

// Between two centroids, or a centroid and an end of the range, by the fraction t of the way.
// std::lerp is exact at both ends, monotone in t and, for finite ends, finite wherever a + t (b -
// a) would pass the double range (ends far apart on either side of 0).
double Between(double a, double b, double t) {
  if (a == b) return a;
  if (!std::isfinite(a) || !std::isfinite(b)) return t < 0.5 ? a : b;
  return std::lerp(a, b, t);
}

}  // namespace

TDigest::TDigest(double compression) : compression_(compression) {
  const double wanted = std::ceil(5 * compression);
  buffer_limit_ = wanted >= static_cast<double>(kMaxBuffer)
                      ? kMaxBuffer
                      : std::max(kMinBuffer, static_cast<size_t>(wanted));
}

Result<TDigest> TDigest::New(double compression) {
  if (!(compression >= 1)) return Error::Plain("Compression should be >= 1");
  return TDigest(compression);
}

MaybeError TDigest::Add(double value, int64_t weight) {
  if (weight < 1) return Error::Plain("t-digest weights must be positive");
  if (weight > std::numeric_limits<int64_t>::max() - total_) {
    return Error::Plain("t-digest weight overflows int64");
  }
  if (std::isnan(value)) {
    nan_weight_ += weight;
    total_ += weight;
    return std::nullopt;
  }
  const bool numbers = total_ > nan_weight_;
  min_ = numbers ? std::min(min_, value) : value;
  max_ = numbers ? std::max(max_, value) : value;
  total_ += weight;
  buffer_.push_back({value, weight});
  if (buffer_.size() >= std::max(buffer_limit_, centroids_.size())) MergeBuffer();
  return std::nullopt;
}

void TDigest::Compress() { MergeBuffer(); }

MaybeError TDigest::Merge(const TDigest& other) {
  if (&other == this) {
    const TDigest copy = other;  // its buffer and centroids are about to change
    return Merge(copy);
  }
  if (other.total_ == 0) return std::nullopt;
  if (other.total_ > std::numeric_limits<int64_t>::max() - total_) {
    return Error::Plain("t-digest weight overflows int64");
  }
  if (other.total_ > other.nan_weight_) {
    const bool numbers = total_ > nan_weight_;
    min_ = numbers ? std::min(min_, other.min_) : other.min_;
    max_ = numbers ? std::max(max_, other.max_) : other.max_;
  }
  total_ += other.total_;
  nan_weight_ += other.nan_weight_;
  buffer_.insert(buffer_.end(), other.centroids_.begin(), other.centroids_.end());
  buffer_.insert(buffer_.end(), other.buffer_.begin(), other.buffer_.end());
  MergeBuffer();
  return std::nullopt;
}

// Sorts the buffer into the centroids, then sweeps them from the lowest mean up, letting each
// centroid take in its neighbours while its weight stays within one step of the scale
// k(q) = compression / (2 pi) * asin(2q - 1), which is steep near q = 0 and q = 1.
void TDigest::MergeBuffer() {
  if (buffer_.empty()) return;
  std::sort(buffer_.begin(), buffer_.end(), ByMean);  // equal means join whatever their order
  std::vector<Centroid> all;
  all.reserve(centroids_.size() + buffer_.size());
  std::merge(centroids_.begin(), centroids_.end(), buffer_.begin(), buffer_.end(),
             std::back_inserter(all), ByMean);
  buffer_.clear();
  centroids_.clear();

  const double total = static_cast<double>(total_ - nan_weight_);
  const double scale = compression_ / (2 * std::numbers::pi);
  const auto k_of = [&](double q) { return scale * std::asin(std::clamp(2 * q - 1, -1.0, 1.0)); };
  // The fraction of the weight up to which a centroid starting at scale position k may grow.
  const auto q_limit = [&](double k) {
    const double angle = (k + 1) / scale;
    return angle >= std::numbers::pi / 2 ? 1.0 : (std::sin(angle) + 1) / 2;
  };

  Centroid current = all.front();
  double weight_before = 0;
  double limit = total * q_limit(k_of(0));
  for (size_t i = 1; i < all.size(); ++i) {
    const Centroid& next = all[i];
    const double grown = weight_before + static_cast<double>(current.weight + next.weight);
    // Equal means are one point whatever the weight; an infinite mean takes in no other value.
    const bool same = next.mean == current.mean;
    if (same || (grown <= limit && std::isfinite(current.mean) && std::isfinite(next.mean))) {
      current.weight += next.weight;
      if (!same) {
        // The weighted mean, as a step from the current mean toward the next one: within the two,
        // and finite for finite means however far apart.
        current.mean =
            std::lerp(current.mean, next.mean,
                      static_cast<double>(next.weight) / static_cast<double>(current.weight));
      }
      continue;
    }
    weight_before += static_cast<double>(current.weight);
    centroids_.push_back(current);
    limit = total * q_limit(k_of(weight_before / total));
    current = next;
  }
  centroids_.push_back(current);
}

std::vector<TDigest::Centroid> TDigest::Centroids() {
  MergeBuffer();
  std::vector<Centroid> out;
  out.reserve(centroids_.size() + 1);
  if (nan_weight_ > 0) out.push_back({std::numeric_limits<double>::quiet_NaN(), nan_weight_});
  out.insert(out.end(), centroids_.begin(), centroids_.end());
  return out;
}

// Each centroid's weight is taken to lie evenly around its mean: the quantile is interpolated
// between the means of neighbouring centroids, and between the outer means and the smallest and
// largest value added.
double TDigest::Quantile(double q) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  MergeBuffer();
  if (total_ == 0 || std::isnan(q)) return kNaN;
  q = std::clamp(q, 0.0, 1.0);
  // The NaN weight lies below the numbers.
  double index = q * static_cast<double>(total_);
  if (index < static_cast<double>(nan_weight_) || centroids_.empty()) return kNaN;
  index -= static_cast<double>(nan_weight_);
  if (centroids_.size() == 1) return centroids_.front().mean;

  const Centroid& first = centroids_.front();
  double position = static_cast<double>(first.weight) / 2;  // of the first mean
  if (index < position) {
    return first.weight == 1 ? first.mean : Between(min_, first.mean, index / position);
  }
  for (size_t i = 0; i + 1 < centroids_.size(); ++i) {
    const Centroid& a = centroids_[i];
    const Centroid& b = centroids_[i + 1];
    const double step = static_cast<double>(a.weight + b.weight) / 2;
    if (index < position + step) {
      // A centroid of weight 1 is a value seen exactly; it covers half a unit either side.
      if (a.weight == 1 && index - position < 0.5) return a.mean;
      if (b.weight == 1 && position + step - index <= 0.5) return b.mean;
      return Between(a.mean, b.mean, (index - position) / step);
    }
    position += step;
  }
  const Centroid& last = centroids_.back();
  if (last.weight == 1) return last.mean;
  const double rest = static_cast<double>(total_ - nan_weight_) - position;
  return Between(last.mean, max_, rest > 0 ? (index - position) / rest : 1);
}

}  // namespace ovex::monitoring::v3

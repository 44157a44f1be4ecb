#include "monitoring/common/v3/distribution.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "monitoring/common/v3/tdigest.h"
#include "runtime/object/document_record.h"

namespace ovex::monitoring::v3 {

namespace pb = google::protobuf;
using quarnel::object::DocumentValue;
using quarnel::utils::Error;
using quarnel::utils::MaybeError;
using quarnel::utils::Result;
using Options = Distribution_BucketOptions;

Error ErrEmptyDistribution() { return Error::Plain("empty distribution"); }
Error ErrIncompatibleBucketOptions() { return Error::Plain("incompatible bucket options"); }
Error ErrUnspecifiedBucketOptions() { return Error::Plain("unspecified bucket options"); }

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A dynamic layout without centroids takes smaller batches exactly, without a digest.
constexpr size_t kDigestBatch = 100;
constexpr double kFirstBatchCompression = 100;

// Field values alike as protobuf equality has them: any NaN matches any NaN, and a zero matches
// only a zero of the same sign (a negative zero is a value set, a positive one is not).
bool SameDouble(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

// Records of scalar fields alike field by field, their unknown fields included.
bool SameRecord(const pb::Message& a, const pb::Message& b) {
  const pb::Descriptor* d = a.GetDescriptor();
  const pb::Reflection* ra = a.GetReflection();
  const pb::Reflection* rb = b.GetReflection();
  using F = pb::FieldDescriptor;
  for (int i = 0; i < d->field_count(); ++i) {
    const F* fd = d->field(i);
    bool same = false;
    switch (fd->cpp_type()) {
      case F::CPPTYPE_INT32:
        same = ra->GetInt32(a, fd) == rb->GetInt32(b, fd);
        break;
      case F::CPPTYPE_DOUBLE:
        same = SameDouble(ra->GetDouble(a, fd), rb->GetDouble(b, fd));
        break;
      default:  // the layouts hold nothing else
        same = false;
        break;
    }
    if (!same) return false;
  }
  std::string ua, ub;
  ra->GetUnknownFields(a).SerializeToString(&ua);
  rb->GetUnknownFields(b).SerializeToString(&ub);
  return ua == ub;
}

// The fixed layout that applies, resolved once for many lookups.
struct Layout {
  enum Kind { kNone, kLinear, kExponential, kExplicit } kind = kNone;
  int64_t n = 0;  // finite buckets
  double width = 0, offset = 0, growth = 0, log_growth = 0, scale = 0;
  const pb::RepeatedField<double>* bounds = nullptr;

  static Layout Of(const Options* o) {
    Layout l;
    if (o == nullptr) return l;
    if (o->has_linear_buckets() && !IsZero(&o->linear_buckets())) {
      const auto& r = o->linear_buckets();
      l.kind = kLinear;
      l.n = r.num_finite_buckets();
      l.width = r.width();
      l.offset = r.offset();
    } else if (o->has_exponential_buckets() && !IsZero(&o->exponential_buckets())) {
      const auto& r = o->exponential_buckets();
      l.kind = kExponential;
      l.n = r.num_finite_buckets();
      l.growth = r.growth_factor();
      l.log_growth = std::log(l.growth);
      l.scale = r.scale();
    } else if (o->has_explicit_buckets() && !IsZero(&o->explicit_buckets())) {
      l.kind = kExplicit;
      l.bounds = &o->explicit_buckets().bounds();
      l.n = l.bounds->size() - 1;
    }
    return l;
  }

  int64_t Count() const { return kind == kNone ? 0 : n + 2; }

  // trunc(position) + 1, held within 0 to the last bucket; a position that is not a number (from
  // a NaN value, or 0 / 0 with a zero width or a growth factor of 1) gives bucket 0.
  int64_t Clamped(double position) const {
    const int64_t last = std::max<int64_t>(n + 1, 0);
    if (std::isnan(position)) return 0;
    const double index = std::trunc(position) + 1;
    if (index >= static_cast<double>(last)) return last;
    return index <= 0 ? 0 : static_cast<int64_t>(index);
  }

  int64_t Bucket(double value) const {
    switch (kind) {
      case kLinear:
        if (value - offset < 0) return 0;
        return Clamped((value - offset) / width);
      case kExponential:
        if (value / scale < 1) return 0;
        return Clamped(std::log(value / scale) / log_growth);
      case kExplicit: {
        int64_t i = 0;
        for (double bound : *bounds) {
          if (!(value >= bound)) break;
          ++i;
        }
        return i;
      }
      case kNone:
        break;
    }
    return -1;
  }

  std::pair<double, double> Bounds(int64_t bucket) const {
    const auto b = static_cast<double>(bucket);
    switch (kind) {
      case kLinear:
        if (bucket == 0) return {-kInf, offset};
        return {(b - 1) * width + offset, offset + width * b};
      case kExponential:
        if (bucket == 0) return {0, scale};
        return {std::pow(growth, b - 1) * scale, scale * std::pow(growth, b)};
      case kExplicit: {
        const int64_t k = bounds->size();
        if (bucket <= 0) return {-kInf, bounds->Get(0)};
        if (bucket >= k) return {bounds->Get(static_cast<int>(k - 1)), kInf};
        return {bounds->Get(static_cast<int>(bucket - 1)), bounds->Get(static_cast<int>(bucket))};
      }
      case kNone:
        break;
    }
    return {-kInf, kInf};
  }
};

const Options* OptionsOf(const Distribution& d) {
  return d.has_bucket_options() ? &d.bucket_options() : nullptr;
}

// The smaller and larger of two range ends: an infinity beats NaN, NaN beats any number, and of
// two zeros the negative one is the smaller.
double MinOf(double a, double b) {
  if (a == -kInf || b == -kInf) return -kInf;
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  if (a == 0 && b == 0) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}

double MaxOf(double a, double b) {
  if (a == kInf || b == kInf) return kInf;
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  if (a == 0 && b == 0) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}

// A new dynamic record of the given compression, with room for `expected` centroids, and no
// bucket counts.
void SetDynamicBucketOptions(Distribution& d, double compression, size_t expected) {
  auto* dynamic = d.mutable_bucket_options()->mutable_dynamic_buckets();
  dynamic->Clear();
  dynamic->set_compression(compression);
  const int room = static_cast<int>(std::min<size_t>(expected, std::numeric_limits<int>::max()));
  dynamic->mutable_means()->Reserve(room);
  d.clear_bucket_counts();
  d.mutable_bucket_counts()->Reserve(room);
}

// NaN means are one point, as in the digest, so that the first batch keeps them as it would.
void FastAddDynMean(Distribution& d, int64_t count, double mean) {
  auto* means = d.mutable_bucket_options()->mutable_dynamic_buckets()->mutable_means();
  if (!means->empty() && TDigest::Same(means->Get(means->size() - 1), mean)) {
    auto* counts = d.mutable_bucket_counts();
    counts->Set(counts->size() - 1, counts->Get(counts->size() - 1) + count);
    return;
  }
  means->Add(mean);
  d.add_bucket_counts(count);
}

void ResetDynamicFromTDigest(Distribution& d, TDigest& digest) {
  const auto centroids = digest.Centroids();
  SetDynamicBucketOptions(d, digest.Compression(), centroids.size());
  for (const auto& c : centroids) FastAddDynMean(d, c.weight, c.mean);
}

Result<TDigest> AsTDigest(const Distribution& d) {
  const Options* o = OptionsOf(d);
  if (o == nullptr || !o->has_dynamic_buckets()) {
    return Error::Plain("cannot map non-dynamic distribution type as tdigest");
  }
  const auto& dynamic = o->dynamic_buckets();
  auto digest = TDigest::New(dynamic.compression());
  if (!digest) return digest.error();
  const int n = std::min(d.bucket_counts_size(), dynamic.means_size());
  for (int i = 0; i < n; ++i) {
    if (auto err = digest->Add(dynamic.means(i), d.bucket_counts(i))) return *err;
  }
  return digest;
}

// In the digest's order (ascending, NaN first); equal values keep their order.
void SortNaNFirst(std::span<double> values) {
  std::stable_sort(values.begin(), values.end(), TDigest::Before);
}

MaybeError AddToDynamic(Distribution& d, std::span<double> values) {
  if (d.bucket_options().dynamic_buckets().means_size() > 0 || values.size() >= kDigestBatch) {
    auto digest = AsTDigest(d);
    if (!digest) return Error::Plain("failed to create a new TDigest Object");
    for (double v : values) (void)digest->Add(v, 1);
    digest->Compress();
    ResetDynamicFromTDigest(d, *digest);
    return std::nullopt;
  }
  SetDynamicBucketOptions(d, kFirstBatchCompression, values.size());
  SortNaNFirst(values);
  for (double v : values) FastAddDynMean(d, 1, v);
  return std::nullopt;
}

MaybeError AddToFixed(Distribution& d, std::span<const double> values) {
  const Layout layout = Layout::Of(OptionsOf(d));
  if (layout.kind == Layout::kNone) return ErrUnspecifiedBucketOptions();
  auto& counts = *d.mutable_bucket_counts();
  int64_t* data = counts.mutable_data();
  for (size_t at = 0; at < values.size(); ++at) {
    const int64_t i = layout.Bucket(values[at]);
    std::optional<Error> err;
    if (i >= counts.size()) {
      err = Error::Plain("bucket " + std::to_string(i) + " is beyond the " +
                         std::to_string(counts.size()) + " bucket counts");
    } else if (data[i] == std::numeric_limits<int64_t>::max()) {
      err = Error::Plain("bucket count overflows int64");
    }
    if (err) {
      // The values counted before are taken back: the buckets stay as they were.
      for (size_t back = 0; back < at; ++back) --data[layout.Bucket(values[back])];
      return err;
    }
    ++data[i];
  }
  return std::nullopt;
}

}  // namespace

bool IsZero(const Distribution_BucketOptions_Linear* record) {
  return record == nullptr ||
         SameRecord(*record, Distribution_BucketOptions_Linear::default_instance());
}

bool IsZero(const Distribution_BucketOptions_Exponential* record) {
  return record == nullptr ||
         SameRecord(*record, Distribution_BucketOptions_Exponential::default_instance());
}

bool IsZero(const Distribution_BucketOptions_Explicit* record) {
  return record == nullptr || record->bounds_size() == 0;
}

bool Equal(const Options* a, const Options* b) {
  if (a == nullptr || b == nullptr) return a == b;
  switch (a->options_case()) {
    case Options::kExplicitBuckets: {
      if (!b->has_explicit_buckets()) return false;
      const auto& x = a->explicit_buckets().bounds();
      const auto& y = b->explicit_buckets().bounds();
      return std::equal(x.begin(), x.end(), y.begin(), y.end());
    }
    case Options::kExponentialBuckets:
      return b->has_exponential_buckets() &&
             SameRecord(a->exponential_buckets(), b->exponential_buckets());
    case Options::kLinearBuckets:
      return b->has_linear_buckets() && SameRecord(a->linear_buckets(), b->linear_buckets());
    case Options::kDynamicBuckets:
    case Options::OPTIONS_NOT_SET:
      break;
  }
  return false;
}

int64_t BucketsNum(const Options* options) { return Layout::Of(options).Count(); }

Result<int64_t> BucketForValue(const Options* options, double value) {
  const Layout layout = Layout::Of(options);
  if (layout.kind == Layout::kNone) return ErrUnspecifiedBucketOptions();
  return layout.Bucket(value);
}

std::pair<double, double> BoundsForBucket(const Options* options, int64_t bucket) {
  return Layout::Of(options).Bounds(bucket);
}

namespace {

// The kinds of a layout in the order a document is searched for them.
struct KindKey {
  const char* key;
  int field_number;
};
constexpr KindKey kKindKeys[] = {{"linearBuckets", Options::kLinearBucketsFieldNumber},
                                 {"exponentialBuckets", Options::kExponentialBucketsFieldNumber},
                                 {"explicitBuckets", Options::kExplicitBucketsFieldNumber},
                                 {"dynamicBuckets", Options::kDynamicBucketsFieldNumber}};

// A kind's record is read by its keys exactly as written, where the document reader would also
// take a key in another case: a map of only the entries under a field's own name. The records
// hold no nested records, so one level is enough.
DocumentValue WithExactKeys(const DocumentValue& value, const pb::Descriptor& record) {
  const DocumentValue::Map* map = value.map_value();
  if (map == nullptr) return value;
  DocumentValue::Map exact;
  for (int i = 0; i < record.field_count(); ++i) {
    if (auto it = map->find(record.field(i)->json_name()); it != map->end()) exact.insert(*it);
  }
  return DocumentValue{std::move(exact)};
}

}  // namespace

Result<DocumentValue> EncodeFirestore(const Options* options) {
  if (options == nullptr || options->options_case() == Options::OPTIONS_NOT_SET) {
    return DocumentValue{};
  }
  for (const KindKey& kind : kKindKeys) {
    if (options->options_case() != kind.field_number) continue;
    const pb::FieldDescriptor* fd = Options::descriptor()->FindFieldByNumber(kind.field_number);
    auto record = quarnel::object::EncodeDocumentRecord(
        options->GetReflection()->GetMessage(*options, fd), {});
    if (!record) return record.error().Wrap(std::string("error encoding ") + kind.key + ": ");
    return DocumentValue{DocumentValue::Map{{kind.key, std::move(*record)}}};
  }
  return Error::Plain("unknown BucketOptions type");
}

MaybeError DecodeFirestore(Options& options, const DocumentValue& value) {
  const DocumentValue::Map* map = value.map_value();
  if (map == nullptr) return Error::Plain("unexpected firestore value");
  for (const KindKey& kind : kKindKeys) {
    auto it = map->find(kind.key);
    if (it == map->end()) continue;
    const pb::FieldDescriptor* fd = Options::descriptor()->FindFieldByNumber(kind.field_number);
    std::unique_ptr<pb::Message> record(
        pb::MessageFactory::generated_factory()->GetPrototype(fd->message_type())->New());
    if (auto err = quarnel::object::DecodeDocumentRecord(
            WithExactKeys(it->second, *fd->message_type()), *record, {})) {
      return err->Wrap(std::string("error decoding ") + kind.key + ": ");
    }
    pb::Message* target = options.GetReflection()->MutableMessage(&options, fd);
    target->GetReflection()->Swap(target, record.get());
    return std::nullopt;
  }
  return Error::Plain("unexpected firestore value");
}

MaybeError AddValues(Distribution& d, std::span<double> values) {
  if (values.empty()) return std::nullopt;
  int64_t end = 0;
  if (__builtin_add_overflow(d.count(), values.size(), &end)) {
    return Error::Plain("distribution count overflows int64");
  }
  // Welford's update, one value at a time.
  int64_t count = d.count();
  double mean = d.mean();
  double ssd = d.sum_of_squared_deviation();
  if (!d.has_range()) {
    d.mutable_range()->set_min(values.front());
    d.mutable_range()->set_max(values.front());
  }
  double lo = d.range().min(), hi = d.range().max();
  for (double v : values) {
    if (v < lo) lo = v;
    if (v > hi) hi = v;
    ++count;
    const double delta = v - mean;
    double next = delta / static_cast<double>(count) + mean;
    if (std::isinf(delta) && std::isfinite(v) && std::isfinite(mean)) {
      // The value and the mean lie so far apart on either side of 0 that the step between them
      // passes the double range; the new mean, weighted between the two, does not. The squared
      // deviation the value adds is past the range, unless it is the first value.
      next = std::lerp(mean, v, 1 / static_cast<double>(count));
      ssd = (count > 1 ? kInf : 0) + ssd;
    } else {
      ssd = delta * (v - next) + ssd;
    }
    mean = next;
  }
  d.set_count(count);
  d.set_mean(mean);
  d.set_sum_of_squared_deviation(ssd);
  d.mutable_range()->set_min(lo);
  d.mutable_range()->set_max(hi);

  if (!d.has_bucket_options()) return std::nullopt;
  switch (d.bucket_options().options_case()) {
    case Options::OPTIONS_NOT_SET:
      return std::nullopt;
    case Options::kDynamicBuckets:
      return AddToDynamic(d, values);
    default:
      return AddToFixed(d, values);
  }
}

MaybeError AddDistribution(Distribution& d, const Distribution& other) {
  if (&other == &d) {
    const Distribution copy = other;
    return AddDistribution(d, copy);
  }
  const Options* mine = OptionsOf(d);
  const Options* theirs = OptionsOf(other);
  const bool dynamic = mine != nullptr && mine->has_dynamic_buckets();
  if (dynamic ? !(theirs != nullptr && theirs->has_dynamic_buckets()) : !Equal(mine, theirs)) {
    return ErrIncompatibleBucketOptions();
  }
  int64_t n = 0;
  if (__builtin_add_overflow(d.count(), other.count(), &n)) {
    return Error::Plain("distribution count overflows int64");
  }
  // The fixed layouts' sums are made before anything changes, so that an overflow changes nothing.
  std::optional<pb::RepeatedField<int64_t>> sums;
  if (mine != nullptr && mine->options_case() != Options::OPTIONS_NOT_SET && !dynamic) {
    sums.emplace(d.bucket_counts());
    while (sums->size() < other.bucket_counts_size()) sums->Add(0);
    for (int i = 0; i < other.bucket_counts_size(); ++i) {
      int64_t sum = 0;
      if (__builtin_add_overflow(sums->Get(i), other.bucket_counts(i), &sum)) {
        return Error::Plain("bucket count overflows int64");
      }
      sums->Set(i, sum);
    }
  }

  if (d.has_range() && other.has_range()) {
    auto* range = d.mutable_range();
    range->set_min(MinOf(range->min(), other.range().min()));
    range->set_max(MaxOf(range->max(), other.range().max()));
  } else if (other.has_range()) {
    *d.mutable_range() = other.range();
  }

  if (n > 0) {
    const double a = static_cast<double>(d.count()), b = static_cast<double>(other.count());
    const double m1 = d.mean(), m2 = other.mean(), total = static_cast<double>(n);
    double mean = (a / total) * m1 + (b / total) * m2;
    // The two shares may round to more than the whole, which carries means near the end of the
    // double range past it; weighted as a step from one mean toward the other, they stay within.
    if (std::isinf(mean) && std::isfinite(m1) && std::isfinite(m2)) {
      mean = std::lerp(m1, m2, b / total);
    }
    d.set_sum_of_squared_deviation(((a * m1) * m1 + d.sum_of_squared_deviation()) +
                                   ((b * m2) * m2 + other.sum_of_squared_deviation()) -
                                   (total * mean) * mean);
    d.set_mean(mean);
  } else {
    d.set_mean(0);
    d.set_sum_of_squared_deviation(0);
  }
  d.set_count(n);

  if (sums) {
    d.mutable_bucket_counts()->Swap(&*sums);
  } else if (dynamic) {
    auto mine_digest = AsTDigest(d);
    if (!mine_digest) return mine_digest.error();
    auto their_digest = AsTDigest(other);
    if (!their_digest) return their_digest.error();
    if (auto err = mine_digest->Merge(*their_digest)) return err;
    ResetDynamicFromTDigest(d, *mine_digest);
  }
  return std::nullopt;
}

Result<double> GetQuantile(const Distribution* d, double q) {
  if (d == nullptr || d->count() == 0) return ErrEmptyDistribution();
  if (d->bucket_counts_size() == 0) return ErrUnspecifiedBucketOptions();
  const Options* options = OptionsOf(*d);
  if (options == nullptr) return 0.0;
  switch (options->options_case()) {
    case Options::OPTIONS_NOT_SET:
      return 0.0;
    case Options::kDynamicBuckets: {
      auto digest = AsTDigest(*d);
      if (!digest) return digest.error();
      return digest->Quantile(q);
    }
    default:
      break;
  }
  // A rank that is not a number never falls below 0: the walk ends.
  const double position = std::trunc(q * static_cast<double>(d->count()));
  if (std::isnan(position)) return 0.0;
  // Counted in whole numbers, as the counts are: a double cannot tell counts past 2^53 apart.
  // Wide enough for any rank within the clamp minus every count, whatever their signs.
  constexpr double kFar = 0x1p100;
  auto rank = static_cast<__int128>(std::clamp(position, -kFar, kFar));
  const Layout layout = Layout::Of(options);
  for (int i = 0; i < d->bucket_counts_size(); ++i) {
    rank -= d->bucket_counts(i);
    if (rank < 0) return layout.Bounds(i).first;
  }
  return 0.0;
}

double Variance(const Distribution& d) {
  return d.count() > 1 ? d.sum_of_squared_deviation() / static_cast<double>(d.count()) : 0;
}

double StdDev(const Distribution& d) { return std::sqrt(Variance(d)); }

double SumOfSquares(const Distribution& d) {
  const double count = static_cast<double>(d.count());
  return (count * d.mean()) * d.mean() + d.sum_of_squared_deviation();
}

}  // namespace ovex::monitoring::v3

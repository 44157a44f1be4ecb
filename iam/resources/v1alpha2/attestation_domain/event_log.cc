/*
 * Turns a device's binary event log into a list of events and recomputes from them the register
 * values the device should report. The parser reads the first record in the SHA-1 layout, lets its
 * content decide how the rest is read, and then looks for the start-up locality of register 0. The
 * verifier takes the parsed log and replays each reported register in its own bank, stopping at
 * the first mismatch. It relies on what the parser has enforced, such as algorithms that are
 * listed once and have a digest size above zero.
 */
#include "iam/resources/v1alpha2/attestation_domain/event_log.h"

#include <openssl/evp.h>

#include <algorithm>

#include "runtime/utils/text.h"

namespace ovex::iam::v1alpha2 {

using quarnel::utils::Error;
using quarnel::utils::MaybeError;
using quarnel::utils::Result;

namespace {

// The length is given explicitly because the terminating zero byte is part of the signature: 15
// characters and the zero make 16. A view built from the literal alone would stop before it.
constexpr std::string_view kAgileHeaderSignature{"Spec ID Event03\0", 16};
constexpr std::string_view kStartupLocalitySignature{"StartupLocality\0", 16};
constexpr size_t kSha1Size = 20;

// For an algorithm without a name here, the high byte is placed first, so the hex digits read in
// the usual order: 0x000C gives 00 and then 0C.
std::string AlgName(uint16_t alg) {
  if (alg == kTpmAlgSha1) return "SHA1";
  if (alg == kTpmAlgSha256) return "SHA256";
  const char bytes[2] = {static_cast<char>(alg >> 8), static_cast<char>(alg & 0xFF)};
  return "0x" + quarnel::utils::HexEncode({bytes, 2});
}

// Little-endian fields read from the front of the bytes; every read checks what is left.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}

  bool done() const { return rest_.empty(); }
  size_t left() const { return rest_.size(); }

  // On failure neither `out` nor the position changes. The view points into the bytes being
  // parsed, so whatever must outlive them has to be copied, as the record readers do.
  bool Bytes(size_t n, std::string_view& out) {
    if (n > rest_.size()) return false;
    out = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return true;
  }
  // Works from the last byte, the most significant one, to the first. The bytes 0B 00 read as a
  // 16-bit value give 0 and then 0 << 8 | 0x0B, which is 0x000B.
  template <typename T>
  bool Int(T& out) {
    std::string_view raw;
    if (!Bytes(sizeof(T), raw)) return false;
    out = 0;
    for (size_t i = sizeof(T); i-- > 0;) {
      out = static_cast<T>(out << 8 | static_cast<uint8_t>(raw[i]));
    }
    return true;
  }

 private:
  std::string_view rest_;
};

// Records are counted from 0, and in a crypto-agile log the header is record 0.
Error Truncated(size_t record) {
  return Error::Plain("event log truncated in record " + std::to_string(record));
}

// A record of the SHA-1 layout: register, type, one SHA-1 digest, data.
Result<TpmEvent> ReadSha1Record(Reader& r, size_t record) {
  TpmEvent event;
  std::string_view digest, data;
  uint32_t size = 0;
  // The short-circuit keeps the reads in the order of the layout and stops at the first that
  // fails. An oversized data length is refused by Bytes before anything is copied.
  if (!r.Int(event.pcr_index) || !r.Int(event.type) || !r.Bytes(kSha1Size, digest) ||
      !r.Int(size) || !r.Bytes(size, data)) {
    return Truncated(record);
  }
  event.digests.emplace_back(kTpmAlgSha1, std::string(digest));
  event.data = std::string(data);
  return event;
}

// The crypto-agile header: the algorithms and digest sizes of every later record.
Result<std::vector<std::pair<uint16_t, uint16_t>>> ReadAlgorithmHeader(std::string_view data) {
  // The caller must have checked that the data starts with the signature, since substr throws when
  // the data is shorter than that.
  Reader r(data.substr(kAgileHeaderSignature.size()));
  uint32_t platform_class = 0, count = 0;
  uint8_t minor = 0, major = 0, errata = 0, uintn_size = 0, vendor_size = 0;
  const Error truncated = Error::Plain("event log header truncated");
  if (!r.Int(platform_class) || !r.Int(minor) || !r.Int(major) || !r.Int(errata) ||
      !r.Int(uintn_size) || !r.Int(count)) {
    return truncated;
  }
  if (count == 0) return Error::Plain("event log header lists no algorithms");
  // Each entry takes 4 bytes. Dividing what is left avoids the overflow that multiplying `count`
  // could cause: with 11 bytes left, 11 / 4 = 2, so a count of 3 is refused. This check is also
  // why the two reads in the loop need no check of their own.
  if (count > r.left() / 4) return truncated;
  std::vector<std::pair<uint16_t, uint16_t>> algorithms;
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t alg = 0, size = 0;
    r.Int(alg);
    r.Int(size);
    // Zero marks an algorithm whose size is not known here. Its stated size is then accepted as
    // long as it is not zero, because records can still be split correctly with it.
    const uint16_t known = alg == kTpmAlgSha1 ? 20 : alg == kTpmAlgSha256 ? 32 : 0;
    if (size == 0 || (known != 0 && size != known)) {
      return Error::Plain("event log header gives " + AlgName(alg) + " a digest size of " +
                          std::to_string(size));
    }
    // Later lookups take the first entry that matches, so a second entry with another size would
    // be silently ignored.
    for (const auto& [seen, unused] : algorithms) {
      if (seen == alg) {
        return Error::Plain("event log header lists " + AlgName(alg) + " twice");
      }
    }
    algorithms.emplace_back(alg, size);
  }
  std::string_view vendor;
  if (!r.Int(vendor_size) || !r.Bytes(vendor_size, vendor)) return truncated;
  if (!r.done()) return Error::Plain("event log header has bytes after its vendor information");
  return algorithms;
}

// A record of the crypto-agile layout: register, type, a list of (algorithm, digest), data.
Result<TpmEvent> ReadAgileRecord(Reader& r, const std::vector<std::pair<uint16_t, uint16_t>>& algs,
                                 size_t record) {
  TpmEvent event;
  uint32_t count = 0;
  if (!r.Int(event.pcr_index) || !r.Int(event.type) || !r.Int(count)) return Truncated(record);
  // More digests than algorithms would need a repeated or unlisted one. Fewer are accepted here,
  // and the verifier fails only if a register it replays lacks the digest it needs.
  if (count > algs.size()) {
    return Error::Plain("event log record " + std::to_string(record) + " carries " +
                        std::to_string(count) + " digests, its header lists " +
                        std::to_string(algs.size()) + " algorithms");
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t alg = 0;
    if (!r.Int(alg)) return Truncated(record);
    const auto it = std::find_if(algs.begin(), algs.end(),
                                 [&](const auto& entry) { return entry.first == alg; });
    const bool twice = std::any_of(event.digests.begin(), event.digests.end(),
                                   [&](const auto& entry) { return entry.first == alg; });
    // A record does not state the size of its digests. For an unlisted algorithm there would be no
    // way to tell where the digest ends and the next field begins.
    if (it == algs.end() || twice) {
      return Error::Plain("event log record " + std::to_string(record) + " has " +
                          (twice ? "a second " : "an unlisted ") + AlgName(alg) + " digest");
    }
    std::string_view digest;
    if (!r.Bytes(it->second, digest)) return Truncated(record);
    event.digests.emplace_back(alg, std::string(digest));
  }
  uint32_t size = 0;
  std::string_view data;
  if (!r.Int(size) || !r.Bytes(size, data)) return Truncated(record);
  event.data = std::string(data);
  return event;
}

// Everything except SHA-1 is hashed as SHA-256, so callers must rule out other banks first, as
// VerifyTpmEventLog does.
std::string Hash(uint16_t alg, std::string_view data) {
  const EVP_MD* md = alg == kTpmAlgSha1 ? EVP_sha1() : EVP_sha256();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), out, &size, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), size);
}

// Where a register starts. The dynamic-launch registers 17 to 22 start with every bit set, so that
// no value reached without a dynamic launch can pass for one measured by it; the launch resets
// them to zero before it measures, so one that the log extends replays from zero. Every other
// register starts at zero, register 0 with the start-up locality in its last byte.
std::string StartValue(const TpmEventLog& log, uint32_t index, size_t size, bool extended) {
  if (index >= 17 && index <= 22 && !extended) return std::string(size, '\xff');
  std::string value(size, '\0');
  // With locality 3 in the SHA-256 bank the value is 31 zero bytes followed by 03. The parser
  // refuses a digest size of zero, so a parsed log leaves a last byte to set.
  if (index == 0 && log.startup_locality) value.back() = static_cast<char>(*log.startup_locality);
  return value;
}

}  // namespace

Result<TpmEventLog> ParseTpmEventLog(std::string_view bytes) {
  if (bytes.empty()) return Error::Plain("event log is empty");
  Reader r(bytes);
  TpmEventLog log;
  auto first = ReadSha1Record(r, 0);
  if (!first.ok()) return first.error();
  size_t record = 0;
  // Both conditions must hold for the crypto-agile layout. Otherwise the first record is an
  // ordinary event of a legacy log and is kept, whereas the header is not added to the events.
  if (first->type == kTpmEventNoAction && first->data.starts_with(kAgileHeaderSignature)) {
    auto algorithms = ReadAlgorithmHeader(first->data);
    if (!algorithms.ok()) return algorithms.error();
    log.crypto_agile = true;
    log.algorithms = std::move(algorithms).value();
    while (!r.done()) {
      // Counting starts at 1 here because the header was record 0. Each successful read consumes
      // at least its fixed fields, so the loop ends.
      auto event = ReadAgileRecord(r, log.algorithms, ++record);
      if (!event.ok()) return event.error();
      log.events.push_back(std::move(event).value());
    }
  } else {
    log.algorithms = {{kTpmAlgSha1, kSha1Size}};
    log.events.push_back(std::move(first).value());
    while (!r.done()) {
      auto event = ReadSha1Record(r, ++record);
      if (!event.ok()) return event.error();
      log.events.push_back(std::move(event).value());
    }
  }

  // Set by the first event that extends register 0. A StartupLocality record found after that is
  // refused, because the replay would already have begun from another value.
  bool register0_extended = false;
  for (const TpmEvent& event : log.events) {
    if (event.pcr_index != 0) continue;
    if (event.type != kTpmEventNoAction) {
      register0_extended = true;
      continue;
    }
    if (!event.data.starts_with(kStartupLocalitySignature)) continue;
    // The locality is where register 0 starts, so it can neither change nor come late.
    if (event.data.size() != kStartupLocalitySignature.size() + 1 || log.startup_locality ||
        register0_extended) {
      return Error::Plain("event log has a misplaced or malformed StartupLocality record");
    }
    log.startup_locality = static_cast<uint8_t>(event.data.back());
  }
  return log;
}

MaybeError VerifyTpmEventLog(const TpmEventLog& log, const std::vector<TpmPcrValue>& pcrs) {
  size_t confirmed = 0;
  for (const TpmPcrValue& pcr : pcrs) {
    const auto bank = std::find_if(log.algorithms.begin(), log.algorithms.end(),
                                   [&](const auto& entry) { return entry.first == pcr.alg; });
    // The log holds no digest of this bank, so it can neither confirm nor refute the register.
    if (bank == log.algorithms.end()) continue;
    const std::string label = "PCR " + std::to_string(pcr.index) + " (" + AlgName(pcr.alg) + ")";
    // Stays empty until an event extends the register. That tells the two start values of
    // registers 17 to 22 apart: zeros when extended, all bits set when not.
    std::optional<std::string> value;
    for (const TpmEvent& event : log.events) {
      if (event.pcr_index != pcr.index || event.type == kTpmEventNoAction) continue;
      // Checked only once an event would extend the register. A register of an unsupported bank
      // that no event touches can still be compared with its start value.
      if (pcr.alg != kTpmAlgSha1 && pcr.alg != kTpmAlgSha256) {
        return Error::Plain(label + " cannot be replayed: unsupported bank");
      }
      const auto digest = std::find_if(event.digests.begin(), event.digests.end(),
                                       [&](const auto& entry) { return entry.first == pcr.alg; });
      if (digest == event.digests.end()) {
        return Error::Plain(label + " is extended by an event without a digest of its bank");
      }
      if (!value) value = StartValue(log, pcr.index, bank->second, true);
      // The old value comes before the digest, and each result feeds the next round, so the
      // outcome depends on the order of the events as well as on their digests.
      value = Hash(pcr.alg, *value + digest->second);
    }
    // A register no event extends still holds its start value; any other value came from
    // measurements the log does not account for.
    if (!value) value = StartValue(log, pcr.index, bank->second, false);
    if (*value != pcr.digest) {
      return Error::Plain(label + " does not match the event log: replayed " +
                          quarnel::utils::HexEncode(*value) + ", reported " +
                          quarnel::utils::HexEncode(pcr.digest));
    }
    // Registers that no event extends count too, provided they hold their start value.
    ++confirmed;
  }
  // Also reached when no registers were reported at all, so an empty list fails and does not pass
  // unexamined.
  if (confirmed == 0) return Error::Plain("the event log confirms none of the reported registers");
  return std::nullopt;
}

}  // namespace ovex::iam::v1alpha2

// TPM event logs made by a small builder: replays to known register values in both layouts,
// the informational records, the start-up locality, and malformed logs refused with an error.
#include "iam/resources/v1alpha2/attestation_domain/event_log.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <utility>
#include <vector>

#include "runtime/utils/text.h"

namespace ovex::iam::v1alpha2 {
namespace {

// Digests data under the bank's algorithm, with SHA-256 standing in for anything but SHA-1. The
// size OpenSSL reports trims the buffer, so the result is 20 or 32 raw bytes, not hex.
std::string Hash(uint16_t alg, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), out, &size, alg == kTpmAlgSha1 ? EVP_sha1() : EVP_sha256(),
             nullptr);
  return std::string(reinterpret_cast<char*>(out), size);
}

// The register value after extending `start` with each digest in turn.
std::string Extend(uint16_t alg, std::string value, const std::vector<std::string>& digests) {
  // A register never takes a digest directly: its new value is the hash of the old value followed
  // by the digest. The order of the digests therefore matters, and an empty list returns the start
  // value unchanged.
  for (const std::string& digest : digests) value = Hash(alg, value + digest);
  return value;
}

std::string Zeros(uint16_t alg) { return std::string(alg == kTpmAlgSha1 ? 20 : 32, '\0'); }

void U8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }
// Integers go out low byte first, whatever the byte order of the host: 0x0012 becomes 12 00.
void U16(std::string& out, uint16_t v) {
  U8(out, v & 0xFF);
  U8(out, v >> 8);
}
// Built from two U16 halves, low half first, so 0xFFFFFFF0 becomes F0 FF FF FF.
void U32(std::string& out, uint32_t v) {
  U16(out, v & 0xFFFF);
  U16(out, v >> 16);
}

// Writes logs the way firmware does; each measured event's digests are the hashes of its data.
class LogBuilder {
 public:
  using Banks = std::vector<std::pair<uint16_t, uint16_t>>;

  // The header record of an agile log is itself written in the SHA-1 layout, because a reader
  // learns from its data which digests the later records carry. With the two default banks that
  // data is 37 bytes, which makes a 69-byte record.
  static LogBuilder Agile(const Banks& banks = {{kTpmAlgSha1, 20}, {kTpmAlgSha256, 32}}) {
    LogBuilder b;
    b.banks_ = banks;
    // The explicit length 16 keeps the closing zero byte, which is part of the signature; building
    // the string from the literal alone would stop at 15 characters.
    std::string header("Spec ID Event03\0", 16);
    U32(header, 0);  // platform class
    U8(header, 0);   // version minor, major, errata
    U8(header, 2);
    U8(header, 0);
    U8(header, 2);  // uintn size
    U32(header, static_cast<uint32_t>(banks.size()));
    // The pairs are written as given, without a check, so that a test can ask for an empty list, a
    // wrong size or the same algorithm twice.
    for (const auto& [alg, size] : banks) {
      U16(header, alg);
      U16(header, size);
    }
    U8(header, 0);  // no vendor information
    b.Sha1Record(0, kTpmEventNoAction, std::string(20, '\0'), header);
    return b;
  }
  // An empty banks_ is what marks the legacy layout, and Event tests for just that. There is no
  // header record; the log starts with its first event.
  static LogBuilder Legacy() { return LogBuilder(); }

  // Appends one record and returns the builder so that calls can be chained. An agile builder made
  // with an empty bank list would write legacy records here, so the test that uses one adds no
  // events to it.
  LogBuilder& Event(uint32_t pcr, uint32_t type, const std::string& data) {
    if (banks_.empty()) {
      Sha1Record(pcr, type,
                 type == kTpmEventNoAction ? Zeros(kTpmAlgSha1) : Hash(kTpmAlgSha1, data), data);
      return *this;
    }
    U32(bytes, pcr);
    U32(bytes, type);
    U32(bytes, static_cast<uint32_t>(banks_.size()));
    for (const auto& [alg, size] : banks_) {
      U16(bytes, alg);
      // An informational event is not extended into a register, so its digests are zeros of the
      // bank's listed size. For a measured event the length comes from the hash, not from the
      // listed size.
      bytes += type == kTpmEventNoAction ? std::string(size, '\0') : Hash(alg, data);
    }
    U32(bytes, static_cast<uint32_t>(data.size()));
    bytes += data;
    return *this;
  }
  LogBuilder& Locality(uint8_t locality) {
    // The data is a 16-byte signature, closing zero included, followed by one byte for the
    // locality: 17 bytes in all. As an informational event it changes where register 0 starts
    // without being extended into it.
    std::string data("StartupLocality\0", 16);
    U8(data, locality);
    return Event(0, kTpmEventNoAction, data);
  }

  // Public so that tests can take the finished log, or append hand-made records to it with the U16
  // and U32 helpers.
  std::string bytes;

 private:
  // Legacy layout: register, type, a bare 20-byte digest without an algorithm id, data size, data.
  // That is 32 bytes ahead of the data.
  void Sha1Record(uint32_t pcr, uint32_t type, const std::string& digest, const std::string& data) {
    U32(bytes, pcr);
    U32(bytes, type);
    bytes += digest;
    U32(bytes, static_cast<uint32_t>(data.size()));
    bytes += data;
  }

  Banks banks_;
};

// The type given to all measured events here. Their data is arbitrary text, since the replay is
// judged by the digests alone.
constexpr uint32_t kEvSeparator = 4;

// The expected registers are computed with Hash and Extend, apart from the parser, and each table
// row then checks one set of reported values against one of the logs.
TEST(TpmEventLogTest, ReplaysToTheReportedRegisters) {
  const std::string a = "firmware", b = "boot loader", c = "secure boot";
  // Events of registers 0 and 7 are interleaved to show that each register is replayed on its own.
  // The unmeasured event names register 7, yet pcr7 below expects the digest of c alone.
  const std::string agile = LogBuilder::Agile()
                                .Locality(3)
                                .Event(0, kEvSeparator, a)
                                .Event(7, kTpmEventNoAction, "not measured")
                                .Event(7, kEvSeparator, c)
                                .Event(0, kEvSeparator, b)
                                .bytes;
  const std::string legacy =
      LogBuilder::Legacy().Event(4, kEvSeparator, a).Event(4, kEvSeparator, b).bytes;
  std::string locality3 = Zeros(kTpmAlgSha256);
  // The start-up locality is the last byte of register 0's start value, so locality 3 gives zeros
  // ending in 03, in both banks.
  locality3.back() = 3;
  std::string locality3_sha1 = Zeros(kTpmAlgSha1);
  locality3_sha1.back() = 3;

  const TpmPcrValue pcr0{
      0, Extend(kTpmAlgSha256, locality3, {Hash(kTpmAlgSha256, a), Hash(kTpmAlgSha256, b)}),
      kTpmAlgSha256};
  const TpmPcrValue pcr0_sha1{
      0, Extend(kTpmAlgSha1, locality3_sha1, {Hash(kTpmAlgSha1, a), Hash(kTpmAlgSha1, b)}),
      kTpmAlgSha1};
  const TpmPcrValue pcr7{7, Extend(kTpmAlgSha256, Zeros(kTpmAlgSha256), {Hash(kTpmAlgSha256, c)}),
                         kTpmAlgSha256};
  const TpmPcrValue pcr4_sha1{
      4, Extend(kTpmAlgSha1, Zeros(kTpmAlgSha1), {Hash(kTpmAlgSha1, a), Hash(kTpmAlgSha1, b)}),
      kTpmAlgSha1};
  // Registers no event extends hold their start values: zero, except the dynamic-launch
  // registers 17 to 22, which a TPM starts with all bits set.
  const TpmPcrValue pcr9_start{9, Zeros(kTpmAlgSha256), kTpmAlgSha256};
  const TpmPcrValue pcr17_start{17, std::string(32, '\xff'), kTpmAlgSha256};
  // Register 23 lies just past the range that starts with all bits set, so it pins the upper edge
  // of that range.
  const TpmPcrValue pcr23_start{23, Zeros(kTpmAlgSha256), kTpmAlgSha256};
  const TpmPcrValue pcr9_unlogged{9, std::string(32, 'x'), kTpmAlgSha256};
  const TpmPcrValue pcr17_zero{17, Zeros(kTpmAlgSha256), kTpmAlgSha256};
  TpmPcrValue pcr7_wrong = pcr7;
  // One flipped bit keeps the length right, so the row can fail on the value alone.
  pcr7_wrong.digest[5] ^= 1;
  // This is the right start value for an unextended register, but the legacy log has no SHA-256
  // bank to confirm it with. It must not count as verified.
  const TpmPcrValue pcr4_sha256{4, std::string(32, '\0'), kTpmAlgSha256};
  // Register 0 starts at the locality even when nothing extends it.
  const std::string locality4 = LogBuilder::Agile().Locality(4).Event(1, kEvSeparator, a).bytes;
  // The log extends register 1 and leaves register 0 alone, so the locality shows up unhashed.
  std::string locality4_start = Zeros(kTpmAlgSha256);
  locality4_start.back() = 4;
  // A dynamic launch resets its registers to zero before it measures into them.
  const std::string launched = LogBuilder::Agile().Event(17, kEvSeparator, c).bytes;
  const TpmPcrValue pcr17_launched{
      17, Extend(kTpmAlgSha256, Zeros(kTpmAlgSha256), {Hash(kTpmAlgSha256, c)}), kTpmAlgSha256};

  // The log is held by pointer, so the strings above must outlive the rows. A non-empty error is
  // compared as a prefix, which lets a row leave out the long digests at the end of a message.
  struct Row {
    std::string name;
    const std::string* log;
    std::vector<TpmPcrValue> pcrs;
    std::string error;  // empty: verifies
  };
  // Not const, because the loops below append to it. Digests appear in messages as hex, so 32 zero
  // bytes read as 64 zeros, and a start at locality 4 as 62 zeros and 04.
  std::vector<Row> rows = {
      {"agile, both banks, locality, registers at their start values",
       &agile,
       {pcr0, pcr0_sha1, pcr7, pcr9_start, pcr17_start, pcr23_start},
       ""},
      {"legacy", &legacy, {pcr4_sha1}, ""},
      {"mismatch",
       &agile,
       {pcr0, pcr7_wrong},
       "PCR 7 (SHA256) does not match the event log: replayed "},
      {"register 9 left out of the log",
       &agile,
       {pcr0, pcr7, pcr9_unlogged},
       "PCR 9 (SHA256) does not match the event log: replayed " + std::string(64, '0') +
           ", reported " + quarnel::utils::HexEncode(pcr9_unlogged.digest)},
      {"register 17 left out, reported as zero",
       &agile,
       {pcr17_zero},
       "PCR 17 (SHA256) does not match the event log: replayed " + std::string(64, 'f')},
      {"register 0 not extended starts at the locality", &locality4, {{0, locality4_start}}, ""},
      {"register 0 not extended, reported as zero",
       &locality4,
       {{0, Zeros(kTpmAlgSha256)}},
       "PCR 0 (SHA256) does not match the event log: replayed " + std::string(62, '0') + "04"},
      {"dynamic launch in the log", &launched, {pcr17_launched}, ""},
      {"nothing reported", &agile, {}, "the event log confirms none of the reported registers"},
      {"legacy log has no SHA-256 bank",
       &legacy,
       {pcr4_sha256},
       "the event log confirms none of the reported registers"},
      {"legacy log: SHA-256 registers beside a complete SHA-1 set are not its to judge",
       &legacy,
       {pcr4_sha1, pcr9_unlogged},
       ""},
  };
  // A log extending only register 4, against every register of the bank: each one it leaves out
  // is judged at its start value.
  std::vector<TpmPcrValue> all_sha1;
  // Covers registers 0 to 23. Register 4 has its replayed value, 17 to 22 are all ones and the
  // others zero.
  for (uint32_t i = 0; i < 24; ++i) {
    all_sha1.push_back(
        i == 4 ? pcr4_sha1
               : TpmPcrValue{i, std::string(20, i >= 17 && i <= 22 ? '\xff' : '\0'), kTpmAlgSha1});
  }
  rows.push_back({"legacy, every register at its value", &legacy, all_sha1, ""});
  for (uint32_t i = 0; i < 24; ++i) {
    // Register 4 is the one the log does extend, so it cannot serve as a register left out.
    if (i == 4) continue;
    // A fresh copy for each row leaves exactly one register wrong, so the message must name that
    // one. The replacement keeps the 20-byte length of the bank.
    std::vector<TpmPcrValue> pcrs = all_sha1;
    pcrs[i].digest = std::string(20, 'x');
    rows.push_back({"legacy, register " + std::to_string(i) + " left out", &legacy, pcrs,
                    "PCR " + std::to_string(i) + " (SHA1) does not match the event log"});
  }
  for (const Row& row : rows) {
    auto log = ParseTpmEventLog(*row.log);
    // Fatal, because the next line dereferences the log. The streamed text is evaluated only on
    // failure, so asking for the error of a good result does no harm.
    ASSERT_TRUE(log.ok()) << row.name << ": " << log.error().Text();
    auto error = VerifyTpmEventLog(*log, row.pcrs);
    if (row.error.empty()) {
      EXPECT_FALSE(error.has_value()) << row.name << ": " << error->Text();
    } else if (!error.has_value()) {
      ADD_FAILURE() << row.name << ": verified";
    } else {
      // substr accepts a text shorter than the expected prefix, in which case the comparison
      // simply fails.
      EXPECT_EQ(error->Text().substr(0, row.error.size()), row.error) << row.name;
    }
  }
  auto parsed = ParseTpmEventLog(agile);
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->crypto_agile);
  EXPECT_EQ(parsed->startup_locality, 3);
  // The five events added by the chain above, the two informational ones included; the header
  // record is not counted.
  EXPECT_EQ(parsed->events.size(), 5u);
}

// Each row breaks one rule and expects the message for that rule. Records are numbered from 0, the
// header being record 0 in an agile log.
TEST(TpmEventLogTest, RefusesMalformedLogs) {
  // A 69-byte header record and one 73-byte event, 142 bytes together. The truncation cases cut or
  // extend this log.
  const std::string valid = LogBuilder::Agile().Event(1, kEvSeparator, "x").bytes;
  auto with_banks = [](const LogBuilder::Banks& banks) { return LogBuilder::Agile(banks).bytes; };
  // The header lists SHA-256 alone, and the record added by hand carries a single SHA-1 digest.
  // The rest of the record is well formed, so the algorithm is the one thing to refuse.
  std::string unlisted_digest = LogBuilder::Agile({{kTpmAlgSha256, 32}}).bytes;
  U32(unlisted_digest, 1);
  U32(unlisted_digest, kEvSeparator);
  U32(unlisted_digest, 1);
  U16(unlisted_digest, kTpmAlgSha1);
  unlisted_digest += std::string(20, 'd');
  U32(unlisted_digest, 0);
  std::string too_many_digests = LogBuilder::Agile({{kTpmAlgSha256, 32}}).bytes;
  U32(too_many_digests, 1);
  U32(too_many_digests, kEvSeparator);
  // The log ends right after this count. The expected message is about the count and not about
  // truncation, so the parser has to compare it with the header before it reads any digest.
  U32(too_many_digests, 0xFFFFFFFF);
  std::string huge_data = valid;
  U32(huge_data, 1);
  U32(huge_data, kEvSeparator);
  U32(huge_data, 0);
  // The size field ends at byte 158 and nothing follows it. Added up in 32 bits, 158 + 0xFFFFFFF0
  // would wrap round to 142, inside the log, so this catches a bounds check that overflows.
  U32(huge_data, 0xFFFFFFF0);

  struct Row {
    std::string bytes;
    std::string error;
  };
  // Cutting at 31 leaves the header one byte short of its 32 fixed bytes. The last two rows place
  // a locality record after an earlier one and after an event that has already extended register
  // 0.
  const std::vector<Row> rows = {
      {"", "event log is empty"},
      {valid.substr(0, 31), "event log truncated in record 0"},
      {with_banks({}), "event log header lists no algorithms"},
      {with_banks({{kTpmAlgSha256, 20}}), "event log header gives SHA256 a digest size of 20"},
      {with_banks({{kTpmAlgSha1, 20}, {kTpmAlgSha1, 20}}), "event log header lists SHA1 twice"},
      {with_banks({{0x0012, 0}}), "event log header gives 0x0012 a digest size of 0"},
      {unlisted_digest, "event log record 1 has an unlisted SHA1 digest"},
      {too_many_digests, "event log record 1 carries 4294967295 digests, its header lists 1"},
      {huge_data, "event log truncated in record 2"},
      {LogBuilder::Agile().Locality(0).Locality(3).bytes,
       "event log has a misplaced or malformed StartupLocality record"},
      {LogBuilder::Agile().Event(0, kEvSeparator, "x").Locality(3).bytes,
       "event log has a misplaced or malformed StartupLocality record"},
  };
  for (const Row& row : rows) {
    auto log = ParseTpmEventLog(row.bytes);
    ASSERT_FALSE(log.ok()) << row.error;
    EXPECT_EQ(log.error().Text().substr(0, row.error.size()), row.error);
  }
  // A log cut anywhere inside a record is refused, never read past its end.
  for (size_t cut = 1; cut < valid.size(); ++cut) {
    // An empty log and the full one are outside the loop: the first has its own message above, the
    // second is valid.
    auto log = ParseTpmEventLog(valid.substr(0, cut));
    // The sum is the event record: register, type, digest count, two algorithm ids with their
    // digests, data size and one byte of data, 73 in all. A cut at 142 - 73 = 69 leaves the header
    // record whole, which is a valid log without events.
    const bool at_record_end = cut == valid.size() - (4 + 4 + 4 + 2 + 20 + 2 + 32 + 4 + 1);
    EXPECT_EQ(log.ok(), at_record_end) << "cut at " << cut;
  }
}

}  // namespace
}  // namespace ovex::iam::v1alpha2

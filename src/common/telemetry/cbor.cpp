/*
 * Encodes the telemetry request as CBOR by appending each member to a byte vector, decodes the
 * service's CBOR error reply, and writes the same request as JSON for the dry-run log. Each
 * encoder first writes a map header whose count is its fixed members plus one per present
 * optional, then writes exactly those members, so the count and the writes must change together.
 * The decoder is a cursor-based Reader over a span that fails rather than read past the end.
 * decode_error_body walks one top-level map, reads `__type` and `retryAfterSeconds`, and skips the
 * other values. The JSON writers emit the same keys in the same order as the CBOR encoders.
 */
#include "common/telemetry/cbor.h"

#include <string_view>

#include "base/utf8.h"
#include "sdk/forgel-types/base64.h"

namespace keystead::telemetry {
namespace {

using Out = std::vector<std::uint8_t>;

// The header's argument is the byte length, not a character count, and the bytes are copied as
// they are; a 6-byte key gives the initial byte 0x66 followed by the 6 bytes.
void put_text(Out& out, std::string_view text) {
  write_cbor_header(out, CborMajor::Text, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

// Same layout as text but under major type 2; used for the certificate and chain entries.
void put_bytes(Out& out, const Bytes& bytes) {
  write_cbor_header(out, CborMajor::Bytes, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Unsigned integers carry their value in the header itself, so 0 to 23 take one byte and larger
// values take the shortest of 1, 2, 4 or 8 following bytes.
void put_uint(Out& out, std::uint64_t v) { write_cbor_header(out, CborMajor::Unsigned, v); }
// 0xF5 and 0xF4 are the CBOR simple values true and false.
void put_bool(Out& out, bool v) { out.push_back(v ? 0xF5 : 0xF4); }
void put_map(Out& out, std::uint64_t n) { write_cbor_header(out, CborMajor::Map, n); }

// Adds 1 to a map's member count for each optional that will be written, which keeps the header
// count equal to the members that follow.
template <typename T>
std::uint64_t present(const std::optional<T>& v) {
  return v.has_value() ? 1 : 0;
}

// Writes the key and the value only when present; a missing value writes nothing, which matches
// the zero that present() adds to the count.
void put_opt_uint(Out& out, std::string_view key, const auto& value) {
  if (value) {
    put_text(out, key);
    put_uint(out, *value);
  }
}

// An absent string writes neither key nor value.
void put_opt_text(Out& out, std::string_view key, const std::optional<std::string>& value) {
  if (value) encode_text_member(out, key, *value);
}

// RefreshResult is a variant: a one-member map holds either `failure` with a nested map or
// `success` with a text status.
void encode_result(Out& out, const RefreshResult& result) {
  put_map(out, 1);
  if (const auto* f = std::get_if<RefreshFailure>(&result)) {
    put_text(out, "failure");
    // Two fixed members, stage and code, plus filesOnDisk when it is set; for example, a failure
    // with files_on_disk set writes a map header of 3.
    put_map(out, 2 + present(f->files_on_disk));
    put_text(out, "stage");
    put_text(out, wire_text(f->stage));
    put_text(out, "code");
    put_text(out, f->code);
    if (f->files_on_disk) {
      put_text(out, "filesOnDisk");
      put_text(out, wire_text(*f->files_on_disk));
    }
  } else {
    put_text(out, "success");
    put_text(out, wire_text(std::get<SuccessStatus>(result)));
  }
}

void encode_discovery(Out& out, const DiscoveryPayload& d) {
  // Five fixed members (scanTime, scanId, observations, batchIndex, totalBatches) plus one per
  // optional; with only scan_complete and failed_probes set, the header says 7.
  put_map(out, 5 + present(d.scan_complete) + present(d.total_targets_probed) +
                   present(d.successful_probes) + present(d.failed_probes) +
                   present(d.dropped_observations) + present(d.configured_certificate_count));
  put_text(out, "scanTime");
  put_uint(out, d.scan_time);
  encode_text_member(out, "scanId", d.scan_id);
  put_text(out, "observations");
  // The array length is the number of observations, and each one is encoded as its own map; an
  // empty list is the single byte 0x80.
  write_cbor_header(out, CborMajor::Array, d.observations.size());
  for (const auto& o : d.observations) encode_observation(out, o);
  put_text(out, "batchIndex");
  put_uint(out, d.batch_index);
  put_text(out, "totalBatches");
  put_uint(out, d.total_batches);
  // Written as a CBOR boolean rather than through put_opt_uint, so a present false still appears.
  if (d.scan_complete) {
    put_text(out, "scanComplete");
    put_bool(out, *d.scan_complete);
  }
  put_opt_uint(out, "totalTargetsProbed", d.total_targets_probed);
  put_opt_uint(out, "successfulProbes", d.successful_probes);
  put_opt_uint(out, "failedProbes", d.failed_probes);
  put_opt_uint(out, "droppedObservations", d.dropped_observations);
  put_opt_uint(out, "configuredCertificateCount", d.configured_certificate_count);
}

}  // namespace

// Writes the key itself, so a caller counts the whole chain as one member in its map header; an
// empty chain gives an empty array.
void encode_chain_der(Out& out, const std::vector<Bytes>& chain) {
  put_text(out, "chainDer");
  write_cbor_header(out, CborMajor::Array, chain.size());
  for (const auto& entry : chain) put_bytes(out, entry);
}

void encode_text_member(Out& out, std::string_view key, const std::string& value) {
  put_text(out, key);
  put_text(out, value);
}

// The major type fills the top three bits. The low five bits hold either the argument itself
// (below 24) or 24 to 27, meaning that 1, 2, 4 or 8 big-endian bytes follow. For example, a text
// string of 500 bytes gives 0x79 0x01 0xF4.
void write_cbor_header(Out& out, CborMajor major, std::uint64_t argument) {
  const auto m = static_cast<std::uint8_t>(static_cast<std::uint8_t>(major) << 5);
  // Writes the initial byte, then the argument's low `bytes` bytes, most significant first,
  // shifting down 8 bits at a time.
  auto put_be = [&](std::uint8_t info, int bytes) {
    out.push_back(m | info);
    for (int i = bytes - 1; i >= 0; --i)
      out.push_back(static_cast<std::uint8_t>(argument >> (8 * i)));
  };
  // The thresholds pick the shortest form: unsigned 23 fits in one byte, while 24 takes two bytes
  // (0x18 0x18).
  if (argument < 24) {
    out.push_back(m | static_cast<std::uint8_t>(argument));
  } else if (argument <= 0xFF) {
    put_be(24, 1);
  } else if (argument <= 0xFFFF) {
    put_be(25, 2);
  } else if (argument <= 0xFFFFFFFFull) {
    put_be(26, 4);
  } else {
    put_be(27, 8);
  }
}

// Three fixed members (certificateQrn, eventTime, result) plus up to seven optionals; chain_der
// counts as one member because encode_chain_der writes a single key holding an array.
void encode_automation_record(Out& out, const AutomationRecord& r) {
  put_map(out, 3 + present(r.certificate_der) + present(r.chain_der) +
                   present(r.refresh_duration_milliseconds) + present(r.consecutive_failures) +
                   present(r.configured_certificate_count) + present(r.refresh_cycle_id) +
                   present(r.cert_index));
  encode_text_member(out, "certificateQrn", r.certificate_qrn);
  put_text(out, "eventTime");
  put_uint(out, r.event_time);
  put_text(out, "result");
  encode_result(out, r.result);
  if (r.certificate_der) {
    put_text(out, "certificateDer");
    put_bytes(out, *r.certificate_der);
  }
  if (r.chain_der) encode_chain_der(out, *r.chain_der);
  put_opt_uint(out, "refreshDurationMilliseconds", r.refresh_duration_milliseconds);
  put_opt_uint(out, "consecutiveFailures", r.consecutive_failures);
  put_opt_uint(out, "configuredCertificateCount", r.configured_certificate_count);
  put_opt_text(out, "refreshCycleId", r.refresh_cycle_id);
  put_opt_uint(out, "certIndex", r.cert_index);
}

// Port and outcome are the two fixed members; each of the eight optionals adds one only when
// present.
void encode_observation(Out& out, const DiscoveryObservation& o) {
  put_map(out, 2 + present(o.sni) + present(o.certificate_der) + present(o.chain_der) +
                   present(o.mtls_detected) + present(o.tls_version) + present(o.cipher_suite) +
                   present(o.handshake_signature_scheme) + present(o.key_algorithm));
  put_text(out, "port");
  put_uint(out, o.port);
  put_opt_text(out, "sni", o.sni);
  put_text(out, "outcome");
  put_text(out, wire_text(o.outcome));
  if (o.certificate_der) {
    put_text(out, "certificateDer");
    put_bytes(out, *o.certificate_der);
  }
  if (o.chain_der) encode_chain_der(out, *o.chain_der);
  // Written explicitly, like scanComplete, so a present false is still sent.
  if (o.mtls_detected) {
    put_text(out, "mtlsDetected");
    put_bool(out, *o.mtls_detected);
  }
  put_opt_text(out, "tlsVersion", o.tls_version);
  put_opt_text(out, "cipherSuite", o.cipher_suite);
  put_opt_text(out, "handshakeSignatureScheme", o.handshake_signature_scheme);
  put_opt_text(out, "keyAlgorithm", o.key_algorithm);
}

// Writes a seven-member top-level map: telemetry, then the six envelope fields. The telemetry
// member is a one-member map keyed by `automation` or `discovery`, chosen by the variant. The
// output is appended to `out`, which is not cleared first, and the function has no failing path.
std::expected<void, EncodeError> build_telemetry_request(const TelemetryRequest& request,
                                                         Out& out) {
  put_map(out, 7);
  put_text(out, "telemetry");
  put_map(out, 1);
  if (const auto* a = std::get_if<AutomationBody>(&request.telemetry)) {
    put_text(out, "automation");
    put_map(out, 1);
    put_text(out, "records");
    // Automation nests one more map, holding a single `records` array.
    write_cbor_header(out, CborMajor::Array, a->records.size());
    for (const auto& r : a->records) encode_automation_record(out, r);
  } else {
    put_text(out, "discovery");
    encode_discovery(out, std::get<DiscoveryPayload>(request.telemetry));
  }
  encode_text_member(out, "computeId", request.compute_id);
  encode_text_member(out, "idempotencyKey", request.idempotency_key);
  put_text(out, "computeType");
  put_text(out, wire_text(request.compute_type));
  put_text(out, "os");
  put_text(out, wire_text(request.os));
  put_text(out, "arch");
  put_text(out, wire_text(request.arch));
  put_text(out, "schemaVersion");
  put_uint(out, request.schema_version);
  return {};
}

// ---- Error body decoding ----------------------------------------------------------------------

namespace {

// Upper bound in bytes on the length of a map key that decode_error_body accepts; a longer key
// fails as invalid instead of being skipped.
constexpr std::size_t kScratch = 4096;
// Caps nesting while unknown values are skipped, so deeply nested input fails instead of recursing
// without bound.
constexpr int kMaxDepth = 256;

// One decoded initial byte: the major type from the top 3 bits, the additional info from the low 5
// bits, and the argument read from the bytes that follow.
struct Head {
  std::uint8_t major;
  std::uint8_t info;
  std::uint64_t arg;  // meaningless when info == 31 (indefinite)
};

// A forward-only cursor over the body; every read checks the remaining length first and returns a
// DecodeError instead of moving past the end.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  // Reads one initial byte and its argument. Info 24 to 27 reads 1, 2, 4 or 8 big-endian bytes;
  // for example, 0x19 0x01 0x00 gives major 0 with argument 256. Info 28 to 30 is reserved and
  // fails. Info 31 is rejected for integers and tags and passed through for strings, arrays, maps
  // and major 7.
  std::expected<Head, DecodeError> head() {
    if (pos_ >= in_.size()) return fail("unexpected end of input");
    std::uint8_t b = in_[pos_++];
    Head h{static_cast<std::uint8_t>(b >> 5), static_cast<std::uint8_t>(b & 0x1F), 0};
    if (h.info < 24) {
      h.arg = h.info;
    } else if (h.info <= 27) {
      int n = 1 << (h.info - 24);
      // Compares against the remaining length instead of computing pos_ + n, so the check cannot
      // overflow.
      if (in_.size() - pos_ < static_cast<std::size_t>(n)) return fail("unexpected end of input");
      for (int i = 0; i < n; ++i) h.arg = (h.arg << 8) | in_[pos_++];
    } else if (h.info == 31) {
      if (h.major == 0 || h.major == 1 || h.major == 6) return fail("invalid indefinite length");
    } else {
      return fail("reserved additional information");
    }
    return h;
  }

  // Skips tags; reports whether any was skipped.
  std::expected<Head, DecodeError> head_after_tags(bool* tagged = nullptr) {
    // A tag has nothing to skip beyond its header, so the loop just reads heads until one is not
    // major 6.
    for (;;) {
      auto h = head();
      if (!h) return h;
      if (h->major != 6) return h;
      if (tagged) *tagged = true;
    }
  }

  // Returns a view into the input rather than a copy, so the result is only valid while the body
  // span is. n is checked against the remaining bytes before it is cast to size_t.
  std::expected<std::span<const std::uint8_t>, DecodeError> take(std::uint64_t n) {
    if (in_.size() - pos_ < n) return std::unexpected(DecodeError{"unexpected end of input"});
    auto s = in_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return s;
  }

  std::expected<void, DecodeError> skip_value(int depth) {
    // Any tags in front of a value are dropped before its body is skipped.
    auto h = head_after_tags();
    if (!h) return std::unexpected(h.error());
    return skip_body(*h, depth);
  }

  // Integers and simple values need no more input, because head() already consumed their argument
  // bytes; under major 7 this includes floats.
  std::expected<void, DecodeError> skip_body(const Head& h, int depth) {
    switch (h.major) {
      case 0:
      case 1:
        return {};
      case 2:
      case 3:
        // Indefinite strings are skipped chunk by chunk, up to the break byte.
        if (h.info == 31) return skip_chunks(h.major);
        if (auto t = take(h.arg); !t) return std::unexpected(t.error());
        return {};
      case 4:
      case 5: {
        // `depth` is the level of the container that holds this item. Values of the top-level map
        // are skipped with depth 1, so an array found there is checked as depth 2.
        if (depth + 1 > kMaxDepth) return std::unexpected(DecodeError{"nesting too deep"});
        // A map entry is a key and a value, so each counted item skips two values; a definite map
        // of 3 skips 6.
        const int per = h.major == 5 ? 2 : 1;
        // An indefinite container ends at a 0xFF byte, checked before each item; in a map it is
        // looked for only before a key.
        if (h.info == 31) {
          for (;;) {
            if (pos_ >= in_.size()) return fail_v("unexpected end of input");
            if (in_[pos_] == 0xFF) {
              ++pos_;
              return {};
            }
            for (int k = 0; k < per; ++k)
              if (auto r = skip_value(depth + 1); !r) return r;
          }
        }
        for (std::uint64_t i = 0; i < h.arg; ++i)
          for (int k = 0; k < per; ++k)
            if (auto r = skip_value(depth + 1); !r) return r;
        return {};
      }
      // A break byte outside an indefinite container is malformed.
      case 7:
        if (h.info == 31) return fail_v("unexpected break");
        return {};
      default:
        return fail_v("unexpected item");
    }
  }

  std::expected<void, DecodeError> skip_chunks(std::uint8_t major) {
    return read_chunks(major, nullptr);
  }

  // Joins the chunks of an indefinite string into `out` (when given).
  std::expected<void, DecodeError> read_chunks(std::uint8_t major, std::string* out) {
    for (;;) {
      if (pos_ >= in_.size()) return fail_v("unexpected end of input");
      if (in_[pos_] == 0xFF) {
        ++pos_;
        return {};
      }
      auto h = head();
      if (!h) return std::unexpected(h.error());
      if (h->major != major || h->info == 31) return fail_v("invalid string chunk");
      auto t = take(h->arg);
      if (!t) return std::unexpected(t.error());
      if (out) out->append(reinterpret_cast<const char*>(t->data()), t->size());
    }
  }

  // These let decode_error_body end an indefinite top-level map without reading a head.
  bool at_break() const { return pos_ < in_.size() && in_[pos_] == 0xFF; }
  void consume_break() { ++pos_; }
  bool at_end() const { return pos_ >= in_.size(); }

 private:
  static std::unexpected<DecodeError> fail(const char* m) {
    return std::unexpected(DecodeError{m});
  }
  static std::expected<void, DecodeError> fail_v(const char* m) {
    return std::unexpected(DecodeError{m});
  }

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

// Simple values 22 and 23 are CBOR null and undefined; both count as the field being absent.
bool is_null_or_undefined(const Head& h) { return h.major == 7 && (h.info == 22 || h.info == 23); }

// Accepts a definite or indefinite text string, or a null or undefined value with no tag, which
// gives an empty optional. A tagged null fails as not a text string. The joined text must be valid
// UTF-8.
std::expected<std::optional<std::string>, DecodeError> read_type(Reader& r) {
  bool tagged = false;
  auto h = r.head_after_tags(&tagged);
  if (!h) return std::unexpected(h.error());
  if (!tagged && is_null_or_undefined(*h)) return std::optional<std::string>{};
  if (h->major != 3) return std::unexpected(DecodeError{"__type is not a text string"});
  std::string text;
  if (h->info == 31) {
    if (auto c = r.read_chunks(3, &text); !c) return std::unexpected(c.error());
  } else {
    auto t = r.take(h->arg);
    if (!t) return std::unexpected(t.error());
    text.assign(reinterpret_cast<const char*>(t->data()), t->size());
  }
  if (!base::is_valid_utf8(text)) return std::unexpected(DecodeError{"invalid UTF-8"});
  return std::optional<std::string>{std::move(text)};
}

// Accepts an unsigned or negative integer, or a byte string under bignum tag 2 or 3, and returns
// it as an int64; a null or undefined value with no tag means absent.
std::expected<std::optional<std::int64_t>, DecodeError> read_integer(Reader& r) {
  // Big-number tags sit directly in front of their byte string; other tags are skipped.
  bool tagged = false;
  std::optional<std::uint64_t> bignum_tag;
  Head h{};
  for (;;) {
    auto next = r.head();
    if (!next) return std::unexpected(next.error());
    if (next->major != 6) {
      h = *next;
      break;
    }
    tagged = true;
    // Each tag overwrites the one remembered before it, so a bignum tag counts only if it is the
    // last tag before the value; tag 2 followed by tag 5 leaves none.
    bignum_tag = (next->arg == 2 || next->arg == 3) ? std::optional(next->arg) : std::nullopt;
  }
  constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (!tagged && is_null_or_undefined(h)) return std::optional<std::int64_t>{};
  if (h.major == 0) {
    // Values above INT64_MAX fail instead of wrapping; an unsigned 2^63 fails here.
    if (h.arg > kMax) return std::unexpected(DecodeError{"integer too large"});
    return std::optional<std::int64_t>{static_cast<std::int64_t>(h.arg)};
  }
  if (h.major == 1) {
    if (h.arg > kMax) return std::unexpected(DecodeError{"integer too large"});
    // A CBOR negative integer stands for -1 - n, so argument 0 is -1 and argument INT64_MAX gives
    // INT64_MIN.
    return std::optional<std::int64_t>{-1 - static_cast<std::int64_t>(h.arg)};
  }
  if (h.major == 2 && bignum_tag && h.info != 31) {
    auto t = r.take(h.arg);
    if (!t) return std::unexpected(t.error());
    // Leading zero bytes are skipped so that a padded big-endian value still fits; 00 00 01 2C
    // reads as 300, or as -301 under tag 3.
    std::size_t i = 0;
    while (i < t->size() && (*t)[i] == 0) ++i;
    if (t->size() - i > 16) return std::unexpected(DecodeError{"integer too large"});
    if (t->size() - i > 8) return std::unexpected(DecodeError{"integer too large"});
    std::uint64_t v = 0;
    for (; i < t->size(); ++i) v = (v << 8) | (*t)[i];
    if (v > kMax) return std::unexpected(DecodeError{"integer too large"});
    auto s = static_cast<std::int64_t>(v);
    return std::optional<std::int64_t>{*bignum_tag == 2 ? s : -1 - s};
  }
  // Any other item fails, including a tagged null or a bignum tag on an indefinite byte string.
  return std::unexpected(DecodeError{"retryAfterSeconds is not an integer"});
}

}  // namespace

// Fields that are missing from the body stay empty in the returned ErrorBody; a map with no
// entries gives an ErrorBody with both fields empty.
std::expected<ErrorBody, DecodeError> decode_error_body(std::span<const std::uint8_t> body) {
  Reader r(body);
  auto top = r.head_after_tags();
  if (!top) return std::unexpected(top.error());
  if (top->major != 5) return std::unexpected(DecodeError{"the document is not a map"});
  const bool indefinite = top->info == 31;
  ErrorBody out;
  bool seen_type = false;
  bool seen_retry = false;
  constexpr int kMapDepth = 1;
  // For a definite map, i counts the entries up to the header's argument; for an indefinite map,
  // the break byte ends the loop and i is unused.
  for (std::uint64_t i = 0;; ++i) {
    if (indefinite) {
      if (r.at_end()) return std::unexpected(DecodeError{"unexpected end of input"});
      if (r.at_break()) {
        r.consume_break();
        break;
      }
    } else if (i == top->arg) {
      break;
    }
    auto kh = r.head_after_tags();
    if (!kh) return std::unexpected(kh.error());
    // Keys must be definite byte or text strings of at most kScratch bytes; an integer key or a
    // chunked key fails the whole decode.
    if ((kh->major != 2 && kh->major != 3) || kh->info == 31 || kh->arg > kScratch)
      return std::unexpected(DecodeError{"invalid map key"});
    auto key_bytes = r.take(kh->arg);
    if (!key_bytes) return std::unexpected(key_bytes.error());
    // The key is compared as bytes, so a byte-string key with the same bytes matches like a text
    // one; only text keys are checked for UTF-8.
    std::string_view key(reinterpret_cast<const char*>(key_bytes->data()), key_bytes->size());
    if (kh->major == 3 && !base::is_valid_utf8(key))
      return std::unexpected(DecodeError{"invalid UTF-8"});
    if (key == "__type") {
      // A repeated known field fails the decode instead of letting the later value overwrite the
      // earlier one.
      if (seen_type) return std::unexpected(DecodeError{"duplicate field `__type`"});
      seen_type = true;
      auto v = read_type(r);
      if (!v) return std::unexpected(v.error());
      out.type = std::move(*v);
    } else if (key == "retryAfterSeconds") {
      if (seen_retry) return std::unexpected(DecodeError{"duplicate field `retryAfterSeconds`"});
      seen_retry = true;
      auto v = read_integer(r);
      if (!v) return std::unexpected(v.error());
      out.retry_after_seconds = *v;
    } else if (auto s = r.skip_value(kMapDepth); !s) {
      return std::unexpected(s.error());
    }
  }
  return out;
}

// ---- JSON forms -------------------------------------------------------------------------------

void json_optional_text(forgel::json::JsonObjectWriter& object, std::string_view key,
                        const std::optional<std::string>& value) {
  // An absent value writes no key.
  if (value) object.key(key).string(*value);
}

namespace {

using forgel::json::JsonArrayWriter;
using forgel::json::JsonObjectWriter;

// Wraps an unsigned value as the SDK's non-negative integer Number.
forgel::Number number(std::uint64_t v) { return forgel::Number::pos_int(v); }

// JSON has no byte type, so bytes are written as a base64 string.
void json_bytes(forgel::json::JsonValueWriter value, const Bytes& bytes) {
  value.string(forgel::base64::encode(bytes));
}

// Mirrors encode_chain_der: a `chainDer` array of base64 strings, finished before the object
// writes its next key.
void json_chain(JsonObjectWriter& object, const std::vector<Bytes>& chain) {
  auto array = object.key("chainDer").start_array();
  for (const auto& e : chain) json_bytes(array.value(), e);
  array.finish();
}

// Same keys and order as encode_automation_record; each nested writer (result, failure) is
// finished before its parent writes its next key.
void json_record(JsonArrayWriter& records, const AutomationRecord& r) {
  auto o = records.value().start_object();
  o.key("certificateQrn").string(r.certificate_qrn);
  o.key("eventTime").number(number(r.event_time));
  auto result = o.key("result").start_object();
  if (const auto* f = std::get_if<RefreshFailure>(&r.result)) {
    auto failure = result.key("failure").start_object();
    failure.key("stage").string(wire_text(f->stage));
    failure.key("code").string(f->code);
    if (f->files_on_disk) failure.key("filesOnDisk").string(wire_text(*f->files_on_disk));
    failure.finish();
  } else {
    result.key("success").string(wire_text(std::get<SuccessStatus>(r.result)));
  }
  result.finish();
  if (r.certificate_der) json_bytes(o.key("certificateDer"), *r.certificate_der);
  if (r.chain_der) json_chain(o, *r.chain_der);
  json_optional_number(o, "refreshDurationMilliseconds", r.refresh_duration_milliseconds);
  json_optional_number(o, "consecutiveFailures", r.consecutive_failures);
  json_optional_number(o, "configuredCertificateCount", r.configured_certificate_count);
  json_optional_text(o, "refreshCycleId", r.refresh_cycle_id);
  json_optional_number(o, "certIndex", r.cert_index);
  o.finish();
}

// Same keys and order as encode_observation.
void json_observation(JsonArrayWriter& observations, const DiscoveryObservation& ob) {
  auto o = observations.value().start_object();
  o.key("port").number(number(ob.port));
  json_optional_text(o, "sni", ob.sni);
  o.key("outcome").string(wire_text(ob.outcome));
  if (ob.certificate_der) json_bytes(o.key("certificateDer"), *ob.certificate_der);
  if (ob.chain_der) json_chain(o, *ob.chain_der);
  if (ob.mtls_detected) o.key("mtlsDetected").boolean(*ob.mtls_detected);
  json_optional_text(o, "tlsVersion", ob.tls_version);
  json_optional_text(o, "cipherSuite", ob.cipher_suite);
  json_optional_text(o, "handshakeSignatureScheme", ob.handshake_signature_scheme);
  json_optional_text(o, "keyAlgorithm", ob.key_algorithm);
  o.finish();
}

}  // namespace

// Writes the request as one compact JSON object, with the CBOR encoder's key order. Nested writers
// are finished innermost first, and top is finished last. Output is appended to `out`, and the
// function only returns success.
std::expected<void, EncodeError> write_telemetry_request_json(const TelemetryRequest& request,
                                                              std::string& out) {
  JsonObjectWriter top(out);
  auto telemetry = top.key("telemetry").start_object();
  if (const auto* a = std::get_if<AutomationBody>(&request.telemetry)) {
    auto automation = telemetry.key("automation").start_object();
    auto records = automation.key("records").start_array();
    for (const auto& r : a->records) json_record(records, r);
    records.finish();
    automation.finish();
  } else {
    const auto& d = std::get<DiscoveryPayload>(request.telemetry);
    auto discovery = telemetry.key("discovery").start_object();
    discovery.key("scanTime").number(number(d.scan_time));
    discovery.key("scanId").string(d.scan_id);
    auto observations = discovery.key("observations").start_array();
    for (const auto& o : d.observations) json_observation(observations, o);
    observations.finish();
    discovery.key("batchIndex").number(number(d.batch_index));
    discovery.key("totalBatches").number(number(d.total_batches));
    if (d.scan_complete) discovery.key("scanComplete").boolean(*d.scan_complete);
    json_optional_number(discovery, "totalTargetsProbed", d.total_targets_probed);
    json_optional_number(discovery, "successfulProbes", d.successful_probes);
    json_optional_number(discovery, "failedProbes", d.failed_probes);
    json_optional_number(discovery, "droppedObservations", d.dropped_observations);
    json_optional_number(discovery, "configuredCertificateCount", d.configured_certificate_count);
    discovery.finish();
  }
  telemetry.finish();
  top.key("computeId").string(request.compute_id);
  top.key("idempotencyKey").string(request.idempotency_key);
  top.key("computeType").string(wire_text(request.compute_type));
  top.key("os").string(wire_text(request.os));
  top.key("arch").string(wire_text(request.arch));
  top.key("schemaVersion").number(number(request.schema_version));
  top.finish();
  return {};
}

// Writes members into an object that the caller opened and will finish; enum fields use log_text
// here, where the request uses wire_text.
void write_header_json(forgel::json::JsonObjectWriter& o, const TelemetryHeader& h) {
  o.key("schema_version").number(number(h.schema_version));
  o.key("capability").string(log_text(h.capability));
  o.key("payload_type").string(log_text(h.payload_type));
  o.key("batch_sequence").number(number(h.batch_sequence));
  o.key("batch_index").number(number(h.batch_index));
  o.key("agent_version").string(h.agent_version);
  o.key("os").string(h.os);
  o.key("arch").string(h.arch);
  o.key("region").string(h.region);
  o.key("deployment_type").string(log_text(h.deployment_type));
  o.key("host_id").string(h.host_id);
  o.key("boot_nonce").string(h.boot_nonce);
  o.key("idempotency_key").string(h.idempotency_key);
}

}  // namespace keystead::telemetry

#include "common/telemetry/cbor.h"

#include <string_view>

#include "common/base/utf8.h"
#include "sdk/forgel-json/escape.h"
#include "sdk/forgel-types/base64.h"

namespace keystead::telemetry {
namespace {

using Out = std::vector<std::uint8_t>;

void put_text(Out& out, std::string_view text) {
  write_cbor_header(out, CborMajor::Text, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

void put_bytes(Out& out, const Bytes& bytes) {
  write_cbor_header(out, CborMajor::Bytes, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_uint(Out& out, std::uint64_t v) { write_cbor_header(out, CborMajor::Unsigned, v); }
void put_bool(Out& out, bool v) { out.push_back(v ? 0xF5 : 0xF4); }
void put_map(Out& out, std::uint64_t n) { write_cbor_header(out, CborMajor::Map, n); }

template <typename T>
std::uint64_t present(const std::optional<T>& v) {
  return v.has_value() ? 1 : 0;
}

void encode_chain_der(Out& out, const std::vector<Bytes>& chain) {
  put_text(out, "chainDer");
  write_cbor_header(out, CborMajor::Array, chain.size());
  for (const auto& entry : chain) put_bytes(out, entry);
}

void encode_text_member(Out& out, std::string_view key, const std::string& value) {
  put_text(out, key);
  put_text(out, value);
}

void put_opt_uint(Out& out, std::string_view key, const auto& value) {
  if (value) {
    put_text(out, key);
    put_uint(out, *value);
  }
}

void put_opt_text(Out& out, std::string_view key, const std::optional<std::string>& value) {
  if (value) encode_text_member(out, key, *value);
}

void encode_result(Out& out, const RefreshResult& result) {
  put_map(out, 1);
  if (const auto* f = std::get_if<RefreshFailure>(&result)) {
    put_text(out, "failure");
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
  put_map(out, 5 + present(d.scan_complete) + present(d.total_targets_probed) +
                   present(d.successful_probes) + present(d.failed_probes) +
                   present(d.dropped_observations) + present(d.configured_certificate_count));
  put_text(out, "scanTime");
  put_uint(out, d.scan_time);
  encode_text_member(out, "scanId", d.scan_id);
  put_text(out, "observations");
  write_cbor_header(out, CborMajor::Array, d.observations.size());
  for (const auto& o : d.observations) encode_observation(out, o);
  put_text(out, "batchIndex");
  put_uint(out, d.batch_index);
  put_text(out, "totalBatches");
  put_uint(out, d.total_batches);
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

void write_cbor_header(Out& out, CborMajor major, std::uint64_t argument) {
  const auto m = static_cast<std::uint8_t>(static_cast<std::uint8_t>(major) << 5);
  auto put_be = [&](std::uint8_t info, int bytes) {
    out.push_back(m | info);
    for (int i = bytes - 1; i >= 0; --i)
      out.push_back(static_cast<std::uint8_t>(argument >> (8 * i)));
  };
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
  if (o.mtls_detected) {
    put_text(out, "mtlsDetected");
    put_bool(out, *o.mtls_detected);
  }
  put_opt_text(out, "tlsVersion", o.tls_version);
  put_opt_text(out, "cipherSuite", o.cipher_suite);
  put_opt_text(out, "handshakeSignatureScheme", o.handshake_signature_scheme);
  put_opt_text(out, "keyAlgorithm", o.key_algorithm);
}

std::expected<void, EncodeError> build_telemetry_request(const TelemetryRequest& request,
                                                         Out& out) {
  put_map(out, 7);
  put_text(out, "telemetry");
  put_map(out, 1);
  if (const auto* a = std::get_if<AutomationBody>(&request.telemetry)) {
    put_text(out, "automation");
    put_map(out, 1);
    put_text(out, "records");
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

constexpr std::size_t kScratch = 4096;
constexpr int kMaxDepth = 256;

struct Head {
  std::uint8_t major;
  std::uint8_t info;
  std::uint64_t arg;  // meaningless when info == 31 (indefinite)
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  std::expected<Head, DecodeError> head() {
    if (pos_ >= in_.size()) return fail("unexpected end of input");
    std::uint8_t b = in_[pos_++];
    Head h{static_cast<std::uint8_t>(b >> 5), static_cast<std::uint8_t>(b & 0x1F), 0};
    if (h.info < 24) {
      h.arg = h.info;
    } else if (h.info <= 27) {
      int n = 1 << (h.info - 24);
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
    for (;;) {
      auto h = head();
      if (!h) return h;
      if (h->major != 6) return h;
      if (tagged) *tagged = true;
    }
  }

  std::expected<std::span<const std::uint8_t>, DecodeError> take(std::uint64_t n) {
    if (in_.size() - pos_ < n) return std::unexpected(DecodeError{"unexpected end of input"});
    auto s = in_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return s;
  }

  std::expected<void, DecodeError> skip_value(int depth) {
    auto h = head_after_tags();
    if (!h) return std::unexpected(h.error());
    return skip_body(*h, depth);
  }

  std::expected<void, DecodeError> skip_body(const Head& h, int depth) {
    switch (h.major) {
      case 0:
      case 1:
        return {};
      case 2:
      case 3:
        if (h.info == 31) return skip_chunks(h.major);
        if (auto t = take(h.arg); !t) return std::unexpected(t.error());
        return {};
      case 4:
      case 5: {
        if (depth + 1 > kMaxDepth) return std::unexpected(DecodeError{"nesting too deep"});
        const int per = h.major == 5 ? 2 : 1;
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

bool is_null_or_undefined(const Head& h) { return h.major == 7 && (h.info == 22 || h.info == 23); }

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
  if (!keystead::is_valid_utf8(text)) return std::unexpected(DecodeError{"invalid UTF-8"});
  return std::optional<std::string>{std::move(text)};
}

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
    bignum_tag = (next->arg == 2 || next->arg == 3) ? std::optional(next->arg) : std::nullopt;
  }
  constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (!tagged && is_null_or_undefined(h)) return std::optional<std::int64_t>{};
  if (h.major == 0) {
    if (h.arg > kMax) return std::unexpected(DecodeError{"integer too large"});
    return std::optional<std::int64_t>{static_cast<std::int64_t>(h.arg)};
  }
  if (h.major == 1) {
    if (h.arg > kMax) return std::unexpected(DecodeError{"integer too large"});
    return std::optional<std::int64_t>{-1 - static_cast<std::int64_t>(h.arg)};
  }
  if (h.major == 2 && bignum_tag && h.info != 31) {
    auto t = r.take(h.arg);
    if (!t) return std::unexpected(t.error());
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
  return std::unexpected(DecodeError{"retryAfterSeconds is not an integer"});
}

}  // namespace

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
    if ((kh->major != 2 && kh->major != 3) || kh->info == 31 || kh->arg > kScratch)
      return std::unexpected(DecodeError{"invalid map key"});
    auto key_bytes = r.take(kh->arg);
    if (!key_bytes) return std::unexpected(key_bytes.error());
    std::string_view key(reinterpret_cast<const char*>(key_bytes->data()), key_bytes->size());
    if (kh->major == 3 && !keystead::is_valid_utf8(key))
      return std::unexpected(DecodeError{"invalid UTF-8"});
    if (key == "__type") {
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

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  out += forgel::json::escape_string(text).view();
  out.push_back('"');
}

namespace {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}
  void open(char c) {
    sep();
    out_.push_back(c);
    first_ = true;
  }
  void close(char c) {
    out_.push_back(c);
    first_ = false;
  }
  void key(std::string_view k) {
    sep();
    append_json_string(out_, k);
    out_.push_back(':');
    first_ = true;  // the value follows without a separator
  }
  void text(std::string_view v) {
    sep();
    append_json_string(out_, v);
  }
  void number(std::uint64_t v) {
    sep();
    out_ += std::to_string(v);
  }
  void boolean(bool v) {
    sep();
    out_ += v ? "true" : "false";
  }
  void bytes(const Bytes& v) { text(forgel::base64::encode(v)); }
  void chain(const std::vector<Bytes>& chain) {
    key("chainDer");
    open('[');
    for (const auto& e : chain) bytes(e);
    close(']');
  }
  void opt_number(std::string_view k, const auto& v) {
    if (v) {
      key(k);
      number(*v);
    }
  }
  void opt_text(std::string_view k, const std::optional<std::string>& v) {
    if (v) {
      key(k);
      text(*v);
    }
  }

 private:
  void sep() {
    if (!first_) out_.push_back(',');
    first_ = false;
  }
  std::string& out_;
  bool first_ = true;
};

void json_record(JsonWriter& w, const AutomationRecord& r) {
  w.open('{');
  w.key("certificateQrn");
  w.text(r.certificate_qrn);
  w.key("eventTime");
  w.number(r.event_time);
  w.key("result");
  w.open('{');
  if (const auto* f = std::get_if<RefreshFailure>(&r.result)) {
    w.key("failure");
    w.open('{');
    w.key("stage");
    w.text(wire_text(f->stage));
    w.key("code");
    w.text(f->code);
    if (f->files_on_disk) {
      w.key("filesOnDisk");
      w.text(wire_text(*f->files_on_disk));
    }
    w.close('}');
  } else {
    w.key("success");
    w.text(wire_text(std::get<SuccessStatus>(r.result)));
  }
  w.close('}');
  if (r.certificate_der) {
    w.key("certificateDer");
    w.bytes(*r.certificate_der);
  }
  if (r.chain_der) w.chain(*r.chain_der);
  w.opt_number("refreshDurationMilliseconds", r.refresh_duration_milliseconds);
  w.opt_number("consecutiveFailures", r.consecutive_failures);
  w.opt_number("configuredCertificateCount", r.configured_certificate_count);
  w.opt_text("refreshCycleId", r.refresh_cycle_id);
  w.opt_number("certIndex", r.cert_index);
  w.close('}');
}

void json_observation(JsonWriter& w, const DiscoveryObservation& o) {
  w.open('{');
  w.key("port");
  w.number(o.port);
  w.opt_text("sni", o.sni);
  w.key("outcome");
  w.text(wire_text(o.outcome));
  if (o.certificate_der) {
    w.key("certificateDer");
    w.bytes(*o.certificate_der);
  }
  if (o.chain_der) w.chain(*o.chain_der);
  if (o.mtls_detected) {
    w.key("mtlsDetected");
    w.boolean(*o.mtls_detected);
  }
  w.opt_text("tlsVersion", o.tls_version);
  w.opt_text("cipherSuite", o.cipher_suite);
  w.opt_text("handshakeSignatureScheme", o.handshake_signature_scheme);
  w.opt_text("keyAlgorithm", o.key_algorithm);
  w.close('}');
}

}  // namespace

std::expected<void, EncodeError> write_telemetry_request_json(const TelemetryRequest& request,
                                                              std::string& out) {
  JsonWriter w(out);
  w.open('{');
  w.key("telemetry");
  w.open('{');
  if (const auto* a = std::get_if<AutomationBody>(&request.telemetry)) {
    w.key("automation");
    w.open('{');
    w.key("records");
    w.open('[');
    for (const auto& r : a->records) json_record(w, r);
    w.close(']');
    w.close('}');
  } else {
    const auto& d = std::get<DiscoveryPayload>(request.telemetry);
    w.key("discovery");
    w.open('{');
    w.key("scanTime");
    w.number(d.scan_time);
    w.key("scanId");
    w.text(d.scan_id);
    w.key("observations");
    w.open('[');
    for (const auto& o : d.observations) json_observation(w, o);
    w.close(']');
    w.key("batchIndex");
    w.number(d.batch_index);
    w.key("totalBatches");
    w.number(d.total_batches);
    if (d.scan_complete) {
      w.key("scanComplete");
      w.boolean(*d.scan_complete);
    }
    w.opt_number("totalTargetsProbed", d.total_targets_probed);
    w.opt_number("successfulProbes", d.successful_probes);
    w.opt_number("failedProbes", d.failed_probes);
    w.opt_number("droppedObservations", d.dropped_observations);
    w.opt_number("configuredCertificateCount", d.configured_certificate_count);
    w.close('}');
  }
  w.close('}');
  w.key("computeId");
  w.text(request.compute_id);
  w.key("idempotencyKey");
  w.text(request.idempotency_key);
  w.key("computeType");
  w.text(wire_text(request.compute_type));
  w.key("os");
  w.text(wire_text(request.os));
  w.key("arch");
  w.text(wire_text(request.arch));
  w.key("schemaVersion");
  w.number(request.schema_version);
  w.close('}');
  return {};
}

void append_header_json(std::string& out, const TelemetryHeader& h) {
  JsonWriter w(out);
  w.key("schema_version");
  w.number(h.schema_version);
  w.key("capability");
  w.text(log_text(h.capability));
  w.key("payload_type");
  w.text(log_text(h.payload_type));
  w.key("batch_sequence");
  w.number(h.batch_sequence);
  w.key("batch_index");
  w.number(h.batch_index);
  w.key("agent_version");
  w.text(h.agent_version);
  w.key("os");
  w.text(h.os);
  w.key("arch");
  w.text(h.arch);
  w.key("region");
  w.text(h.region);
  w.key("deployment_type");
  w.text(log_text(h.deployment_type));
  w.key("host_id");
  w.text(h.host_id);
  w.key("boot_nonce");
  w.text(h.boot_nonce);
  w.key("idempotency_key");
  w.text(h.idempotency_key);
}

}  // namespace keystead::telemetry

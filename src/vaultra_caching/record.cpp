#include "vaultra_caching/record.h"

#include <charconv>
#include <cstring>

#include "sdk/forgel-json/escape.h"
#include "sdk/forgel-json/serialize.h"
#include "sdk/forgel-types/base64.h"

namespace nimbra::caching {

namespace {

constexpr std::string_view kRedacted = "*** Sensitive Data Redacted ***";

void write_opt_string(forgel::json::JsonValueWriter value, const std::optional<std::string>& v) {
  if (v) {
    value.string(*v);
  } else {
    value.null();
  }
}

void debug_opt_text(base::DebugFormatter& f, const std::optional<std::string>& v) {
  if (v) {
    f.write("Some(");
    f.write_quoted(*v);
    f.write(")");
  } else {
    f.write("None");
  }
}

// True when `c` is written escaped inside a JSON string.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The position of the first byte from `from` on that is written escaped (the size when none):
// eight bytes at a time, since a secret is mostly plain text.
std::size_t next_escaped(std::string_view text, std::size_t from) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero_byte = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  std::size_t i = from;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    // A byte below 0x20, a quote or a backslash somewhere in these eight.
    const bool control = ((w - kOnes * 0x20) & ~w & kHigh) != 0;
    if (control || has_zero_byte(w ^ (kOnes * '"')) || has_zero_byte(w ^ (kOnes * '\\'))) break;
  }
  for (; i < text.size(); ++i) {
    if (needs_escape(static_cast<unsigned char>(text[i]))) return i;
  }
  return i;
}

// The secret text as a JSON string body, piece by piece straight into `out` (or only counted when
// `out` is null): the writer's own escaping would build a growing copy of the whole secret, and
// every block it outgrew would go back to the heap unwiped. An escaped character's text is a few
// bytes held inside the string object, so nothing of the secret reaches a separate block.
std::size_t put_escaped_secret(std::string* out, std::string_view text) {
  std::size_t n = 0;
  std::size_t i = 0;
  for (;;) {
    const std::size_t end = next_escaped(text, i);
    if (out != nullptr) out->append(text.substr(i, end - i));
    n += end - i;
    if (end == text.size()) return n;
    const forgel::MaybeOwned esc = forgel::json::escape_string(text.substr(end, 1));
    if (out != nullptr) out->append(esc.view());
    n += esc.view().size();
    i = end + 1;
  }
}

}  // namespace

GetSecretValueOutputDef GetSecretValueOutputDef::from_output(
    const vaultra::GetSecretValueOutput& out) {
  GetSecretValueOutputDef d;
  d.qrn = out.qrn;
  d.name = out.name;
  d.version_id = out.version_id;
  d.secret_string = out.secret_string;
  if (out.secret_binary) d.secret_binary = BlobDef{*out.secret_binary};
  d.version_stages = out.version_stages;
  if (out.created_date) d.created_date = to_system_time(*out.created_date);
  return d;
}

GetSecretValueOutputDef GetSecretValueOutputDef::from_entry(const vaultra::SecretValueEntry& e) {
  GetSecretValueOutputDef d;
  d.qrn = e.qrn;
  d.name = e.name;
  d.version_id = e.version_id;
  d.secret_string = e.secret_string;
  if (e.secret_binary) d.secret_binary = BlobDef{*e.secret_binary};
  d.version_stages = e.version_stages.value_or(std::vector<std::string>{});
  if (e.created_date) d.created_date = to_system_time(*e.created_date);
  return d;
}

std::optional<SystemTime> to_system_time(const forgel::DateTime& d) {
  // Nanoseconds in 64 bits reach about the year 2262 either way.
  constexpr std::int64_t kMaxSecs = INT64_MAX / 1'000'000'000 - 1;
  if (d.secs() > kMaxSecs || d.secs() < -kMaxSecs) return std::nullopt;
  const std::int64_t ns = d.secs() * 1'000'000'000 + static_cast<std::int64_t>(d.subsec_nanos());
  return SystemTime(std::chrono::nanoseconds(ns));
}

void write_json_string(std::string& out, std::string_view text) {
  forgel::json::JsonValueWriter(out).string(text);
}

std::string epoch_seconds_text(SystemTime t) {
  const std::int64_t ns = t.time_since_epoch().count();
  const bool before = ns < 0;
  // Magnitude as whole seconds and nanoseconds, then one double.
  const std::uint64_t mag =
      before ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  const std::uint64_t secs = mag / 1'000'000'000;
  const std::uint64_t nanos = mag % 1'000'000'000;
  double v = static_cast<double>(secs) + static_cast<double>(nanos) / 1e9;
  if (before) v = -v;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

void write_json(std::string& out, const GetSecretValueOutputDef& v) {
  forgel::json::JsonObjectWriter o(out);
  write_opt_string(o.key("QRN"), v.qrn);
  write_opt_string(o.key("Name"), v.name);
  write_opt_string(o.key("VersionId"), v.version_id);
  if (v.secret_string) {
    o.key("SecretString");
    out.push_back('"');
    put_escaped_secret(&out, v.secret_string->view());
    out.push_back('"');
  }
  if (v.secret_binary) {
    std::string b64 = forgel::base64::encode(v.secret_binary->inner);
    o.key("SecretBinary").string_verbatim(b64);
    SecretString::wipe(b64);
  }
  if (v.version_stages) {
    auto stages = o.key("VersionStages").start_array();
    for (const auto& s : *v.version_stages) stages.value().string(s);
    stages.finish();
  }
  auto created = o.key("CreatedDate");
  if (v.created_date)
    created.string_verbatim(epoch_seconds_text(*v.created_date));
  else
    created.null();
  o.finish();
}

std::string to_json(const GetSecretValueOutputDef& v) {
  std::string out;
  to_json_into(out, v);
  return out;
}

void to_json_into(std::string& out, const GetSecretValueOutputDef& v) {
  // Sized up front for the whole answer, so that rendering it allocates once: a growing answer
  // would free partial copies of the secret unwiped. The secret parts are counted exactly, the
  // other texts at their longest escaped form (six bytes a character).
  auto most = [](const std::optional<std::string>& s) { return s ? s->size() * 6 : 0; };
  std::size_t size = 160 + most(v.qrn) + most(v.name) + most(v.version_id);
  if (v.secret_string) size += put_escaped_secret(nullptr, v.secret_string->view()) + 20;
  if (v.secret_binary) size += (v.secret_binary->inner.size() + 2) / 3 * 4 + 20;
  if (v.version_stages) {
    for (const auto& s : *v.version_stages) size += s.size() * 6 + 3;
  }
  out.clear();
  out.reserve(size);
  write_json(out, v);
}

void debug_fmt(base::DebugFormatter& f, const BlobDef&) {
  f.write("BlobDef { inner: ");
  f.write(kRedacted);
  f.write(" }");
}

void debug_fmt(base::DebugFormatter& f, const GetSecretValueOutputDef& v) {
  f.write("GetSecretValueOutputDef { qrn: ");
  debug_opt_text(f, v.qrn);
  f.write(", name: ");
  debug_opt_text(f, v.name);
  f.write(", version_id: ");
  debug_opt_text(f, v.version_id);
  f.write(", secret_string: ");
  f.write(kRedacted);
  f.write(", secret_binary: ");
  f.write(kRedacted);
  f.write(", version_stages: ");
  if (v.version_stages) {
    f.write("Some([");
    bool first = true;
    for (const auto& s : *v.version_stages) {
      if (!first) f.write(", ");
      first = false;
      f.write_quoted(s);
    }
    f.write("])");
  } else {
    f.write("None");
  }
  f.write(", created_date: ");
  if (v.created_date) {
    f.write("Some(");
    f.write(epoch_seconds_text(*v.created_date));
    f.write(")");
  } else {
    f.write("None");
  }
  f.write(" }");
}

CacheError CacheError::cache_expired(GetSecretValueOutputDef expired) {
  CacheError e(Kind::CacheExpired);
  e.expired_ = std::make_unique<GetSecretValueOutputDef>(std::move(expired));
  return e;
}

CacheError CacheError::unhandled(base::BoxError source) {
  CacheError e(Kind::Unhandled);
  e.source_ = std::shared_ptr<const base::Error>(std::move(source));
  return e;
}

void CacheError::fmt_display(std::string& out) const {
  switch (kind_) {
    case Kind::ResourceNotFound:
      out += "Vaultra can't find the specified secret.";
      break;
    case Kind::CacheExpired:
      out += "cache expired";
      break;
    case Kind::Unhandled: {
      out += "unhandled error ";
      base::DebugFormatter f(out);
      if (source_) source_->fmt_debug(f);
      break;
    }
  }
}

void CacheError::fmt_debug(base::DebugFormatter& f) const {
  switch (kind_) {
    case Kind::ResourceNotFound:
      f.write("ResourceNotFound");
      break;
    case Kind::CacheExpired:
      f.write("CacheExpired(");
      if (expired_) debug_fmt(f, *expired_);
      f.write(")");
      break;
    case Kind::Unhandled:
      f.write("Unhandled(");
      if (source_) source_->fmt_debug(f);
      f.write(")");
      break;
  }
}

}  // namespace nimbra::caching

// The secret-store agent's request gate: the request target read as the query form and as the
// path form. The input is the target; a NUL byte, when present, splits off the path prefix
// before it (default "/v1/"). A normalised path is already normal; an accepted request carries
// a secret id and, written again as a query target, reads back equal.

#include <string>

#include "fuzz_check.h"
#include "vaultra_provider/parse.h"

namespace {

using keystead::vaultra_agent::normalise_target;
using keystead::vaultra_agent::parse_path_request;
using keystead::vaultra_agent::parse_query_request;
using keystead::vaultra_agent::SecretRequest;

void append_encoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
}

void add(std::string& out, std::string_view name, const std::optional<std::string>& value) {
  if (!value) return;
  out += '&';
  out += name;
  out += '=';
  append_encoded(out, *value);
}

void check_request(const SecretRequest& r) {
  FUZZ_CHECK(!r.secret_id.empty());
  FUZZ_CHECK(!r.failover_region || !r.failover_region->empty());
  std::string target = "/vaultra/get?secretId=";
  append_encoded(target, r.secret_id);
  add(target, "versionId", r.version_id);
  add(target, "versionStage", r.version_stage);
  add(target, "roleQrn", r.role_qrn);
  add(target, "failoverRegion", r.failover_region);
  target += r.refresh_now ? "&refreshNow=true" : "&refreshNow=false";
  const auto again = parse_query_request(target);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = keystead::fuzz::as_text(data, size);
  std::string_view prefix = "/v1/";
  if (const auto nul = input.find('\0'); nul != std::string_view::npos) {
    prefix = input.substr(0, nul);
    input.remove_prefix(nul + 1);
  }

  if (const auto normal = normalise_target(input)) {
    FUZZ_CHECK(normal->path.starts_with('/'));
    const auto twice = normalise_target(normal->path);
    FUZZ_CHECK(twice && twice->path == normal->path && twice->query.empty());
  }
  if (const auto q = parse_query_request(input)) {
    check_request(*q);
  } else {
    FUZZ_CHECK(q.error().status == 400);
  }
  if (const auto p = parse_path_request(input, prefix)) {
    check_request(*p);
  } else {
    FUZZ_CHECK(p.error().status == 400 || p.error().status == 404);
  }
  return 0;
}

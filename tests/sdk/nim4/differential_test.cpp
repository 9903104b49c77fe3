// Random requests signed here and by an independent signer written in Python (hashlib, hmac and
// python3-cryptography): canonical request, string to sign and signature must agree exactly, for
// both schemes, both placements and every setting.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "sdk/credential-types/credentials.h"
#include "sdk/nim4/canonical_request.h"
#include "sdk/nim4/sign.h"
#include "sdk/nim4/signing_key.h"

namespace nimbra::nim4 {
namespace {

class Gen {
 public:
  // All values come from one seeded 64-bit Mersenne Twister, so a given seed always yields the
  // same sequence of cases.
  explicit Gen(std::uint64_t seed) : rng_(seed) {}
  // Reduces a raw draw modulo n; n must be positive.
  int below(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
  bool coin() { return below(2) == 0; }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    // The vector must not be empty.
    return v[below(static_cast<int>(v.size()))];
  }
  std::string from(std::string_view alphabet, int min_len, int max_len) {
    std::string out;
    // The length is drawn evenly from [min_len, max_len]. For example, min 4 and max 20 give one
    // of 17 lengths.
    const int n = min_len + below(max_len - min_len + 1);
    for (int i = 0; i < n; ++i) out += alphabet[below(static_cast<int>(alphabet.size()))];
    return out;
  }

 private:
  std::mt19937_64 rng_;
};

std::string random_path(Gen& g) {
  // Includes dot segments, empty segments, percent-escapes and reserved characters, so that
  // normalization and single versus double encoding are both exercised.
  const std::vector<std::string> segs{"a",   "b",       ".",      "..",    "",     "...",
                                      "x.y", "%2F",     "%2E%2E", "%20z",  "A-_~", "p:q",
                                      "@!$", "k=v;w,z", "+plus",  "%C3%A9"};
  std::string p;
  // Zero to four segments. With zero segments the path is empty, or "/" when the trailing slash is
  // added.
  const int n = g.below(5);
  for (int i = 0; i < n; ++i) p += "/" + g.pick(segs);
  // A trailing slash is added one time in four.
  if (g.below(4) == 0) p += "/";
  return p;
}

std::string random_query(Gen& g) {
  // Includes keys with no value, empty keys, an empty part, malformed escapes and repeated keys,
  // so that query canonicalization sees edge cases.
  const std::vector<std::string> parts{"a",     "b=2",   "a=1",      "=x",         "c=d+e", "e=%2B",
                                       "f=%7e", "g=%ff", "h=%C3%A9", "[x=1",       "Ax=2",  "i=/:@",
                                       "",      "j=%zz", "k==v",     "X-Qel-Foo=1"};
  std::string q;
  const int n = g.below(5);
  for (int i = 0; i < n; ++i) {
    if (i != 0) q += "&";
    q += g.pick(parts);
  }
  return q;
}

TEST(IndependentSigner, AgreesOnRandomRequests) {
  const std::filesystem::path script =
      std::filesystem::path(KEYSTEAD_SOURCE_DIR) / "tests/sdk/nim4/independent_signer.py";
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/python3"));
  Gen g(20261216);
  nlohmann::json cases = nlohmann::json::array();
  const std::vector<std::string> names{"X-Foo",
                                       "x-foo",
                                       "Content-Type",
                                       "X-Qel-Date",
                                       "User-Agent",
                                       "x-qel-user-agent",
                                       "X-Qel-Checksum-Mode",
                                       "Host",
                                       "x-tab",
                                       "authorization",
                                       "x-custom-token"};
  const std::vector<std::string> values{
      "1",   "  a   b  ",       "a\tb", "", "json/1.1", "v  \t  w", "caf\xC3\xA9",
      "x,y", "custom.host:8443"};
  for (int i = 0; i < 300; ++i) {
    // About one case in three uses the V4a scheme.
    const bool v4a = g.below(3) == 0;
    std::string scheme = g.coin() ? "https" : "http";
    const std::vector<std::string> auths{"h.example", "h.example:443", "h.example:80",
                                         "h.example:8443", "127.0.0.1:9"};
    std::string uri = scheme + "://" + g.pick(auths) + random_path(g);
    if (g.coin()) uri += "?" + random_query(g);
    std::vector<std::pair<std::string, std::string>> headers;
    const int nh = g.below(5);
    for (int j = 0; j < nh; ++j) headers.emplace_back(g.pick(names), g.pick(values));
    std::string body = g.from("abc\x01\xff{}", 0, 40);

    SigningSettings s;
    s.percent_encoding_mode = g.coin() ? PercentEncodingMode::Double : PercentEncodingMode::Single;
    s.uri_path_normalization_mode =
        g.coin() ? UriPathNormalizationMode::Enabled : UriPathNormalizationMode::Disabled;
    s.payload_checksum_kind =
        g.coin() ? PayloadChecksumKind::XQelSha256 : PayloadChecksumKind::NoHeader;
    // About one case in four excludes the session token.
    s.session_token_mode = g.below(4) == 0 ? SessionTokenMode::Exclude : SessionTokenMode::Include;
    // About one case in three signs into the query string instead of headers, with an expiry of up
    // to 99999 seconds.
    if (g.below(3) == 0) {
      s.signature_location = SignatureLocation::QueryParams;
      s.expires_in = std::chrono::seconds(g.below(100000));
    }
    // The override name also appears in the list of header names, so some requests also carry a
    // header with that same name.
    if (g.below(5) == 0) s.session_token_name_override = "x-custom-token";
    std::optional<std::string> token;
    if (g.coin()) token = g.from("ABCDEFGHtoken/+=", 4, 30);
    const std::string akid = g.from("AKIDXYZ0123", 4, 20);
    const std::string secret = g.from("abcXYZ/+=09", 10, 40);
    const std::string region = v4a ? (g.coin() ? "*" : "us-east-1,eu-west-1") : "us-east-1";
    const std::string name = g.pick(std::vector<std::string>{"vaultra", "sgl", "ixu", "s"});
    // Each case uses a fixed base plus up to 2e9 seconds, so the signing dates vary widely.
    const std::int64_t secs = 946684800 + static_cast<std::int64_t>(g.below(2000000000));
    const forgel::SystemTime time{std::chrono::seconds(secs)};

    const forgel::Identity id =
        identity_from_credentials(Credentials(akid, secret, token, std::nullopt, "test"));
    std::vector<SignableRequest::HeaderPair> pairs;
    for (const auto& [n, v] : headers) pairs.emplace_back(n, v);
    auto request =
        SignableRequest::create("POST", uri, pairs, SignableBody::bytes(std::string_view(body)));
    ASSERT_TRUE(request) << uri;
    auto params = v4a ? SigningParams::v4a_builder()
                            .identity(id)
                            .region_set(region)
                            .name(name)
                            .time(time)
                            .settings(s)
                            .build()
                      : SigningParams::v4_builder()
                            .identity(id)
                            .region(region)
                            .name(name)
                            .time(time)
                            .settings(s)
                            .build();
    ASSERT_TRUE(params);
    // The canonical request is built separately from signing so its text can be sent to the other
    // signer for comparison.
    auto canonical = CanonicalRequest::from(*request, *params);
    ASSERT_TRUE(canonical) << uri;
    auto out = sign_request(*request, *params);
    ASSERT_TRUE(out) << uri;
    const std::string text(canonical->to_string().view());

    nlohmann::json c;
    c["version"] = v4a ? "V4a" : "V4";
    c["method"] = "POST";
    c["uri"] = uri;
    c["headers"] = headers;
    std::string body_hex;
    // The body holds control and high bytes, so it is sent as lowercase hex, two digits per byte.
    for (unsigned char ch : body) {
      static constexpr char kHex[] = "0123456789abcdef";
      body_hex += kHex[ch >> 4];
      body_hex += kHex[ch & 15];
    }
    c["body_hex"] = body_hex;
    c["settings"] = {
        {"double", s.percent_encoding_mode == PercentEncodingMode::Double},
        {"normalize", s.uri_path_normalization_mode == UriPathNormalizationMode::Enabled},
        {"checksum_header", s.payload_checksum_kind == PayloadChecksumKind::XQelSha256},
        {"exclude_token", s.session_token_mode == SessionTokenMode::Exclude},
        {"location", s.signature_location == SignatureLocation::Headers ? "Headers" : "Query"},
        {"expires", s.expires_in
                        ? std::chrono::duration_cast<std::chrono::seconds>(*s.expires_in).count()
                        : 0}};
    if (s.session_token_name_override)
      c["settings"]["token_override"] = *s.session_token_name_override;
    c["creds"] = {{"akid", akid}, {"secret", secret}};
    if (token) c["creds"]["token"] = *token;
    c["region"] = region;
    c["name"] = name;
    c["time"] = secs;
    // Our canonical request, string to sign and signature are sent with each case. The Python
    // signer checks each one against its own result.
    c["ours"] = {{"canonical_request", text},
                 {"string_to_sign", string_to_sign(*params, sha256_hex(text))},
                 {"signature", out->signature()}};
    cases.push_back(std::move(c));
  }
  auto run = [&](const nlohmann::json& data, int& status) {
    // The file name carries the process id, so concurrent test processes do not write over each
    // other's input.
    const auto file = std::filesystem::temp_directory_path() /
                      ("nim4_cases_" + std::to_string(::getpid()) + ".json");
    std::ofstream(file) << data.dump();
    // stderr is merged into stdout, so any Python traceback appears in the failure message.
    const std::string cmd = "/usr/bin/python3 " + script.string() + " " + file.string() + " 2>&1";
    std::string output;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (pipe == nullptr) return output;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) output += buf;
    // pclose returns the wait status; WIFEXITED and WEXITSTATUS decode it below.
    status = ::pclose(pipe);
    std::filesystem::remove(file);
    return output;
  };
  int status = -1;
  const std::string output = run(cases, status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("300 cases, 0 disagree"), std::string::npos) << output;

  // The oracle is not vacuous: one changed header value, one changed V4 and one changed V4a
  // signature are each caught.
  nlohmann::json tampered = nlohmann::json::array();
  for (const auto& c : cases) {
    // Only the first case with at least one header is taken, and the value of its first header is
    // replaced.
    if (tampered.size() == 0 && !c["headers"].empty()) {
      auto t = c;
      t["headers"][0][1] = "tampered";
      tampered.push_back(t);
    }
  }
  bool v4_done = false, v4a_done = false;
  for (const auto& c : cases) {
    // The first V4 case and the first V4a case each get one signature changed. This relies on the
    // fixed seed giving at least one case of each version.
    bool& done = c["version"] == "V4" ? v4_done : v4a_done;
    if (done) continue;
    auto t = c;
    std::string sig = t["ours"]["signature"];
    // Changes the last hex digit of the signature: a '0' becomes '1', and any other digit becomes
    // '0'.
    sig[sig.size() - 1] = sig.back() == '0' ? '1' : '0';
    t["ours"]["signature"] = sig;
    tampered.push_back(t);
    done = true;
  }
  int bad_status = -1;
  const std::string bad_output = run(tampered, bad_status);
  // All three changed cases must be reported as disagreeing.
  EXPECT_NE(bad_output.find("3 cases, 3 disagree"), std::string::npos) << bad_output;
}

}  // namespace
}  // namespace nimbra::nim4

/*
 * Works out which host this process runs on, for telemetry, from environment variables, a
 * container task metadata endpoint, service-account token files or an instance identity document.
 * probe_identity picks a single source from the environment in a fixed order. It turns that
 * source's data into a PartialIdentity (host id, region, optional network mode, deployment type)
 * and completes it with a fresh random UUID. IdentitySources bundles the environment reader, token
 * paths, endpoints and time limits. IdentityHolder caches the first identity found, lets one probe
 * run at a time and waits 900 seconds after a failed probe before trying again.
 */
#include "common/telemetry/identity.h"

#include "base/ascii.h"
#include "common/telemetry/records.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "async/coro.h"
#include "async/semaphore.h"
#include "async/timeout.h"
#include "base/debug.h"
#include "base/number_text.h"
#include "base/utf8.h"
#include "common/logging/log.h"
#include "platform/os_error.h"
#include "platform/system_random.h"
#include "sdk/client-kit/partitions.h"

namespace keystead::telemetry {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;

constexpr std::string_view kTaskTarget =
    "nimbra_keystead_common::telemetry::identity::task_metadata";
constexpr std::string_view kTokenTarget =
    "nimbra_keystead_common::telemetry::identity::service_account";
constexpr std::string_view kLumetTarget = "nimbra_keystead_common::telemetry::identity::lumet";
constexpr std::size_t kTaskResponseLimit = 1048576;
constexpr std::string_view kPodanaDomain = "podana.nimbra.dev";
constexpr std::string_view kPodIdentityTokenFile = "podana-pod-identity-token";
constexpr std::string_view kRegularIssuerPrefix = "oidc.pda.";
constexpr std::string_view kDualStackIssuerPrefix = "oidc-pda.";
// The issuer host ends in a partition's DNS suffix: the commercial, China and EU partitions, in
// that order, as the partition table of the service clients names them.
constexpr std::string_view kIssuerPartitions[] = {"nimbra", "nimbra-cn", "nimbra-eusc"};

// Leading-dot DNS suffixes of the issuer partitions, kept in parallel lists for the regular and
// dual-stack issuer host forms.
struct IssuerSuffixes {
  std::vector<std::string> regular;
  std::vector<std::string> dual_stack;
};

// Built once, on the first call, as a function-local static. If neither the loaded partition table
// nor the built-in one can be read, both lists stay empty and no issuer host yields a region.
const IssuerSuffixes& issuer_suffixes() {
  static const IssuerSuffixes suffixes = [] {
    IssuerSuffixes out;
    auto table = nimbra::kit::load_partitions();
    if (!table) {
      // A custom table that cannot be read fails every client too; the built-in one still
      // names the issuers' partitions.
      auto builtin =
          nimbra::kit::PartitionResolver::from_json(nimbra::kit::builtin_partitions_document());
      if (!builtin) return out;
      table = std::make_shared<const nimbra::kit::PartitionResolver>(std::move(*builtin));
    }
    // The outer loop runs over kIssuerPartitions, so the suffix order is that list's order, not
    // the table's. A partition missing from the table adds nothing to either list.
    for (auto id : kIssuerPartitions) {
      for (const auto& p : (*table)->partitions()) {
        if (p.id != id) continue;
        out.regular.push_back("." + p.outputs.dns_suffix);
        out.dual_stack.push_back("." + p.outputs.dual_stack_dns_suffix);
        break;
      }
    }
    return out;
  }();
  return suffixes;
}

// The metadata URI variable must start with this prefix; task_metadata_path strips it to get the
// id.
std::string task_prefix() { return fmt::format("http://{}/v4/", kTaskMetadataAddress); }

bool set_and_nonempty(const std::optional<std::string>& v) { return v && !v->empty(); }

// Returns the string at pointer p, or nullopt when the path is absent or its value is not a
// string.
std::optional<std::string> json_text(const Json& j, const Json::json_pointer& p) {
  if (!j.contains(p)) return std::nullopt;
  const auto& v = j.at(p);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// Returns the one NetworkMode shared by every network of every container. Containers that are not
// objects or lack a non-empty Networks array are skipped. A network that is not an object, a
// missing or non-string NetworkMode, or two different modes make the result nullopt, and so does
// finding no network at all.
std::optional<std::string> network_mode_of(const Json& containers) {
  if (!containers.is_array()) return std::nullopt;
  std::optional<std::string> mode;
  for (const auto& c : containers) {
    if (!c.is_object()) continue;
    auto it = c.find("Networks");
    if (it == c.end() || !it->is_array() || it->empty()) continue;
    for (const auto& n : *it) {
      if (!n.is_object()) return std::nullopt;
      auto m = n.find("NetworkMode");
      if (m == n.end() || !m->is_string()) return std::nullopt;
      if (!mode)
        mode = m->get<std::string>();
      else if (*mode != m->get<std::string>())
        return std::nullopt;
    }
  }
  return mode;
}

// Simple, hyphenated, braced and URN forms, any case; lower-case hyphenated out.
std::optional<std::string> parse_uuid(std::string_view text) {
  // The "urn:uuid:" prefix is matched in any letter case and stripped before the length checks.
  if (text.size() >= 9) {
    std::string lower(text.substr(0, 9));
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "urn:uuid:") text.remove_prefix(9);
  }
  // A 38-character braced form keeps its 36 inner characters and then goes through the hyphenated
  // branch below.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  std::string digits;
  // 32 characters are taken as bare digits. 36 characters must have hyphens at positions 8, 13, 18
  // and 23, which are dropped. Any other length fails.
  if (text.size() == 32) {
    digits = text;
  } else if (text.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash) {
        if (text[i] != '-') return std::nullopt;
      } else {
        digits.push_back(text[i]);
      }
    }
  } else {
    return std::nullopt;
  }
  std::string out;
  // Each of the 32 digits must be hex. Hyphens are put back before digits 8, 12, 16 and 20 to give
  // the 8-4-4-4-12 layout, in lower case.
  for (std::size_t i = 0; i < 32; ++i) {
    if (base::hex_value(digits[i]) < 0) return std::nullopt;
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(digits[i]))));
  }
  return out;
}

// Either body holds what follows the headers of a 200 response, or error says why the fetch
// failed.
struct TaskFetch {
  std::optional<std::string> body;
  std::string error;
};

// A minimal HTTP/1.0 exchange on one TCP connection to the fixed endpoint.
async::Future<TaskFetch> fetch_task_metadata(std::string host, std::uint16_t port,
                                             std::string path) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) co_return TaskFetch{std::nullopt, ec.message()};
  const asio::ip::tcp::endpoint endpoint(address, port);
  // Opened here rather than by the connect, so that no child process ever inherits it.
  socket.open(endpoint.protocol(), ec);
  if (ec) co_return TaskFetch{std::nullopt, ec.message()};
  platform::set_close_on_exec(socket.native_handle());
  // Failures come back as values through as_tuple rather than as exceptions, so each one becomes a
  // TaskFetch error.
  std::tie(ec) = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return TaskFetch{std::nullopt, ec.message()};
  // Under HTTP/1.0 the server closes the connection after the response, and the read loop below
  // stops on that end of file.
  std::string request =
      fmt::format("GET {} HTTP/1.0\r\nHost: {}\r\n\r\n", path, kTaskMetadataAddress);
  std::size_t n = 0;
  std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(request),
                                               asio::as_tuple(asio::use_awaitable));
  if (ec) co_return TaskFetch{std::nullopt, ec.message()};
  std::string response;
  // The buffer is one byte past the limit, so a response that fills it is known to exceed the
  // limit.
  response.resize(kTaskResponseLimit + 1);
  std::size_t got = 0;
  // Reads until end of file or until the buffer is full. Bytes from the read that reports end of
  // file are counted before the break.
  while (got < response.size()) {
    std::tie(ec, n) =
        co_await socket.async_read_some(asio::buffer(response.data() + got, response.size() - got),
                                        asio::as_tuple(asio::use_awaitable));
    got += n;
    if (ec == asio::error::eof) break;
    if (ec) co_return TaskFetch{std::nullopt, ec.message()};
  }
  if (got > kTaskResponseLimit) co_return TaskFetch{std::nullopt, "response too large"};
  response.resize(got);
  if (!base::is_valid_utf8(response))
    co_return TaskFetch{std::nullopt, fmt::format("invalid utf-8 sequence of 1 bytes from index {}",
                                                  base::valid_utf8_prefix(response))};
  // The headers end at the first blank line; the body is everything after those four bytes.
  auto end = response.find("\r\n\r\n");
  if (end == std::string::npos) co_return TaskFetch{std::nullopt, "response has no end of headers"};
  std::string_view head(response.data(), end);
  // Second word of the head, split at runs of Unicode white space (the head is valid UTF-8).
  std::optional<std::string> status;
  {
    std::size_t i = 0, word = 0;
    // The character at `at` is white space; `next` is set past it either way.
    auto space_at = [&head](std::size_t at, std::size_t& next) {
      next = at;
      return base::is_unicode_white_space(base::decode_utf8_at(head, next));
    };
    std::size_t next = 0;
    while (i < head.size()) {
      while (i < head.size() && space_at(i, next)) i = next;
      const std::size_t start = i;
      while (i < head.size() && !space_at(i, next)) i = next;
      // For example, the head "HTTP/1.0 200 OK" gives the words "HTTP/1.0" and "200", so status is
      // "200".
      if (i > start && ++word == 2) {
        status = std::string(head.substr(start, i - start));
        break;
      }
    }
  }
  // Only an exact "200" passes. The error text shows the quoted status, or None when the head had
  // fewer than two words.
  if (status != "200") {
    co_return TaskFetch{
        std::nullopt,
        fmt::format("HTTP status {}", status ? fmt::format("Some({})", base::debug_quoted(*status))
                                             : std::string("None"))};
  }
  co_return TaskFetch{response.substr(end + 4), {}};
}

async::Future<void> wait_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Runs only when the variable names a URI of the expected form. The fetch is raced against
// task_metadata_timeout, and any failure is logged at debug level and gives nullopt rather than an
// error.
async::Future<std::optional<PartialIdentity>> task_metadata_source(const IdentitySources& s) {
  auto variable = s.env("DOCKRA_CONTAINER_METADATA_URI_V4");
  auto path = variable ? task_metadata_path(*variable) : std::nullopt;
  if (!path) {
    logging::debug(kTaskTarget, "Dockra task metadata: URI is not {}<id>", task_prefix());
    co_return std::nullopt;
  }
  auto work = fetch_task_metadata(s.task_metadata_host, s.task_metadata_port, *path);
  auto timer = wait_for(s.task_metadata_timeout);
  // When the timer wins, the result is empty, which is the no-answer case below.
  auto raced = async::run_with_timeout(std::move(work), std::move(timer));
  auto fetched = co_await std::move(raced);
  if (!fetched) {
    logging::debug(kTaskTarget, "Dockra task metadata: no answer within {}",
                   base::duration_text(s.task_metadata_timeout));
    co_return std::nullopt;
  }
  if (!fetched->body) {
    logging::debug(kTaskTarget, "Dockra task metadata: {}", fetched->error);
    co_return std::nullopt;
  }
  co_return identity_from_task(*fetched->body);
}

// Token files are tried in order, and the first whose claims give an identity wins. Unreadable
// files are logged; undecodable payloads and unusable claims pass on to the next file without a
// log line.
std::optional<PartialIdentity> service_account_source(const IdentitySources& s) {
  for (const auto& path : s.token_files) {
    auto token = read_token_file(path);
    if (!token) {
      logging::debug(kTokenTarget, "Podana service account token {}: {}", path,
                     token.error().text());
      continue;
    }
    auto payload = decode_token_payload(*token);
    if (!payload) continue;
    if (auto id = identity_from_token_claims(*payload)) return id;
  }
  return std::nullopt;
}

}  // namespace

IdentitySources IdentitySources::system() {
  IdentitySources s;
  // A value that is not valid UTF-8 is treated as unset.
  s.env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v || !base::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
  };
  s.token_files = {
      "/var/run/secrets/kubernetes.io/serviceaccount/token",
      fmt::format("/var/run/secrets/{}/serviceaccount/token", kPodanaDomain),
      fmt::format("/var/run/secrets/pods.{}/serviceaccount/{}", kPodanaDomain,
                  kPodIdentityTokenFile),
  };
  return s;
}

// True only when the variable is exactly "true" in any letter case; any other value, such as "1"
// or "yes", leaves metadata enabled.
bool metadata_disabled(const IdentitySources& sources) {
  auto v = sources.env("NIMBRA_VEXO_METADATA_DISABLED");
  if (!v || v->size() != 4) return false;
  std::string lower = *v;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "true";
}

// Needs a JSON object with non-empty string instanceId and region. The instance id becomes the
// host id.
std::optional<PartialIdentity> identity_from_document(std::string_view text) {
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto id = doc.find("instanceId");
  auto region = doc.find("region");
  if (id == doc.end() || region == doc.end() || !id->is_string() || !region->is_string())
    return std::nullopt;
  auto host = id->get<std::string>();
  auto r = region->get<std::string>();
  if (host.empty() || r.empty()) return std::nullopt;
  return PartialIdentity{std::move(host), std::move(r), std::nullopt, DeploymentType::Vexo};
}

// For example, with the variable set to task_prefix() + "abc-123", the result is
// "/v4/abc-123/task". The id after the prefix must be non-empty and hold only ASCII letters,
// digits and hyphens.
std::optional<std::string> task_metadata_path(std::string_view variable) {
  const auto prefix = task_prefix();
  if (variable.size() <= prefix.size() || !variable.starts_with(prefix)) return std::nullopt;
  auto id = variable.substr(prefix.size());
  for (char c : id) {
    if (!(base::ascii_is_alnum(static_cast<unsigned char>(c)) || c == '-')) return std::nullopt;
  }
  return fmt::format("/v4/{}/task", id);
}

std::optional<PartialIdentity> identity_from_task(std::string_view body) {
  Json doc = Json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto qrn_it = doc.find("TaskQRN");
  if (qrn_it == doc.end() || !qrn_it->is_string()) return std::nullopt;
  std::string qrn = qrn_it->get<std::string>();
  std::vector<std::string_view> fields;
  std::string_view rest = qrn;
  // Splits at every colon and keeps empty fields, so "a::b" gives three fields.
  for (;;) {
    auto colon = rest.find(':');
    fields.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  // For example, "qrn:p:dockra:r1:123:task/c1/t9" has six fields, region "r1" and task id "t9".
  // The whole QRN, not the task id, becomes the host id.
  if (fields.size() != 6 || fields[0] != "qrn" || fields[2] != "dockra" ||
      !fields[5].starts_with("task/"))
    return std::nullopt;
  // With no slash after "task/", the whole remainder is the task id.
  auto resource = fields[5].substr(5);
  auto slash = resource.rfind('/');
  auto task_id = slash == std::string_view::npos ? resource : resource.substr(slash + 1);
  if (task_id.empty() || fields[3].empty()) return std::nullopt;
  std::string region(fields[3]);
  auto containers = doc.find("Containers");
  // The network mode is optional, so a missing or inconsistent Containers list still yields an
  // identity.
  std::optional<std::string> mode =
      containers == doc.end() ? std::nullopt : network_mode_of(*containers);
  return PartialIdentity{std::move(qrn), std::move(region), std::move(mode),
                         DeploymentType::Dockra};
}

// The host has the form prefix + region + suffix. For example, with a table suffix ".x",
// "oidc.pda.r1.x" gives "r1" if is_valid_region accepts it. Suffixes are tried in partition order,
// and the first valid region wins.
std::optional<std::string> region_from_issuer_host(std::string_view host) {
  auto try_form = [&](std::string_view prefix,
                      const std::vector<std::string>& suffixes) -> std::optional<std::string> {
    for (auto suffix : suffixes) {
      // The strict size check leaves at least one character for the region between prefix and
      // suffix.
      if (host.size() > prefix.size() + suffix.size() && host.ends_with(suffix)) {
        auto region = host.substr(prefix.size(), host.size() - prefix.size() - suffix.size());
        if (is_valid_region(region)) return std::string(region);
      }
    }
    return std::nullopt;
  };
  // The two prefixes differ in their fifth character, so a host matches at most one form.
  if (host.starts_with(kRegularIssuerPrefix))
    return try_form(kRegularIssuerPrefix, issuer_suffixes().regular);
  if (host.starts_with(kDualStackIssuerPrefix))
    return try_form(kDualStackIssuerPrefix, issuer_suffixes().dual_stack);
  return std::nullopt;
}

// The host id is "namespace/pod name/pod uid", with the uid in lower-case hyphenated form.
std::optional<PartialIdentity> identity_from_token_claims(std::string_view payload) {
  Json doc = Json::parse(payload, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  // Each pointer walks nested keys: "/kubernetes.io/pod/name" reads the "name" member of the "pod"
  // object inside the "kubernetes.io" object.
  auto ns = json_text(doc, Json::json_pointer("/kubernetes.io/namespace"));
  auto pod = json_text(doc, Json::json_pointer("/kubernetes.io/pod/name"));
  auto uid = json_text(doc, Json::json_pointer("/kubernetes.io/pod/uid"));
  // uid may still be empty here; parse_uuid rejects that below.
  if (!ns || !pod || !uid || ns->empty() || pod->empty()) return std::nullopt;
  auto iss_it = doc.find("iss");
  if (iss_it == doc.end() || !iss_it->is_string()) return std::nullopt;
  std::string iss = iss_it->get<std::string>();
  if (iss.size() < 8 || !iss.starts_with("https://")) return std::nullopt;
  std::string_view rest = std::string_view(iss).substr(8);
  auto at = rest.find("/id/");
  if (at == std::string_view::npos) return std::nullopt;
  auto cluster = rest.substr(at + 4);
  if (cluster.empty()) return std::nullopt;
  for (char c : cluster)
    if (base::hex_value(c) < 0) return std::nullopt;
  auto region = region_from_issuer_host(rest.substr(0, at));
  if (!region) return std::nullopt;
  auto pod_uid = parse_uuid(*uid);
  if (!pod_uid) return std::nullopt;
  return PartialIdentity{fmt::format("{}/{}/{}", *ns, *pod, *pod_uid), std::move(*region),
                         std::nullopt, DeploymentType::Podana};
}

// Takes sixteen bytes from the system random source; the process aborts if it cannot supply them.
std::string random_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  if (!platform::fill_system_random(b)) std::abort();
  // Sets the version nibble to 4 and the top two bits of byte 8 to binary 10, the variant bits of
  // a random UUID.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
      "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

// Uses only the first source whose environment marker is present, even when that source then
// fails.
async::Future<std::optional<HostIdentity>> probe_identity(IdentitySources s) {
  std::optional<PartialIdentity> partial;
  auto name = s.env("NIMBRA_ZEPHRA_FUNCTION_NAME");
  // Each variable is read only when the one before it is set. All three must be non-empty to build
  // the "name:version" host id.
  auto version = name ? s.env("NIMBRA_ZEPHRA_FUNCTION_VERSION") : std::nullopt;
  auto region = version ? s.env("NIMBRA_REGION") : std::nullopt;
  if (set_and_nonempty(name) && set_and_nonempty(version) && set_and_nonempty(region)) {
    partial = PartialIdentity{fmt::format("{}:{}", *name, *version), *region, std::nullopt,
                              DeploymentType::Zephra};
  } else if (s.env("DOCKRA_CONTAINER_METADATA_URI_V4")) {
    partial = co_await task_metadata_source(s);
  } else if (s.env("DOCKRA_CONTAINER_METADATA_URI")) {
    co_return std::nullopt;
  } else if (s.env("KUBERNETES_SERVICE_HOST")) {
    partial = service_account_source(s);
    if (!partial)
      logging::debug(kIdentityTarget, "Podana: no service account token is from an Podana pod");
  } else if (metadata_disabled(s) || !s.instance_document) {
    co_return std::nullopt;
  } else {
    // One limit around the whole call, so a slow token request or retries cannot stretch it.
    auto asking = s.instance_document();
    auto timer = wait_for(s.instance_document_limit);
    auto raced = async::run_with_timeout(std::move(asking), std::move(timer));
    auto answer = co_await std::move(raced);
    if (!answer || answer->timed_out) {
      logging::debug(kLumetTarget, "Lumet instance identity document: no answer within {}",
                     base::duration_text(s.instance_document_limit));
    } else if (!answer->text) {
      logging::debug(kLumetTarget, "Lumet instance identity document: {}", answer->error);
    } else {
      partial = identity_from_document(*answer->text);
    }
  }
  // Each successful probe gets a freshly drawn random UUID on top of the partial identity.
  if (!partial) co_return std::nullopt;
  co_return HostIdentity{std::move(partial->host_id), std::move(partial->region), random_uuid_v4(),
                         std::move(partial->network_mode), partial->deployment_type};
}

// Shared by the holder and each running get(). The permit lets one caller probe at a time; the
// mutex guards identity and last_failure.
struct IdentityHolder::State {
  async::AsyncSemaphore permit{1};
  std::mutex mutex;
  std::optional<HostIdentity> identity;
  std::optional<std::chrono::steady_clock::time_point> last_failure;
};

IdentityHolder::IdentityHolder(Probe probe, Clock clock, std::string_view log_target)
    : probe_(std::move(probe)),
      clock_(std::move(clock)),
      log_target_(log_target),
      state_(std::make_shared<State>()) {}

// Once an identity is found, it is returned from then on without probing. Concurrent callers queue
// on the permit and re-check under the mutex, so a queued caller returns the stored identity
// instead of probing again. After a failure, callers within 900 seconds of it, by the injected
// clock, get nullopt at once.
async::Future<std::optional<HostIdentity>> IdentityHolder::get() {
  // The local copy of the shared pointer keeps State alive across the suspensions below.
  auto state = state_;
  {
    std::lock_guard lock(state->mutex);
    if (state->identity) co_return state->identity;
  }
  auto acquire = state->permit.acquire();
  auto permit = co_await std::move(acquire);
  {
    std::lock_guard lock(state->mutex);
    if (state->identity) co_return state->identity;
    if (state->last_failure && clock_() - *state->last_failure < std::chrono::seconds(900))
      co_return std::nullopt;
  }
  auto probe = probe_();
  auto found = co_await std::move(probe);
  // The mutex is not held while the probe runs; it is taken again to store the result, while the
  // permit is still held.
  std::lock_guard lock(state->mutex);
  if (found) {
    state->identity = found;
    co_return found;
  }
  logging::warn(log_target_, "Telemetry identity: {}", kIdentityUnavailable);
  state->last_failure = clock_();
  co_return std::nullopt;
}

}  // namespace keystead::telemetry

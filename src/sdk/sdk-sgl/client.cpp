/*
 * Sets up the certificate service client and its one operation, ExportCertificate. Static tables
 * hold the endpoint decision tree (conditions, results and nodes) and the service description that
 * config_builder and config_from_sdk pass to the kit. The description's extension hook stores a
 * randomly seeded IdempotencyTokenProvider in each service layer. export_certificate_info builds
 * the operation once from three pieces: ser_export_certificate_input, which turns the input into a
 * JSON body; read_export_certificate_output, which reads a success answer; and the kit's JSON
 * error reader. ExportCertificateErrorTag::read_members supplies the throttling reasons an error
 * body may carry.
 */
#include "sdk/sdk-sgl/client.h"

#include "sdk/runtime/invocation_id.h"


#include "sdk/client-kit/internal/typed_send.h"
#include "sdk/client-kit/json_reading.h"
#include "sdk/client-kit/protocol.h"
#include "sdk/forgel-json/serialize.h"
#include "sdk/forgel-types/base64.h"
#include "sdk/forgel-types/debug_lock.h"

namespace nimbra::sgl {

namespace {

using kit::Condition;
using kit::Domain;
using kit::error_row;
using kit::result_ref;
using kit::ResultRow;
using kit::url_row;

// Each node row's first number picks a condition by its position in this array, so reordering the
// array changes the test that every node makes.
constexpr kit::ConditionRow kConditions[] = {
    {Condition::EndpointSet},
    {Condition::PartitionFound},
    {Condition::ServiceTypeIs, "SGL-ACME"},
    {Condition::PartitionNameIs, "nimbra"},
    {Condition::UseFips},
    {Condition::UseDualStack},
    {Condition::PartitionNameIs, "nimbra-us-gov"},
};

// Results are picked by their position through result_ref. For example, result_ref(10) is the
// region error, reached when no partition is found for the region.
constexpr ResultRow kResults[] = {
    error_row("No endpoint rule matched"),
    ResultRow{ResultRow::Kind::EndpointText},
    error_row("FIPS endpoints are not available for ACME operations"),
    url_row("sgl-acme", Domain::DualStackDnsSuffix),
    error_row("ACME operations are only available in commercial Nimbra partitions"),
    url_row("sgl-fips", Domain::DualStackDnsSuffix),
    url_row("sgl", Domain::Commercial),
    url_row("sgl-fips", Domain::DnsSuffix),
    url_row("sgl", Domain::DualStackDnsSuffix),
    url_row("sgl", Domain::DnsSuffix),
    error_row("Region must be set to resolve an endpoint."),
};

// Nodes numbered from 1 (node k is entry k - 1); node 1 is the terminal.
constexpr kit::NodeRow kNodes[] = {
    {-1, 1, -1},
    {0, result_ref(1), 3},
    {1, 4, result_ref(10)},
    {2, 9, 5},
    {4, 7, 6},
    {5, result_ref(8), result_ref(9)},
    {5, result_ref(5), 8},
    {6, result_ref(6), result_ref(7)},
    {3, 10, result_ref(4)},
    {4, result_ref(2), result_ref(3)},
};

// Each node row reads as: the condition, then the next step when it holds, then the next step when
// it does not. A plain number goes to another node and result_ref goes to a result. With no
// endpoint set, a partition found, a service type other than SGL-ACME, FIPS off and dual stack on,
// the walk is node 2, 3, 4, 5, 6 and ends at result 8, "sgl" on the dual-stack suffix. With the
// ACME type in a partition other than "nimbra", it ends at the commercial-only error.
constexpr kit::RuleSet kRules{kConditions, kResults, kNodes};

// The service layer runs this hook when it is built. Each call to random() makes a new State, so
// service layers never share a generator or its mutex.
void store_idempotency_token_provider(forgel::Layer& layer) {
  layer.store_put(IdempotencyTokenProvider::random());
}

// These names label the service for configuration lookup, retries, metrics and the layered config.
// rules points at the table above, so endpoint_rules returns this same tree.
constexpr kit::ServiceInfo kService{
    .service_name = "SGL",
    .service_id = "sgl",
    .version = "1.109.0",
    .signing_name = "sgl",
    .config_key = "SGL",
    .retry_partition = "sgl",
    .metrics_scope = "nimbra-sdk-sgl",
    .config_layer = "nimbra_sdk_sgl::config::Config",
    .rules = &kRules,
    .service_layer = "Sigilon",
    .override_layer = "nimbra_sdk_sgl::config::ConfigOverrideRuntimePlugin",
    .crate = "nimbra_sdk_sgl",
    .extend_service_layer = store_idempotency_token_provider,
};

namespace r = kit::json;

}  // namespace

// Either token is set, for a fixed provider, or rng holds the generator state of a random one. The
// mutex and rng are mutable so the const make_idempotency_token can lock and draw. Copies of a
// provider share one State through the shared pointer.
struct IdempotencyTokenProvider::State {
  std::optional<std::string> token;  // a fixed token; otherwise the generator below
  mutable std::mutex mutex;
  mutable std::uint64_t rng = 0;
};

namespace {

// Refers to the rng value so debug_fmt can print it inside the locked wrapper without copying
// State. It must not outlive the State it refers to.
struct RngState {
  const std::uint64_t& state;
};
void debug_fmt(forgel::DebugFormatter& f, const RngState& r) {
  forgel::DebugTuple(f, "Rng").field(r.state).finish();
}

}  // namespace

IdempotencyTokenProvider IdempotencyTokenProvider::random() {
  return with_seed(nimbra::runtime::random_id_seed());
}

// The seed becomes the initial generator state. token stays empty, which selects the generator
// path in make_idempotency_token.
IdempotencyTokenProvider IdempotencyTokenProvider::with_seed(std::uint64_t seed) {
  auto state = std::make_shared<State>();
  state->rng = seed;
  return IdempotencyTokenProvider(std::move(state));
}

// A fixed provider returns the same token on every call and never takes the mutex.
IdempotencyTokenProvider IdempotencyTokenProvider::fixed(std::string token) {
  auto state = std::make_shared<State>();
  state->token = std::move(token);
  return IdempotencyTokenProvider(std::move(state));
}

// The fixed token is only read after construction, so it is returned without locking. The
// generator path holds the mutex, so concurrent calls through copies that share this State draw
// one after another.
std::string IdempotencyTokenProvider::make_idempotency_token() const {
  if (state_->token) return *state_->token;
  std::lock_guard lock(state_->mutex);
  return nimbra::runtime::next_uuid_v4(state_->rng);
}

// Prints the fixed token when there is one. Otherwise it prints the generator state, passed to the
// formatter through DebugLocked together with the mutex.
void debug_fmt(forgel::DebugFormatter& f, const IdempotencyTokenProvider& p) {
  const auto& state = *p.state_;
  f.write("IdempotencyTokenProvider { inner: ");
  if (state.token) {
    forgel::DebugTuple(f, "Static").field(*state.token).finish();
  } else {
    const RngState rng{state.rng};
    forgel::DebugTuple(f, "Random").field(forgel::DebugLocked{state.mutex, rng}).finish();
  }
  f.write(" }");
}

// These accessors all expose the same static tables, so every builder and client for this service
// shares one description and one rule set.
const kit::ServiceInfo& service_info() { return kService; }
const kit::RuleSet& endpoint_rules() { return kRules; }
kit::ConfigBuilder config_builder() { return kit::ConfigBuilder(kService); }
kit::ConfigBuilder config_from_sdk(const types::SdkConfig& sdk) {
  return kit::ConfigBuilder::from_sdk_config(kService, sdk);
}

// Only present fields are written; absent ones are left out rather than written as null. The
// passphrase goes out as base64 of its bytes. Base64 output holds only letters, digits, '+', '/'
// and '=', so it needs no JSON escaping and can be written verbatim.
std::string ser_export_certificate_input(const ExportCertificateInput& input) {
  std::string out;
  forgel::json::JsonObjectWriter o(out);
  if (input.certificate_qrn) o.key("CertificateQrn").string(*input.certificate_qrn);
  if (input.passphrase) {
    const std::string_view p = input.passphrase->view();
    // The encoded passphrase is as secret as the passphrase: wiped once written.
    SecretString encoded(forgel::base64::encode(p));
    o.key("Passphrase").string_verbatim(encoded.view());
  }
  o.finish();
  return out;
}

// Member names are matched exactly, and any other name returns false, declining it. The private
// key is read as secret text. A body that fails to parse becomes the operation's unreadable-answer
// error and yields no output. The request id is taken from the headers only after the body reads
// cleanly.
std::expected<ExportCertificateOutput, ExportCertificateError> read_export_certificate_output(
    const forgel::Headers& headers, std::string_view body) {
  ExportCertificateOutput out;
  auto read = r::top_level(body, [&](r::PeekableTokens& t, std::string_view name) -> r::Read<bool> {
    if (name == "Certificate") return r::assign(out.certificate, r::text(t));
    if (name == "CertificateChain") return r::assign(out.certificate_chain, r::text(t));
    if (name == "PrivateKey") return r::assign(out.private_key, r::secret_text(t));
    return false;
  });
  if (!read)
    return std::unexpected(kit::unreadable<ExportCertificateError>(std::move(read).error()));
  out.request_id = kit::request_id_of(headers);
  return out;
}

std::expected<forgel::instances::SharedExceptionMembers, BoxError>
ExportCertificateErrorTag::read_members(std::string_view code, std::string_view body) {
  // Only ThrottlingException carries extra members. Every other code returns an empty pointer,
  // which is success with nothing to add, not an error.
  if (code != "ThrottlingException") return nullptr;
  auto members = std::make_shared<ThrottlingExceptionMembers>();
  // Only throttlingReasons is read at the top level. Inside each list entry, only reason and
  // resource are kept; other names return false.
  auto read = r::top_level(body, [&](r::PeekableTokens& t, std::string_view name) -> r::Read<bool> {
    if (name != "throttlingReasons") return false;
    return r::assign(
        members->throttling_reasons,
        r::record_list<ThrottlingReason>(t, 1, [](r::PeekableTokens& t, std::uint32_t depth) {
          return r::record<ThrottlingReason>(
              t, depth,
              [&](ThrottlingReason& v, std::string_view m, std::uint32_t) -> r::Read<bool> {
                if (m == "reason") return r::assign(v.reason, r::text(t));
                if (m == "resource") return r::assign(v.resource, r::text(t));
                return false;
              });
        }));
  });
  // A parse failure is boxed as a DeserializeError. Members read so far are dropped along with the
  // shared pointer.
  if (!read) {
    return std::unexpected(std::make_unique<r::DeserializeError>(std::move(read).error()));
  }
  return members;
}

// Built once on the first call (a function-local static) and reused by every ExportCertificate
// call. The params require a region and a service type, which the endpoint tree tests at its
// PartitionFound and ServiceTypeIs nodes.
const kit::OperationInfo& export_certificate_info() {
  // This service's error bodies name their message "message".
  static const kit::OperationInfo s =
      kit::make_operation<ExportCertificateInput, ExportCertificateOutput, ExportCertificateError>(
          {.crate = "nimbra_sdk_sgl",
           .name = "ExportCertificate",
           .sensitive_output = true,
           .params = {{.region_required = true, .service_type_required = true}, "SGL"}},
          kit::json_rpc_writer("Sigilon.ExportCertificate", ser_export_certificate_input),
          read_export_certificate_output, kit::json_error_lower_message<ExportCertificateError>);
  return s;
}

}  // namespace nimbra::sgl

// This explicit instantiation compiles the FluentBuilder members for this operation in this file.
template class nimbra::kit::FluentBuilder<nimbra::sgl::ExportCertificateInput,
                                          nimbra::sgl::ExportCertificateOutput,
                                          nimbra::sgl::ExportCertificateError>;

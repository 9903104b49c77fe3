#include "sdk/sdk-vaultra/client.h"

#include "sdk/client-kit/internal/typed_send.h"
#include "sdk/client-kit/protocol.h"
#include "sdk/sdk-vaultra/serde.h"

namespace nimbra::vaultra {

namespace {

using kit::Condition;
using kit::ConditionRow;
using kit::Domain;
using kit::NodeRow;
using kit::result_ref;
using kit::ResultRow;

constexpr ConditionRow kConditions[] = {
    {Condition::EndpointSet},
    {Condition::RegionSet},
    {Condition::PartitionFound},
    {Condition::UseFips},
    {Condition::UseDualStack},
    {Condition::PartitionSupportsDualStack},
    {Condition::PartitionSupportsFips},
    {Condition::PartitionNameIs, "nimbra"},
    {Condition::PartitionNameIs, "nimbra-cn"},
    {Condition::PartitionNameIs, "nimbra-us-gov"},
};

constexpr ResultRow error_row(std::string_view message) {
  return ResultRow{ResultRow::Kind::Error, message};
}
constexpr ResultRow url_row(std::string_view prefix, Domain domain) {
  return ResultRow{ResultRow::Kind::Url, prefix, true, domain};
}

constexpr ResultRow kResults[] = {
    error_row("No endpoint rule matched"),
    error_row("Invalid Configuration: FIPS and custom endpoint are not supported"),
    error_row("Invalid Configuration: Dualstack and custom endpoint are not supported"),
    ResultRow{ResultRow::Kind::EndpointText},
    url_row("vaultra-fips", Domain::Commercial),
    url_row("vaultra-fips", Domain::DualStackDnsSuffix),
    error_row("FIPS and DualStack are enabled, but this partition does not support one or both"),
    url_row("vaultra-fips", Domain::DnsSuffix),
    error_row("FIPS is enabled but this partition does not support FIPS"),
    url_row("vaultra", Domain::Commercial),
    url_row("vaultra", Domain::China),
    url_row("vaultra", Domain::DualStackDnsSuffix),
    error_row("DualStack is enabled but this partition does not support DualStack"),
    url_row("vaultra", Domain::DnsSuffix),
    error_row("Invalid Configuration: Missing Region"),
};

constexpr NodeRow kNodes[] = {
    {-1, 1, -1},
    {0, 17, 3},
    {1, 4, result_ref(14)},
    {2, 5, result_ref(14)},
    {3, 11, 6},
    {4, 7, result_ref(13)},
    {5, 8, result_ref(12)},
    {7, result_ref(9), 9},
    {8, result_ref(10), 10},
    {9, result_ref(9), result_ref(11)},
    {4, 13, 12},
    {6, result_ref(7), result_ref(8)},
    {5, 14, result_ref(6)},
    {6, 15, result_ref(6)},
    {7, result_ref(4), 16},
    {9, result_ref(4), result_ref(5)},
    {3, result_ref(1), 18},
    {4, result_ref(2), result_ref(3)},
};

constexpr kit::RuleSet kRules{kConditions, kResults, kNodes};

constexpr kit::ServiceInfo kService{
    .service_name = "Vaultra",
    .service_id = "vaultra",
    .version = "1.110.0",
    .signing_name = "vaultra",
    .config_key = "Vaultra",
    .retry_partition = "vaultra",
    .metrics_scope = "nimbra-sdk-vaultra",
    .config_layer = "nimbra_sdk_vaultra::config::Config",
    .rules = &kRules,
};

constexpr std::string_view kContentType = "application/x-qel-json-1.1";

template <class In>
forgel::SharedRequestSerializer json_writer(std::string_view name, std::string_view target,
                                            std::string (*write)(const In&)) {
  return std::make_shared<kit::RequestWriter<In>>(name, [target, write](const In& in) {
    return kit::json_rpc_request(kContentType, target, write(in));
  });
}

template <class Out, class Err>
forgel::SharedResponseDeserializer json_reader(
    std::string_view name,
    std::expected<Out, Err> (*read)(const forgel::Headers&, std::string_view)) {
  return std::make_shared<kit::ResponseReader<Out, Err>>(name, read, kit::json_error<Err>);
}

template <class In, class Out, class Err>
kit::OperationSpec make_operation(
    std::string_view name, std::string_view input_type, std::string_view target, bool sensitive,
    std::string (*write)(const In&),
    std::expected<Out, Err> (*read)(const forgel::Headers&, std::string_view),
    std::string_view serializer_name, std::string_view deserializer_name) {
  kit::OperationSpec s;
  s.name = name;
  s.input_type = input_type;
  s.sensitive_output = sensitive;
  s.serializer = json_writer<In>(serializer_name, target, write);
  s.deserializer = json_reader<Out, Err>(deserializer_name, read);
  s.input_type_id = forgel::TypeId::of<In>();
  s.classifiers = kit::operation_classifiers<Err>();
  return s;
}

}  // namespace

const kit::ServiceInfo& service_info() { return kService; }
const kit::RuleSet& endpoint_rules() { return kRules; }

kit::ConfigBuilder config_builder() { return kit::ConfigBuilder(kService); }
kit::ConfigBuilder config_from_sdk(const types::SdkConfig& sdk) {
  return kit::ConfigBuilder::from_sdk_config(kService, sdk);
}

const kit::OperationSpec& get_secret_value_spec() {
  static const kit::OperationSpec s =
      make_operation<GetSecretValueInput, GetSecretValueOutput, GetSecretValueError>(
          "GetSecretValue", "GetSecretValueInput", "vaultra.GetSecretValue", true,
          ser_get_secret_value_input, read_get_secret_value_output,
          "GetSecretValueRequestSerializer", "GetSecretValueResponseDeserializer");
  return s;
}

const kit::OperationSpec& describe_secret_spec() {
  static const kit::OperationSpec s =
      make_operation<DescribeSecretInput, DescribeSecretOutput, DescribeSecretError>(
          "DescribeSecret", "DescribeSecretInput", "vaultra.DescribeSecret", false,
          ser_describe_secret_input, read_describe_secret_output, "DescribeSecretRequestSerializer",
          "DescribeSecretResponseDeserializer");
  return s;
}

const kit::OperationSpec& batch_get_secret_value_spec() {
  static const kit::OperationSpec s =
      make_operation<BatchGetSecretValueInput, BatchGetSecretValueOutput, BatchGetSecretValueError>(
          "BatchGetSecretValue", "BatchGetSecretValueInput", "vaultra.BatchGetSecretValue", true,
          ser_batch_get_secret_value_input, read_batch_get_secret_value_output,
          "BatchGetSecretValueRequestSerializer", "BatchGetSecretValueResponseDeserializer");
  return s;
}

std::expected<Client, forgel::BoxError> Client::from_conf(kit::Config config) {
  auto inner = kit::Client::from_conf(std::move(config));
  if (!inner) return std::unexpected(std::move(inner).error());
  return Client(std::move(*inner));
}

Awaitable<std::expected<GetSecretValueOutput, OperationCallError<GetSecretValueError>>>
GetSecretValueFluentBuilder::send() {
  return kit::internal::typed_send<GetSecretValueOutput, GetSecretValueError>(
      client_.send(get_secret_value_spec(), forgel::TypeErasedBox::make(std::move(input_)),
                   std::move(override_)));
}

Awaitable<std::expected<DescribeSecretOutput, OperationCallError<DescribeSecretError>>>
DescribeSecretFluentBuilder::send() {
  return kit::internal::typed_send<DescribeSecretOutput, DescribeSecretError>(
      client_.send(describe_secret_spec(), forgel::TypeErasedBox::make(std::move(input_)),
                   std::move(override_)));
}

Awaitable<std::expected<BatchGetSecretValueOutput, OperationCallError<BatchGetSecretValueError>>>
BatchGetSecretValueFluentBuilder::send() {
  return kit::internal::typed_send<BatchGetSecretValueOutput, BatchGetSecretValueError>(
      client_.send(batch_get_secret_value_spec(), forgel::TypeErasedBox::make(std::move(input_)),
                   std::move(override_)));
}

}  // namespace nimbra::vaultra

/*
 * Defines the Vaultra service's constant description: an endpoint rule set built from three
 * tables, the service record that points at it, and one lazily built description per operation.
 * The three tables are the conditions, the outcomes, and the decision nodes that join them. The
 * configuration builders start from the service record. Each operation description pairs a
 * JSON-RPC target name and an input serializer with an output reader. The three FluentBuilder
 * specializations are instantiated at the end, so their member code is emitted in this translation
 * unit.
 */
#include "sdk/sdk-vaultra/client.h"

#include "sdk/client-kit/internal/typed_send.h"
#include "sdk/client-kit/protocol.h"
#include "sdk/sdk-vaultra/serde.h"

namespace nimbra::vaultra {

namespace {

using kit::Condition;
using kit::ConditionRow;
using kit::Domain;
using kit::error_row;
using kit::NodeRow;
using kit::result_ref;
using kit::ResultRow;
using kit::url_row;

// Nodes name a condition by its position in this array: the first number of each kNodes row runs
// from 0 to 9 over these ten rows. So the order here is fixed by kNodes, and the last three rows
// each compare the partition name with one fixed text.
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

// Error rows carry the message handed back, url rows pair a host prefix with a domain kind, and
// the EndpointText row stands for the caller's own endpoint. result_ref picks rows by position (1
// to 14 here), so inserting or reordering rows changes the outcome a node reaches.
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

// Every row holds a condition position and two targets, each either another row or a result_ref
// outcome. Row 0 has -1 in place of a condition.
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

// One constant with static storage, so the references that service_info and the builders receive
// stay valid for the whole program.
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
    .service_layer = "vaultra",
    .override_layer = "nimbra_sdk_vaultra::config::ConfigOverrideRuntimePlugin",
    .crate = "nimbra_sdk_vaultra",
};

}  // namespace

const kit::ServiceInfo& service_info() { return kService; }
const kit::RuleSet& endpoint_rules() { return kRules; }

kit::ConfigBuilder config_builder() { return kit::ConfigBuilder(kService); }
kit::ConfigBuilder config_from_sdk(const types::SdkConfig& sdk) {
  return kit::ConfigBuilder::from_sdk_config(kService, sdk);
}

// Built on the first call as a function-local static, which C++ initializes once even across
// threads, then returned by reference. sensitive_output is set because the answer holds the secret
// value.
const kit::OperationInfo& get_secret_value_info() {
  static const kit::OperationInfo s =
      kit::make_operation<GetSecretValueInput, GetSecretValueOutput, GetSecretValueError>(
          {.crate = "nimbra_sdk_vaultra", .name = "GetSecretValue", .sensitive_output = true},
          kit::json_rpc_writer("vaultra.GetSecretValue", ser_get_secret_value_input),
          read_get_secret_value_output);
  return s;
}

// Unlike the other two operations, sensitive_output is left unset here. The target name,
// serializer and reader must all belong to DescribeSecret, because nothing here checks that they
// agree.
const kit::OperationInfo& describe_secret_info() {
  static const kit::OperationInfo s =
      kit::make_operation<DescribeSecretInput, DescribeSecretOutput, DescribeSecretError>(
          {.crate = "nimbra_sdk_vaultra", .name = "DescribeSecret"},
          kit::json_rpc_writer("vaultra.DescribeSecret", ser_describe_secret_input),
          read_describe_secret_output);
  return s;
}

const kit::OperationInfo& batch_get_secret_value_info() {
  static const kit::OperationInfo s =
      kit::make_operation<BatchGetSecretValueInput, BatchGetSecretValueOutput,
                          BatchGetSecretValueError>(
          {.crate = "nimbra_sdk_vaultra", .name = "BatchGetSecretValue", .sensitive_output = true},
          kit::json_rpc_writer("vaultra.BatchGetSecretValue", ser_batch_get_secret_value_input),
          read_batch_get_secret_value_output);
  return s;
}

}  // namespace nimbra::vaultra

// Explicit instantiations for each operation's input, output and error types, so the template's
// members are compiled in this file.
template class nimbra::kit::FluentBuilder<nimbra::vaultra::GetSecretValueInput,
                                          nimbra::vaultra::GetSecretValueOutput,
                                          nimbra::vaultra::GetSecretValueError>;
template class nimbra::kit::FluentBuilder<nimbra::vaultra::DescribeSecretInput,
                                          nimbra::vaultra::DescribeSecretOutput,
                                          nimbra::vaultra::DescribeSecretError>;
template class nimbra::kit::FluentBuilder<nimbra::vaultra::BatchGetSecretValueInput,
                                          nimbra::vaultra::BatchGetSecretValueOutput,
                                          nimbra::vaultra::BatchGetSecretValueError>;

/*
 * Declares the Vaultra client surface: configuration builders seeded with the service record, the
 * per-operation descriptions, one fluent builder per operation, and the Client that hands them
 * out. A Client wraps a kit::Client. Each of its methods returns a new builder bound to that inner
 * client and to the matching operation description. The caller fills the input through the
 * builder's setters and then sends it.
 */
#pragma once

// The secret-store (Vaultra) client: its configuration builder, the client and the fluent
// builders of GetSecretValue, DescribeSecret and BatchGetSecretValue.
//
//   auto client = vaultra::Client::from_conf(vaultra::config_from_sdk(sdk).build());
//   auto out = co_await client->get_secret_value().secret_id("db").send();

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "sdk/client-kit/client.h"
#include "sdk/sdk-vaultra/model.h"

namespace nimbra::vaultra {

using forgel::instances::OperationCallError;

// Both return references to constants with static storage defined in client.cpp, valid for the
// whole program.
const kit::ServiceInfo& service_info();
const kit::RuleSet& endpoint_rules();

// A client configuration builder, empty or from the shared configuration.
kit::ConfigBuilder config_builder();
kit::ConfigBuilder config_from_sdk(const types::SdkConfig& sdk);

class Client;

// The operations' descriptions (serializers, readers, classifiers), for tests and benchmarks.
const kit::OperationInfo& get_secret_value_info();
const kit::OperationInfo& describe_secret_info();
const kit::OperationInfo& batch_get_secret_value_info();

// These setters take a plain string and always store it, so a member once set can't be cleared
// through this builder; a later call overwrites it.
class GetSecretValueFluentBuilder
    : public kit::FluentBuilder<GetSecretValueInput, GetSecretValueOutput, GetSecretValueError> {
 public:
  GetSecretValueFluentBuilder& secret_id(std::string v) {
    input_.secret_id = std::move(v);
    return *this;
  }
  GetSecretValueFluentBuilder& version_id(std::string v) {
    input_.version_id = std::move(v);
    return *this;
  }
  GetSecretValueFluentBuilder& version_stage(std::string v) {
    input_.version_stage = std::move(v);
    return *this;
  }

 private:
  friend class Client;
  // Private: only Client, a friend, makes these builders, and each one is bound to
  // get_secret_value_info().
  explicit GetSecretValueFluentBuilder(const kit::Client& c)
      : FluentBuilder(c, get_secret_value_info()) {}
};

class DescribeSecretFluentBuilder
    : public kit::FluentBuilder<DescribeSecretInput, DescribeSecretOutput, DescribeSecretError> {
 public:
  DescribeSecretFluentBuilder& secret_id(std::string v) {
    input_.secret_id = std::move(v);
    return *this;
  }

 private:
  friend class Client;
  explicit DescribeSecretFluentBuilder(const kit::Client& c)
      : FluentBuilder(c, describe_secret_info()) {}
};

class BatchGetSecretValueFluentBuilder
    : public kit::FluentBuilder<BatchGetSecretValueInput, BatchGetSecretValueOutput,
                                BatchGetSecretValueError> {
 public:
  // Replaces the whole list, and passing nothing clears it, unlike the GetSecretValue setters that
  // can only set a value.
  BatchGetSecretValueFluentBuilder& set_secret_id_list(std::optional<std::vector<std::string>> v) {
    input_.secret_id_list = std::move(v);
    return *this;
  }
  BatchGetSecretValueFluentBuilder& set_filters(std::optional<std::vector<Filter>> v) {
    input_.filters = std::move(v);
    return *this;
  }
  BatchGetSecretValueFluentBuilder& set_max_results(std::optional<std::int32_t> v) {
    input_.max_results = v;
    return *this;
  }
  BatchGetSecretValueFluentBuilder& set_next_token(std::optional<std::string> v) {
    input_.next_token = std::move(v);
    return *this;
  }

 private:
  friend class Client;
  explicit BatchGetSecretValueFluentBuilder(const kit::Client& c)
      : FluentBuilder(c, batch_get_secret_value_info()) {}
};

// The constructor is private and ServiceClient is a friend, so clients are made only through that
// base, as from_conf in the usage example above shows. Each method passes inner_ to a fresh
// builder.
class Client : public kit::ServiceClient<Client> {
 public:
  GetSecretValueFluentBuilder get_secret_value() const {
    return GetSecretValueFluentBuilder(inner_);
  }
  DescribeSecretFluentBuilder describe_secret() const {
    return DescribeSecretFluentBuilder(inner_);
  }
  BatchGetSecretValueFluentBuilder batch_get_secret_value() const {
    return BatchGetSecretValueFluentBuilder(inner_);
  }

 private:
  friend class kit::ServiceClient<Client>;
  explicit Client(kit::Client inner) : ServiceClient(std::move(inner)) {}
};

}  // namespace nimbra::vaultra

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
template <class T>
using Awaitable = forgel::Awaitable<T>;

const kit::ServiceInfo& service_info();
const kit::RuleSet& endpoint_rules();

// A client configuration builder, empty or from the shared configuration.
kit::ConfigBuilder config_builder();
kit::ConfigBuilder config_from_sdk(const types::SdkConfig& sdk);

class Client;

template <class In>
class FluentBase {
 public:
  // This call only: settings layered over the client's configuration.
  void set_config_override(kit::ConfigBuilder override_config) {
    override_ = std::move(override_config);
  }
  In& input() { return input_; }

 protected:
  explicit FluentBase(const kit::Client& client) : client_(client) {}
  kit::Client client_;
  In input_;
  std::optional<kit::ConfigBuilder> override_;
};

class GetSecretValueFluentBuilder : public FluentBase<GetSecretValueInput> {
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
  Awaitable<std::expected<GetSecretValueOutput, OperationCallError<GetSecretValueError>>> send();

 private:
  friend class Client;
  using FluentBase::FluentBase;
};

class DescribeSecretFluentBuilder : public FluentBase<DescribeSecretInput> {
 public:
  DescribeSecretFluentBuilder& secret_id(std::string v) {
    input_.secret_id = std::move(v);
    return *this;
  }
  Awaitable<std::expected<DescribeSecretOutput, OperationCallError<DescribeSecretError>>> send();

 private:
  friend class Client;
  using FluentBase::FluentBase;
};

class BatchGetSecretValueFluentBuilder : public FluentBase<BatchGetSecretValueInput> {
 public:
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
  Awaitable<std::expected<BatchGetSecretValueOutput, OperationCallError<BatchGetSecretValueError>>>
  send();

 private:
  friend class Client;
  using FluentBase::FluentBase;
};

class Client {
 public:
  static std::expected<Client, forgel::BoxError> from_conf(kit::Config config);
  const kit::Config& config() const { return inner_.config(); }
  const kit::Client& inner() const { return inner_; }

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
  explicit Client(kit::Client inner) : inner_(std::move(inner)) {}
  kit::Client inner_;
};

// The operations' descriptions (serializers, readers, classifiers), for tests and benchmarks.
const kit::OperationSpec& get_secret_value_spec();
const kit::OperationSpec& describe_secret_spec();
const kit::OperationSpec& batch_get_secret_value_spec();

}  // namespace nimbra::vaultra

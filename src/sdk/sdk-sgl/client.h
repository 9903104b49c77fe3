#pragma once

// The certificate (Sigilon) client: its configuration builder, the client, the ExportCertificate
// fluent builder, the JSON 1.1 body writer and answer reader, and its endpoint rules.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sdk/client-kit/client.h"
#include "sdk/forgel-runtime-api/http.h"
#include "sdk/sdk-sgl/operations.h"

namespace nimbra::sgl {

// Tokens for idempotent operations: a fixed token, or version-4 UUIDs from a generator seeded
// once, when the provider is made, from the calling thread's fast generator. Each client's
// service layer holds one; no operation of this client draws a token yet.
class IdempotencyTokenProvider {
 public:
  static constexpr std::string_view kTypeName =
      "nimbra_sdk_sgl::idempotency_token::IdempotencyTokenProvider";
  static IdempotencyTokenProvider random();
  static IdempotencyTokenProvider with_seed(std::uint64_t seed);
  static IdempotencyTokenProvider fixed(std::string token);
  std::string make_idempotency_token() const;

  struct State;

 private:
  explicit IdempotencyTokenProvider(std::shared_ptr<State> state) : state_(std::move(state)) {}
  friend void debug_fmt(forgel::DebugFormatter& f, const IdempotencyTokenProvider& p);
  std::shared_ptr<State> state_;
};
// IdempotencyTokenProvider { inner: Random(Mutex { data: Rng(..) }) } or { inner: Static("..") }
void debug_fmt(forgel::DebugFormatter& f, const IdempotencyTokenProvider& p);

const kit::ServiceInfo& service_info();
const kit::RuleSet& endpoint_rules();
kit::ConfigBuilder config_builder();
kit::ConfigBuilder config_from_sdk(const types::SdkConfig& sdk);

std::string ser_export_certificate_input(const ExportCertificateInput& input);
std::expected<ExportCertificateOutput, ExportCertificateError> read_export_certificate_output(
    const forgel::Headers& headers, std::string_view body);
const kit::OperationInfo& export_certificate_info();

class ExportCertificateFluentBuilder
    : public kit::FluentBuilder<ExportCertificateInput, ExportCertificateOutput,
                                ExportCertificateError> {
 public:
  ExportCertificateFluentBuilder& certificate_qrn(std::string v) {
    input_.certificate_qrn = std::move(v);
    return *this;
  }
  ExportCertificateFluentBuilder& passphrase(SecretString v) {
    input_.passphrase = std::move(v);
    return *this;
  }

 private:
  friend class Client;
  explicit ExportCertificateFluentBuilder(const kit::Client& c)
      : FluentBuilder(c, export_certificate_info()) {}
};

class Client : public kit::ServiceClient<Client> {
 public:
  ExportCertificateFluentBuilder export_certificate() const {
    return ExportCertificateFluentBuilder(inner_);
  }

 private:
  friend class kit::ServiceClient<Client>;
  explicit Client(kit::Client inner) : ServiceClient(std::move(inner)) {}
};

}  // namespace nimbra::sgl

#pragma once

// The certificate export (ExportCertificate of the certificate service) on the driver: its typed
// input, output and error and its typed entry point.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "sdk/credential-types/secret_string.h"
#include "sdk/forgel-runtime/instances/operation_glue.h"
#include "sdk/forgel-runtime/instances/service_errors.h"

namespace nimbra::sgl {

using forgel::BoxError;
using forgel::DebugFormatter;
using forgel::RuntimePlugins;
using forgel::SharedRuntimePlugin;
using forgel::instances::OperationCallError;
using forgel::instances::OperationError;

inline constexpr std::string_view kServiceName = "SGL";

struct ExportCertificateInput {
  std::optional<std::string> certificate_qrn;
  std::optional<SecretString> passphrase;  // sensitive: the bytes that encrypt the exported key
};
void debug_fmt(DebugFormatter& f, const ExportCertificateInput& v);

struct ExportCertificateOutput {
  std::optional<std::string> certificate;
  std::optional<std::string> certificate_chain;
  std::optional<SecretString> private_key;  // sensitive
  std::optional<std::string> request_id;    // from the answer's headers
};
void debug_fmt(DebugFormatter& f, const ExportCertificateOutput& v);

// One reason the service gives for throttling a call.
struct ThrottlingReason {
  std::optional<std::string> reason;
  std::optional<std::string> resource;
};
void debug_fmt(DebugFormatter& f, const ThrottlingReason& v);

// What ThrottlingException carries besides its message.
struct ThrottlingExceptionMembers final : forgel::instances::ExceptionMembers {
  std::optional<std::vector<ThrottlingReason>> throttling_reasons;
  void fmt_after_message(forgel::DebugStruct& s) const override;
};

struct ExportCertificateErrorTag {
  static constexpr std::array<std::string_view, 5> kVariants = {
      "InvalidQrnException", "RequestInProgressException", "ResourceNotFoundException",
      "ThrottlingException", "ValidationException"};
  // ThrottlingException's "throttlingReasons"; nothing for the other exceptions.
  static std::expected<forgel::instances::SharedExceptionMembers, BoxError> read_members(
      std::string_view code, std::string_view body);
};
using ExportCertificateError = OperationError<ExportCertificateErrorTag>;

// The reasons a ThrottlingException gave (absent when its body had none); nothing for any
// other error.
const std::optional<std::vector<ThrottlingReason>>* throttling_reasons(
    const ExportCertificateError& error);

// Runs the export on the driver; every argument is owned by the call.
base::Awaitable<std::expected<ExportCertificateOutput, OperationCallError<ExportCertificateError>>>
export_certificate(std::expected<ExportCertificateInput, BoxError> input, RuntimePlugins client,
                   SharedRuntimePlugin operation_plugin,
                   std::vector<SharedRuntimePlugin> override_plugins = {});

}  // namespace nimbra::sgl

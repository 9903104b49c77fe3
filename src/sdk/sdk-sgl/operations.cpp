/*
 * Gives the ExportCertificate types their debug text and routes the typed call to the kit.
 * Sensitive members (the passphrase and the private key) print as the redaction marker whatever
 * their value, while other fields print as they are. The throttling accessor reaches the reasons
 * through a modelled error's members.
 */
#include "sdk/sdk-sgl/operations.h"

#include "sdk/client-kit/internal/typed_send.h"

namespace nimbra::sgl {

using forgel::DebugStruct;
using forgel::kSensitiveField;

void debug_fmt(DebugFormatter& f, const ExportCertificateInput& v) {
  DebugStruct(f, "ExportCertificateInput")
      .field("certificate_qrn", v.certificate_qrn)
      .field("passphrase", kSensitiveField)
      .finish();
}

void debug_fmt(DebugFormatter& f, const ExportCertificateOutput& v) {
  DebugStruct(f, "ExportCertificateOutput")
      .field("certificate", v.certificate)
      .field("certificate_chain", v.certificate_chain)
      .field("private_key", kSensitiveField)
      .field("_request_id", v.request_id)
      .finish();
}

void debug_fmt(DebugFormatter& f, const ThrottlingReason& v) {
  DebugStruct(f, "ThrottlingReason")
      .field("reason", v.reason)
      .field("resource", v.resource)
      .finish();
}

void ThrottlingExceptionMembers::fmt_after_message(forgel::DebugStruct& s) const {
  s.field("throttling_reasons", throttling_reasons);
}

// Two steps can come up empty. An error with no modelled record returns null. A modelled error
// whose members are not ThrottlingExceptionMembers also returns null, through the failed
// dynamic_cast.
const std::optional<std::vector<ThrottlingReason>>* throttling_reasons(
    const ExportCertificateError& error) {
  const auto* record = error.as_modelled();
  if (record == nullptr) return nullptr;
  const auto* members = dynamic_cast<const ThrottlingExceptionMembers*>(record->members());
  return members == nullptr ? nullptr : &members->throttling_reasons;
}

base::Awaitable<std::expected<ExportCertificateOutput, OperationCallError<ExportCertificateError>>>
export_certificate(std::expected<ExportCertificateInput, BoxError> input, RuntimePlugins client,
                   SharedRuntimePlugin operation_plugin,
                   std::vector<SharedRuntimePlugin> override_plugins) {
  // Names the service and the operation for the kit's typed send. An input that already holds an
  // error is passed on as it is.
  return kit::internal::send_with_plugins<ExportCertificateOutput, ExportCertificateError>(
      kServiceName, "ExportCertificate", std::move(input), std::move(client),
      std::move(operation_plugin), override_plugins);
}

}  // namespace nimbra::sgl

/*
 * Debug printing for the certificate export's input and output, with secret fields masked, and the
 * typed entry point for that operation. The entry point assembles the call's plugins, erases the
 * input, sends it through the shared driver under the operation span, and turns the erased result
 * back into the operation's own output and error types.
 */
#include "sdk/forgel-runtime/instances/sgl.h"

#include <boost/asio/awaitable.hpp>

namespace forgel::instances::sgl {

// The passphrase's value is never printed. The same quoted placeholder appears whatever it holds.
void debug_fmt(DebugFormatter& f, const ExportCertificateInput& v) {
  DebugStruct(f, "ExportCertificateInput")
      .field("certificate_qrn", v.certificate_qrn)
      .field_raw("passphrase", "\"*** Sensitive Data Redacted ***\"")
      .finish();
}

void debug_fmt(DebugFormatter& f, const ExportCertificateOutput& v) {
  DebugStruct(f, "ExportCertificateOutput")
      .field("certificate", v.certificate)
      .field("certificate_chain", v.certificate_chain)
      .field_raw("private_key", "\"*** Sensitive Data Redacted ***\"")
      .field("request_id", v.request_id)
      .finish();
}

Awaitable<std::expected<ExportCertificateOutput, OperationCallError<ExportCertificateError>>>
export_certificate(std::expected<ExportCertificateInput, BoxError> input,
                   const RuntimePlugins& client, SharedRuntimePlugin operation_plugin,
                   std::vector<SharedRuntimePlugin> override_plugins) {
  // A failed build ends here as ConstructionFailure, before any plugins are assembled or the
  // driver is entered.
  if (!input) {
    co_return std::unexpected(
        OperationCallError<ExportCertificateError>::construction_failure(std::move(input).error()));
  }
  RuntimePlugins plugins =
      operation_runtime_plugins(client, std::move(operation_plugin), override_plugins);
  TypeErasedBox erased = TypeErasedBox::make(std::move(*input));
  // The input is known to be good here, so the send draws an invocation number when DEBUG is
  // enabled.
  auto call = send_erased(kServiceName, "ExportCertificate", std::move(erased), plugins);
  auto result = co_await std::move(call);
  // A driver output or service error of the wrong type ends the process through typed_result's
  // invariant.
  co_return typed_result<ExportCertificateOutput, ExportCertificateError>(std::move(result));
}

}  // namespace forgel::instances::sgl

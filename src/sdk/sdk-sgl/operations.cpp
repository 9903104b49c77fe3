#include "sdk/sdk-sgl/operations.h"

#include <boost/asio/awaitable.hpp>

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
      .field("request_id", v.request_id)
      .finish();
}

namespace {

Awaitable<std::expected<ExportCertificateOutput, OperationCallError<ExportCertificateError>>> typed(
    Awaitable<std::expected<forgel::TypeErasedBox, forgel::instances::SdkError>> call) {
  auto result = co_await std::move(call);
  co_return forgel::instances::typed_result<ExportCertificateOutput, ExportCertificateError>(
      std::move(result));
}

}  // namespace

Awaitable<std::expected<ExportCertificateOutput, OperationCallError<ExportCertificateError>>>
export_certificate(std::expected<ExportCertificateInput, BoxError> input, RuntimePlugins client,
                   SharedRuntimePlugin operation_plugin,
                   std::vector<SharedRuntimePlugin> override_plugins) {
  RuntimePlugins plugins = forgel::instances::operation_runtime_plugins(
      std::move(client), std::move(operation_plugin), override_plugins);
  return typed(forgel::instances::send_erased(kServiceName, "ExportCertificate",
                                              forgel::instances::erase_input(std::move(input)),
                                              std::move(plugins)));
}

}  // namespace nimbra::sgl

#include "sdk/forgel-runtime/instances/operation_glue.h"

#include <boost/asio/awaitable.hpp>

#include <cxxabi.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <set>

#include "sdk/forgel-runtime-api/log_span.h"
#include "sdk/forgel-runtime/orchestrator/orchestrator.h"

namespace forgel::instances {

RuntimePlugins operation_runtime_plugins(RuntimePlugins client,
                                         SharedRuntimePlugin operation_plugin,
                                         const std::vector<SharedRuntimePlugin>& override_plugins) {
  client.with_operation_plugin(std::move(operation_plugin));
  for (const auto& p : override_plugins) client.with_operation_plugin(p);
  return client;
}

std::string type_name_of(const std::type_info& t) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
  if (status != 0 || !name) return t.name();
  std::string out(name.get());
  // The standard text type under its everyday name.
  const std::string long_string =
      "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >";
  for (auto at = out.find(long_string); at != std::string::npos; at = out.find(long_string)) {
    out.replace(at, long_string.size(), "std::string");
  }
  return out;
}

std::uint32_t draw_invocation_id() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  std::uniform_int_distribution<std::uint32_t> range(1000000, 9999999);
  return range(generator);
}

namespace {

// "nimbra_sdk_" and the service name in lower case without blanks ("SSO OIDC" -> "ssooidc"),
// then "::operation::" and the operation name in snake case ("ExportCertificate" ->
// "export_certificate").
std::string operation_target(std::string_view service, std::string_view operation) {
  std::string out = "nimbra_sdk_";
  for (char c : service) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  out += "::operation::";
  for (std::size_t i = 0; i < operation.size(); ++i) {
    const auto c = static_cast<unsigned char>(operation[i]);
    if (std::isupper(c) != 0) {
      if (i > 0) out += '_';
      out += static_cast<char>(std::tolower(c));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A span's target is kept by reference in every record: the operations' targets, made from
// their names, are kept here for the life of the process (one per operation the program sends).
std::string_view intern_target(std::string target) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> targets;
  const std::lock_guard lock(mutex);
  return *targets.insert(std::move(target)).first;
}

// Where the "invoke" span of a hand-built operation is opened.
constexpr std::string_view kOperationTarget =
    "nimbra_forgel_runtime::client::orchestrator::operation";

}  // namespace

OperationSpan operation_span(std::string_view service, std::string_view operation) {
  OperationSpan span;
  if (!forgel::log::enabled(forgel::log::Level::Debug)) return span;
  span.invocation_id = draw_invocation_id();
  span.target = operation_target(service, operation);
  span.name = std::string(service) + "." + std::string(operation);
  span.fields = {{"rpc.service", std::string(service)},
                 {"rpc.method", std::string(operation)},
                 {"sdk_invocation_id", std::to_string(*span.invocation_id)},
                 {"rpc.system", "nimbra-api"}};
  return span;
}

namespace {

base::Awaitable<std::expected<TypeErasedBox, SdkError>> run_erased(
    OperationSpan span, std::expected<TypeErasedBox, BoxError> input, RuntimePlugins plugins) {
  if (!input) co_return std::unexpected(SdkError::construction_failure(std::move(input).error()));
  auto call = orchestrator::invoke_with_stop_point(std::move(*input), std::move(plugins),
                                                   orchestrator::StopPoint::None);
  // The driver runs inside the operation span: every record of the call carries it, whichever
  // thread resumes the call.
  auto spanned = span.name.empty()
                     ? std::move(call)
                     : forgel::log::in_span<std::expected<InterceptorContext, SdkError>>(
                           forgel::log::Level::Debug, intern_target(std::move(span.target)),
                           std::move(span.name), std::move(span.fields), std::move(call));
  std::expected<InterceptorContext, SdkError> ctx = co_await std::move(spanned);
  if (!ctx) co_return std::unexpected(std::move(ctx).error());
  co_return orchestrator::finalize(std::move(*ctx));
}

}  // namespace

base::Awaitable<std::expected<TypeErasedBox, SdkError>> send_erased(
    std::string_view service, std::string_view operation,
    std::expected<TypeErasedBox, BoxError> input, RuntimePlugins plugins) {
  // A failed build never reaches the driver, so it draws no invocation number either.
  OperationSpan span = input ? operation_span(service, operation) : OperationSpan{};
  return run_erased(std::move(span), std::move(input), std::move(plugins));
}

namespace {

base::Awaitable<std::expected<TypeErasedBox, SdkError>> run_hand_built(std::string service,
                                                                       std::string operation,
                                                                       TypeErasedBox input,
                                                                       RuntimePlugins plugins) {
  auto call = orchestrator::invoke(std::move(input), std::move(plugins));
  auto spanned = forgel::log::in_span<std::expected<TypeErasedBox, SdkError>>(
      forgel::log::Level::Debug, kOperationTarget, "invoke",
      {{"rpc.service", std::move(service)}, {"rpc.method", std::move(operation)}}, std::move(call));
  co_return co_await std::move(spanned);
}

}  // namespace

base::Awaitable<std::expected<TypeErasedBox, SdkError>> invoke_hand_built(
    std::string_view service, std::string_view operation, TypeErasedBox input,
    RuntimePlugins plugins) {
  return run_hand_built(std::string(service), std::string(operation), std::move(input),
                        std::move(plugins));
}

}  // namespace forgel::instances

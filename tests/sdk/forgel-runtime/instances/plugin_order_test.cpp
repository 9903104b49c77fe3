/*
 * Tests how operation_runtime_plugins orders an operation's own plugin against extra plugins, how
 * a hand-built Operation prints its debug form, and the invocation id and span helpers. Named is a
 * plugin that carries only a name and an Order. names() reads those names back so whole plugin
 * lists can be compared as strings.
 */
#include <gtest/gtest.h>

#include "sdk/forgel-runtime/instances/operation_glue.h"

namespace forgel::instances {
namespace {

class Named final : public RuntimePlugin {
 public:
  Named(std::string name, Order order) : name_(std::move(name)), order_(order) {}
  void fmt_debug(DebugFormatter& f) const override { f.write(name_); }
  Order order() const override { return order_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  Order order_;
};

std::vector<std::string> names(const std::vector<SharedRuntimePlugin>& list) {
  std::vector<std::string> out;
  // Every plugin in the list must be a Named, since the static_cast does no check.
  for (const auto& p : list) out.push_back(static_cast<const Named&>(*p).name());
  return out;
}

TEST(OperationPlugins, OperationPluginThenOverridesInTheirOrder) {
  RuntimePlugins client;
  auto shared = std::make_shared<Named>("client", Order::Overrides);
  client.with_client_plugin(SharedRuntimePlugin(shared));
  auto op = std::make_shared<Named>("ExportCertificate", Order::Overrides);

  auto plain = operation_runtime_plugins(client, op);
  // With no extra plugins, the operation list holds only the operation's own plugin.
  EXPECT_EQ(names(plain.operation_plugins()), (std::vector<std::string>{"ExportCertificate"}));
  // The client's plugins are shared, not copied.
  EXPECT_EQ(plain.client_plugins()[0].get(), shared.get());

  auto with_override = operation_runtime_plugins(
      client, op,
      {std::make_shared<Named>("first", Order::Overrides),
       std::make_shared<Named>("second", Order::Overrides),
       std::make_shared<Named>("ConfigOverrideRuntimePlugin", Order::Overrides)});
  // Extra plugins of the same Order come after the operation's plugin, in the order they were
  // given.
  EXPECT_EQ(names(with_override.operation_plugins()),
            (std::vector<std::string>{"ExportCertificate", "first", "second",
                                      "ConfigOverrideRuntimePlugin"}));

  auto defaults_first =
      operation_runtime_plugins(client, op, {std::make_shared<Named>("defaults", Order::Defaults)});
  // A Defaults plugin goes ahead of the operation's Overrides plugin even though it was passed
  // after it.
  EXPECT_EQ(names(defaults_first.operation_plugins()),
            (std::vector<std::string>{"defaults", "ExportCertificate"}));
}

// A hand-built operation prints its names, its plugins, and its three types in the dataless
// last field.
struct Failure {};

TEST(HandBuiltOperation, DebugFormNamesItsThreeTypes) {
  Operation<std::string, int, Failure> op("Lumet", "get", RuntimePlugins());
  const std::string text = debug_string(op);
  EXPECT_TRUE(
      text.starts_with("Operation { service_name: \"Lumet\", operation_name: \"get\", "
                       "runtime_plugins: "))
      << text;
  // The three template types appear in declaration order, each printed with its full namespace.
  EXPECT_TRUE(
      text.ends_with("_phantom: PhantomData<(std::string, int, "
                     "forgel::instances::(anonymous namespace)::Failure)> }"))
      << text;
}

TEST(OperationSpan, InvocationIdIsDrawnInRange) {
  // Drawing many times makes a value outside 1000000 to 9999999, every seven-digit number, likely
  // to show up.
  for (int i = 0; i < 1000; ++i) {
    const auto id = draw_invocation_id();
    ASSERT_GE(id, 1000000u);
    ASSERT_LE(id, 9999999u);
  }
  // With DEBUG off no span is made and no number is drawn.
  auto span = operation_span("SGL", "ExportCertificate");
  EXPECT_FALSE(span.invocation_id.has_value());
  EXPECT_TRUE(span.name.empty());
  EXPECT_TRUE(span.fields.empty());
}

}  // namespace
}  // namespace forgel::instances

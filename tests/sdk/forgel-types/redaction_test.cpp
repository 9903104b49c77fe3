// A marker placed in every secret-bearing place of the core types must never reach a debug,
// alternate, display or error-chain text.
#include <gtest/gtest.h>

#include "sdk/forgel-types/body.h"
#include "sdk/forgel-types/config_bag.h"
#include "sdk/forgel-types/type_erased.h"

namespace forgel {
namespace {

constexpr std::string_view kCanary = "CANARY-7f3a";

// A payload with a sensitive member (R1) and a credential (R2), as the clients declare them.
struct SecretPayload {
  std::string name;
  std::string secret_string;
  std::string token;
  static constexpr std::string_view kTypeName = "SecretPayload";
};
void debug_fmt(DebugFormatter& f, const SecretPayload& p) {
  DebugStruct(f, "SecretPayload")
      .field("name", p.name)
      .field("secret_string", kSensitiveField)
      .field("token", kRedactedField)
      .finish();
}

class SecretError final : public Error {
 public:
  void fmt_display(std::string& out) const override { out += "access denied"; }
  void fmt_debug(DebugFormatter& f) const override {
    DebugStruct(f, "SecretError").field("token", kRedactedField).finish();
  }
  std::string secret = std::string(kCanary);
};

void expect_clean(const std::string& text) {
  EXPECT_EQ(text.find(kCanary), std::string::npos) << text;
}

template <class T>
void expect_clean_debug(const T& v) {
  expect_clean(debug_string(v));
  expect_clean(debug_string(v, true));
}

TEST(Redaction, CanaryNeverPrints) {
  SecretPayload p{"name", std::string(kCanary), std::string(kCanary)};
  expect_clean_debug(p);
  EXPECT_NE(debug_string(p).find("\"*** Sensitive Data Redacted ***\""), std::string::npos);
  EXPECT_NE(debug_string(p).find("\"** redacted **\""), std::string::npos);

  auto box = TypeErasedBox::new_with_clone(p);
  expect_clean_debug(box);
  expect_clean_debug(*box.try_clone());

  CloneableLayer cl("service config");
  cl.store_put(p);
  expect_clean_debug(cl);
  Layer l("plain");
  l.store_put(p);
  ConfigBag bag;
  bag.push_layer(std::move(l)).push_shared_layer(cl.freeze());
  bag.interceptor_state().store_put(p);
  expect_clean_debug(bag);

  auto err = TypeErasedError::make(SecretError());
  expect_clean_debug(err);
  expect_clean(err.to_string());
  expect_clean(error_chain_text(err.as_error()));
  expect_clean(error_context_display(err.as_error()));

  // Bodies print their length only, in memory, rebuilt, and wrapped.
  SdkBody body =
      SdkBody::from_text(std::string("{\"SecretString\":\"") + std::string(kCanary) + "\"}");
  expect_clean_debug(body);
  expect_clean_debug(*body.try_clone());
  auto erased_body = TypeErasedBox::make(std::move(body));
  expect_clean_debug(erased_body);
}

}  // namespace
}  // namespace forgel

// Error answers of the JSON protocols and the error-code classification.

#include <gtest/gtest.h>

#include "sdk/client-kit/errors.h"

namespace nimbra::kit {
namespace {

struct TestTag {
  static constexpr std::array<std::string_view, 3> kVariants = {
      "DecryptionFailure", "InternalServiceError", "ResourceNotFoundException"};
};
using TestError = forgel::instances::OperationError<TestTag>;

forgel::Headers headers(std::vector<std::pair<std::string, std::string>> list) {
  forgel::Headers h;
  for (auto& [k, v] : list) h.insert(k, v);
  return h;
}

TEST(JsonErrors, SanitizeCode) {
  EXPECT_EQ(sanitize_error_code("ns.x#ResourceNotFoundException:http://x/y"),
            "ResourceNotFoundException");
  EXPECT_EQ(sanitize_error_code("Code:more#x"), "Code");
  EXPECT_EQ(sanitize_error_code("#Code"), "Code");
  EXPECT_EQ(sanitize_error_code(":x"), "");
}

TEST(JsonErrors, DispatchTable) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string display;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      // The header wins over the body's type; the body's message fills the shape.
      {{{"x-qeln-errortype", "ResourceNotFoundException:extra"}},
       R"({"__type":"ns#DecryptionFailure","message":"gone"})",
       "ResourceNotFoundException: gone",
       "ResourceNotFoundException"},
      {{},
       R"({"__type":"ns.v1#DecryptionFailure","Message":"kms"})",
       "DecryptionFailure: kms",
       "DecryptionFailure"},
      // "code" beats "__type" whatever the order.
      {{},
       R"({"__type":"ResourceNotFoundException","code":"InternalServiceError"})",
       "InternalServiceError",
       "InternalServiceError"},
      {{}, R"({"message":"a","errorMessage":"b"})", "unhandled error", std::nullopt},
      {{},
       R"({"__type":"InternalServiceError","Message":"first","Message":null})",
       "InternalServiceError: first",
       "InternalServiceError"},
      {{}, R"({} x)", "unhandled error", std::nullopt},
      {{},
       R"({"__type":"resourcenotfoundexception"})",
       "unhandled error (resourcenotfoundexception)",
       "resourcenotfoundexception"},
      {{{"x-qeln-errortype", ":x"}}, "", "unhandled error ()", ""},
      {{{"x-qeln-errortype", "InternalServiceError"}},
       "",
       "InternalServiceError",
       "InternalServiceError"},
      {{}, R"({"code":5,"__type":"DecryptionFailure"})", "DecryptionFailure", "DecryptionFailure"},
      // An escaped key is not "Message" to the metadata reader, but is to the shape reader.
      {{},
       R"({"__type":"DecryptionFailure","Mess\u0061ge":"escaped"})",
       "DecryptionFailure: escaped",
       "DecryptionFailure"},
  };
  for (const auto& c : cases) {
    TestError e = dispatch_json_error<TestError>(headers(c.headers), c.body);
    EXPECT_EQ(e.to_string(), c.display) << c.body;
    EXPECT_EQ(e.code(), c.code) << c.body;
  }
  TestError with_id = dispatch_json_error<TestError>(headers({{"x-qeln-requestid", "req-1"}}),
                                                     R"({"__type":"InternalServiceError"})");
  ASSERT_NE(with_id.meta().extra("nimbra_request_id"), nullptr);
  EXPECT_EQ(*with_id.meta().extra("nimbra_request_id"), "req-1");
}

TEST(RetryAfter, ParsesExactMilliseconds) {
  using std::chrono::milliseconds;
  EXPECT_EQ(parse_retry_after("1500"), milliseconds(1500));
  EXPECT_EQ(parse_retry_after("+250"), milliseconds(250));
  EXPECT_EQ(parse_retry_after("0"), milliseconds(0));
  for (const char* bad : {"-5", "+", "", "1.5", " 7", "18446744073709551616", "+-1"}) {
    EXPECT_EQ(parse_retry_after(bad), std::nullopt) << bad;
  }
  // A long delay stays what the server asked (the retry strategy bounds it); only a value the
  // nanosecond clock cannot count is held at its largest duration.
  EXPECT_EQ(parse_retry_after("86400000"), milliseconds(86400000));
  EXPECT_EQ(parse_retry_after("9223372036854"), milliseconds(9223372036854));
  EXPECT_EQ(parse_retry_after("18446744073709551615"), std::chrono::nanoseconds::max());
}

}  // namespace
}  // namespace nimbra::kit

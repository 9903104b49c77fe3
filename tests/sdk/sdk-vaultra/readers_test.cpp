/*
 * Tests the reader for the per-secret error list, the reader for a single error entry, and the
 * display, debug and source forms of the operation error types. read_list and error_of run
 * read_api_error_list over a PeekableTokens stream from a starting depth the caller chooses, so
 * the nesting limit can be reached without deeply nested input. Entries are read member by member:
 * a later duplicate replaces an earlier one, unknown members are skipped, and a null member reads
 * as absent. The last test checks that a secret member prints the redaction text whether it is set
 * or not.
 */
#include <gtest/gtest.h>

#include "sdk/sdk-vaultra/operations.h"

namespace nimbra::vaultra {
namespace {

using forgel::box_error;
using forgel::debug_string;
using forgel::ErrorMetadata;
using forgel::write_err;

// The outcome of one read, plus the token that follows the list, which is read only when the list
// succeeded.
struct Read {
  std::expected<std::optional<std::vector<ApiErrorType>>, json::DeserializeError> result;
  std::optional<json::NextToken> after;
};

// depth is passed to the reader as its starting nesting level.
Read read_list(std::string_view text, std::uint32_t depth = 1) {
  json::PeekableTokens tokens(text);
  Read r{read_api_error_list(tokens, depth), std::nullopt};
  if (r.result) r.after = tokens.next();
  return r;
}

std::string error_of(std::string_view text, std::uint32_t depth = 1) {
  auto r = read_list(text, depth);
  if (r.result) return "ok";
  // Only the error's own message is returned, not its chain.
  return r.result.error().message();
}

TEST(ApiErrorList, ReadsNullEmptyAndEntriesInOrder) {
  auto null = read_list("null");
  ASSERT_TRUE(null.result.has_value());
  EXPECT_FALSE(null.result->has_value());

  // Tokens after the list are left in the stream for the caller.
  auto empty = read_list("[] , 1");
  ASSERT_TRUE(empty.result.has_value());
  ASSERT_TRUE(empty.result->has_value());
  EXPECT_TRUE((*empty.result)->empty());

  // The third entry uses an escaped spelling of SecretId, then an unknown lowercase key, then
  // SecretId again. The last value, c2, is the one kept.
  auto three = read_list(
      R"([{"SecretId":"a","ErrorCode":"ResourceNotFoundException","Message":"gone"},
          {"SecretId":"b","ErrorCode":"DecryptionFailure","Message":null,"Other":{"x":[1,[2]]}},
          {"Secret\u0049d":"c","secretid":"ignored","SecretId":"c2"}])");
  ASSERT_TRUE(three.result.has_value()) << three.result.error().to_string();
  const auto& list = **three.result;
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (ApiErrorType{"a", "ResourceNotFoundException", "gone"}));
  // A null Message reads as absent, and the unknown Other member with nested arrays is skipped.
  EXPECT_EQ(list[1], (ApiErrorType{"b", "DecryptionFailure", std::nullopt}));
  EXPECT_EQ(list[2].secret_id, "c2");
  EXPECT_EQ(debug_string(list[1]),
            "ApiErrorType { secret_id: Some(\"b\"), error_code: Some(\"DecryptionFailure\"), "
            "message: None }");
}

TEST(ApiErrorList, RefusesWhatThePartsRefuse) {
  // The list is dense: a null entry fails even when it follows a good entry.
  EXPECT_EQ(error_of("[null]"), "dense list cannot contain null values");
  EXPECT_EQ(error_of(R"([{"SecretId":"a"}, null])"), "dense list cannot contain null values");
  EXPECT_EQ(error_of("{}"), "expected start array or null");
  EXPECT_EQ(error_of("\"x\""), "expected start array or null");
  // A list cut off after [ and an entry that is not an object both fail at the entry reader's
  // first check.
  EXPECT_EQ(error_of("["), "expected start object or null");
  EXPECT_EQ(error_of("[5]"), "expected start object or null");
  EXPECT_EQ(error_of(R"([{"ErrorCode":5}])"), "expected ValueString or ValueNull");
  // Starting at depth 128 fails before even null is read. At 127 an empty list passes, but an
  // entry object one level deeper reaches the limit.
  EXPECT_EQ(error_of("null", 128), "maximum nesting depth exceeded");
  EXPECT_EQ(error_of("[]", 127), "ok");
  EXPECT_EQ(error_of("[{}]", 127), "maximum nesting depth exceeded");
}

TEST(ApiErrorEntry, SkipsDeepValuesUpToTheLimit) {
  // Builds an entry whose Other member nests n arrays and is followed by Message, so reading
  // Message proves the skip finished.
  auto nested = [](int n) {
    return "{\"Other\":" + std::string(n, '[') + std::string(n, ']') + ",\"Message\":\"m\"}";
  };
  {
    // 512 nested arrays are still skipped when reading starts at depth 2.
    std::string text = nested(512);
    json::PeekableTokens tokens(text);
    auto r = read_api_error(tokens, 2);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ((*r)->message, "m");
  }
  {
    // One more level goes past the skip limit.
    std::string text = nested(513);
    json::PeekableTokens tokens(text);
    auto r = read_api_error(tokens, 2);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "exceeded max recursion depth while skipping value");
  }
  {
    // The closing brace is missing, so the end of input shows up as None where a key or end object
    // was expected.
    std::string text = R"({"SecretId":"a")";
    json::PeekableTokens tokens(text);
    auto r = read_api_error(tokens, 2);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "expected object key or end object, found: None");
  }
  {
    // A later null for the same key clears the earlier value.
    std::string text = R"({"SecretId":"a","SecretId":null})";
    json::PeekableTokens tokens(text);
    auto r = read_api_error(tokens, 127);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE((*r)->secret_id.has_value());
  }
}

TEST(OperationErrors, DisplayTextsAndSources) {
  // modelled returns an optional that is empty for an unknown code, as the last line of this test
  // shows.
  auto modelled =
      *BatchGetSecretValueError::modelled("ResourceNotFoundException", std::nullopt,
                                          ErrorMetadata().set_code("ResourceNotFoundException"));
  EXPECT_EQ(modelled.to_string(), "ResourceNotFoundException");
  // The message argument, not the metadata's message, sets the display text.
  auto with_message = *BatchGetSecretValueError::modelled(
      "ResourceNotFoundException", "no such secret",
      ErrorMetadata().set_code("ResourceNotFoundException").set_message("other text"));
  EXPECT_EQ(with_message.to_string(), "ResourceNotFoundException: no such secret");
  EXPECT_EQ(with_message.code(), "ResourceNotFoundException");
  std::string chain;
  // write_err writes the error and then its source. The source is the variant's record, which
  // displays the same text, so the text appears twice.
  write_err(chain, with_message);
  EXPECT_EQ(chain,
            "ResourceNotFoundException: no such secret: ResourceNotFoundException: no such "
            "secret");

  // Without a code the Unhandled display is bare. With a code the code appears in parentheses, and
  // the boxed raw error is the next link of the chain.
  auto unhandled = BatchGetSecretValueError::unhandled(box_error("raw"), ErrorMetadata());
  EXPECT_EQ(unhandled.to_string(), "unhandled error");
  auto throttled = BatchGetSecretValueError::unhandled(
      box_error("raw"), ErrorMetadata().set_code("ThrottlingException"));
  EXPECT_EQ(throttled.to_string(), "unhandled error (ThrottlingException)");
  chain.clear();
  write_err(chain, throttled);
  EXPECT_EQ(chain, "unhandled error (ThrottlingException): raw");
  EXPECT_TRUE(debug_string(throttled).starts_with("Unhandled(Unhandled { source: "));
  EXPECT_FALSE(BatchGetSecretValueError::modelled("NoSuchThing", std::nullopt, {}).has_value());
}

TEST(OperationErrors, DebugForms) {
  struct Row {
    std::string name;
    std::string text;
    std::string expected;
  };
  const auto not_found =
      *GetSecretValueError::modelled("ResourceNotFoundException", std::nullopt, ErrorMetadata());
  const auto next_token =
      *BatchGetSecretValueError::modelled("InvalidNextTokenException", "bad token",
                                          ErrorMetadata().set_code("InvalidNextTokenException"));
  // Passing true to debug_string picks the multi-line form, with four-space indents and trailing
  // commas.
  const std::vector<Row> rows = {
      {"modelled, no message", debug_string(not_found),
       "ResourceNotFoundException(ResourceNotFoundException { message: None, meta: ErrorMetadata "
       "{ code: None, message: None, extras: None } })"},
      {"modelled, alternate", debug_string(not_found, true),
       "ResourceNotFoundException(\n"
       "    ResourceNotFoundException {\n"
       "        message: None,\n"
       "        meta: ErrorMetadata {\n"
       "            code: None,\n"
       "            message: None,\n"
       "            extras: None,\n"
       "        },\n"
       "    },\n"
       ")"},
      {"modelled, with message and code", debug_string(next_token),
       "InvalidNextTokenException(InvalidNextTokenException { message: Some(\"bad token\"), meta: "
       "ErrorMetadata { code: Some(\"InvalidNextTokenException\"), message: None, extras: None } "
       "})"},
      {"describe, unhandled", debug_string(DescribeSecretError::unhandled(box_error("raw"), {})),
       "Unhandled(Unhandled { source: \"raw\", meta: ErrorMetadata { code: None, message: None, "
       "extras: None } })"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.text, r.expected) << r.name;
  // A modelled variant's source is its record, and the record ends the chain.
  ASSERT_NE(next_token.source(), nullptr);
  EXPECT_EQ(next_token.source()->source(), nullptr);
}

TEST(OperationErrors, SecretsNeverPrint) {
  GetSecretValueOutput out;
  out.name = "db";
  // An absent value prints the redaction text as a set one does.
  const std::string absent = debug_string(out);
  EXPECT_NE(absent.find("secret_string: \"*** Sensitive Data Redacted ***\""), std::string::npos);
  out.secret_string = SecretString(std::string_view("CANARY-SECRET"));
  EXPECT_EQ(debug_string(out).find("CANARY"), std::string::npos);
  // Setting the secret leaves the debug text identical to the unset output.
  EXPECT_EQ(debug_string(out), absent);
}

}  // namespace
}  // namespace nimbra::vaultra

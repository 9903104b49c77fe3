/*
 * Checks the text of NoMatchingAuthSchemeError, which is built from an ExploredList of scheme ids
 * and the reason each was rejected. The message depends on what the list holds: nothing, only
 * unregistered schemes, a mix with one reason per option, or endpoint-config reasons that change
 * which closing hint is added. A list that dropped entries ends with a note about unlisted
 * schemes.
 */
#include "sdk/forgel-runtime/orchestrator/auth_explore.h"

#include <gtest/gtest.h>

namespace forgel::orchestrator {
namespace {

// Builds the error from a list and returns its display text.
std::string message_of(const ExploredList& l) { return NoMatchingAuthSchemeError(l).to_string(); }

TEST(NoMatchingAuthSchemeError, MessagesByWhatWasExplored) {
  EXPECT_EQ(message_of({}),
            "no auth options are available. This can happen if there's a problem with the "
            "service model, or if there is a codegen bug.");

  // Nine options without a registered scheme: seven stored, truncated, but the message is the
  // "no schemes registered" text without the truncation note.
  ExploredList nine;
  for (int i = 0; i < 9; ++i) nine.push("s" + std::to_string(i), ExploreResult::NoAuthScheme);
  EXPECT_EQ(nine.size(), 7u);
  EXPECT_TRUE(nine.truncated());
  EXPECT_EQ(message_of(nine),
            "no auth schemes are registered. This can happen if there's a problem with the "
            "service model, or if there is a codegen bug.");

  ExploredList both;
  // A mix of reasons gives one sentence per stored option in push order, followed by the identity
  // hint.
  both.push("nim4", ExploreResult::NoAuthScheme);
  both.push("nim4a", ExploreResult::NoIdentityResolver);
  EXPECT_EQ(message_of(both),
            "failed to select an auth scheme to sign the request with. \"nim4\" wasn't a valid "
            "option because no auth scheme was registered for it. \"nim4a\" wasn't a valid option "
            "because there was no identity resolver for it. Be sure to set an identity, such as "
            "credentials, auth token, or other identity type that is required for this service.");

  ExploredList identity_only;
  identity_only.push("nim4", ExploreResult::NoIdentityResolver);
  const std::string m = message_of(identity_only);
  // When every entry is NoIdentityResolver, the unauthenticated-request hint is added and the
  // likely-bug sentence is not.
  EXPECT_NE(m.find("required for this service. If you intended to make an unauthenticated "
                   "request, consider using `@optionalAuth`"),
            std::string::npos);
  EXPECT_EQ(m.find("This is likely a bug."), std::string::npos);

  ExploredList missing;
  missing.push("nim4", ExploreResult::MissingEndpointConfig);
  missing.push("noAuth", ExploreResult::NoIdentityResolver);
  // Eight pushes but only seven are stored, so the list is truncated and the message ends with the
  // note about unlisted schemes. The MissingEndpointConfig entry drops the unauthenticated hint,
  // even though noAuth lacked an identity resolver.
  for (int i = 0; i < 6; ++i) missing.push("x", ExploreResult::NoAuthScheme);
  const std::string t = message_of(missing);
  EXPECT_NE(t.find("\"nim4\" wasn't a valid option because there is auth config in the endpoint "
                   "config, but this scheme wasn't listed in it (see "),
            std::string::npos);
  EXPECT_EQ(t.find("If you intended"), std::string::npos);
  EXPECT_TRUE(t.ends_with(
      " Note: there were other auth schemes that were evaluated that weren't listed here."));
}

TEST(NoMatchingAuthSchemeError, ScopeFlagAloneSaysLikelyBug) {
  ExploredList l;
  // A list holding only MissingEndpointConfig ends with the likely-bug sentence.
  l.push("nim4", ExploreResult::MissingEndpointConfig);
  const std::string m = message_of(l);
  EXPECT_TRUE(m.ends_with(" This is likely a bug.")) << m;
}

TEST(NoMatchingAuthSchemeError, DebugForm) {
  ExploredList l;
  l.push("nim4", ExploreResult::NoAuthScheme);
  EXPECT_EQ(debug_string(NoMatchingAuthSchemeError(l)),
            "NoMatchingAuthSchemeError(ExploredList { items: [ExploredAuthOption { scheme_id: "
            "\"nim4\", result: NoAuthScheme }], truncated: false })");
  EXPECT_EQ(AuthOrchestrationError::missing_endpoint_config().to_string(),
            "missing endpoint config");
}

}  // namespace
}  // namespace forgel::orchestrator

// Requests signed by the nim4 and nim4a signers and sent to the project's emulator, which checks
// the signatures with its own code.
#include <gtest/gtest.h>

#include <chrono>

#include "emulator/emulator_process.h"
#include "sdk/credential-types/credentials.h"
#include "sdk/forgel-runtime-api/runtime_components.h"
#include "sdk/forgel-runtime-api/time.h"
#include "sdk/runtime/auth_schemes.h"

namespace nimbra::runtime {
namespace {

// Status and body of the emulator's reply, returned so each test can assert on them.
struct Signed {
  int status;
  std::string body;
};

// One emulator process serves every test in the suite, so tests must not rely on any state it
// keeps between requests.
class EmulatorSigning : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto emu = keystead::testing::Emulator::start();
    ASSERT_TRUE(emu) << emu.error();
    // release() takes the emulator out of its owning wrapper into the static raw pointer, which
    // TearDownTestSuite deletes.
    emu_ = std::move(*emu).release();
  }
  static void TearDownTestSuite() {
    delete emu_;
    emu_ = nullptr;
  }

  // Signs a GetSecretValue call with the given signer and options and sends it.
  Signed send(const forgel::Signer& signer, SigningOptions options, bool tamper = false) {
    // The same body is signed and then sent, so the body hash in the signature matches what the
    // emulator receives.
    const std::string body = R"({"SecretId":"app/db"})";
    forgel::Request req("POST", *forgel::Uri::parse(emu_->url() + "/"),
                        forgel::SdkBody::from_text(body));
    // Both headers are set before signing; the tamper case shows that x-qel-target is covered by
    // the signature.
    req.headers.insert("content-type", "application/x-qel-json-1.1");
    req.headers.insert("x-qel-target", "vaultra.GetSecretValue");
    forgel::ConfigBag bag;
    forgel::Layer layer("client");
    // The signer reads its options, signing name and region from the bag, using the emulator's
    // region so the credential scope matches.
    Nim4OperationSigningConfig op;
    op.signing_options = std::move(options);
    layer.store_put(op);
    layer.store_put(types::SigningName("vaultra"));
    layer.store_put(types::SigningRegion(emu_->region()));
    layer.store_put(types::Region(emu_->region()));
    bag.push_layer(std::move(layer));
    forgel::RuntimeComponentsBuilder b("test");
    // The real clock is used here rather than the fixed one used by the unit tests.
    b.set_time_source(forgel::default_time_source());
    const auto comps = forgel::RuntimeComponents::for_test(std::move(b));
    const auto identity = identity_from_credentials(Credentials(
        emu_->access_key_id(), emu_->secret_access_key(), std::nullopt, std::nullopt, "emu"));
    // Signing changes req in place, adding the signature headers or, for a presigned request,
    // query parameters.
    auto r = signer.sign_http_request(req, identity, {}, comps, bag);
    // A signing failure is recorded, but the request is still sent, so the status check also
    // fails.
    EXPECT_TRUE(r) << (r ? "" : r.error()->to_string());
    // Replacing the target after signing leaves the old signature on a changed request, which the
    // emulator refuses with 403.
    if (tamper) req.headers.insert("x-qel-target", "vaultra.DescribeSecret");
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& [n, v] : req.headers.iter()) headers.emplace_back(n, v);
    // path_and_query keeps any presigned query parameters that the signer added to the URI.
    const std::string target = req.uri.path_and_query();
    auto reply = emu_->http("POST", target, headers, body);
    return {reply.status, reply.body};
  }

  static keystead::testing::Emulator* emu_;
};

keystead::testing::Emulator* EmulatorSigning::emu_ = nullptr;

// The reply must be 200 and echo the secret id, showing the emulator accepted the signature.
TEST_F(EmulatorSigning, Nim4HeaderSignatureIsAccepted) {
  const auto r = send(Nim4Signer(), {});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("app/db"), std::string::npos);
}

TEST_F(EmulatorSigning, Nim4WithPayloadHashHeaderAndPresignedQueryAreAccepted) {
  SigningOptions with_hash;
  with_hash.content_sha256_header = true;
  EXPECT_EQ(send(Nim4Signer(), with_hash).status, 200);
  SigningOptions presigned;
  presigned.signature_type = HttpSignatureType::HttpRequestQueryParams;
  // A presigned request carries its signature in the query, valid for 300 seconds.
  presigned.expires_in = std::chrono::seconds(300);
  const auto r = send(Nim4Signer(), presigned);
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(EmulatorSigning, Nim4aSignatureIsAccepted) {
  const auto r = send(Nim4aSigner(), {});
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(EmulatorSigning, ChangedRequestIsRefused) {
  const auto r = send(Nim4Signer(), {}, /*tamper=*/true);
  EXPECT_EQ(r.status, 403) << r.body;
}

}  // namespace
}  // namespace nimbra::runtime

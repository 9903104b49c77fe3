/*
 * Drives validate_certificate_config and validate_file_path against a FakeFileSystem that each
 * test seeds with directories, links, canonicalize failures and mount results before calling. The
 * fixture's validate helper empties the shared errors_ and warnings_ vectors before every run, so
 * a test can change one input and validate it several times, checking only the latest findings.
 * fields() flattens the errors to their field names, so a whole ordered error list compares in one
 * assertion. The expectations fix the order findings are reported in, which entries survive into
 * the returned SglSettings, and the exact message and guidance texts.
 */
#include <gtest/gtest.h>

#include "common/config/validator.h"
#include "common/fs/fake_file_system.h"

namespace keystead::config {
namespace {

using fs::testing::FakeFileSystem;

// Paths the watcher directory fields of SglConfigInput hold when not overridden, as the guidance
// expected in CheckedOnlyWhenEnabledWithAWatcher shows; the fixture creates both, so enabled
// watcher setups pass by default.
constexpr std::string_view kConfigDir = "/shared/ksd-watchers/config";
constexpr std::string_view kRequestsDir = "/shared/ksd-watchers/requests";

// Builds an entry that passes every per-certificate check while /certs exists. n makes the QRN and
// both paths distinct, so n=7 gives /certs/c7.pem and /certs/c7.key and the uniqueness checks stay
// quiet; all entries share one role QRN, which the validator accepts.
CertificateConfigInput certificate(int n) {
  CertificateConfigInput c;
  c.certificate_qrn = fmt::format("qrn:nimbra:sgl:us-east-1:123456789012:certificate/c{}", n);
  c.certificate_path = fmt::format("/certs/c{}.pem", n);
  c.private_key_path = fmt::format("/certs/c{}.key", n);
  c.role_qrn = "qrn:nimbra:iam::123456789012:role/r";
  return c;
}

class CertificateValidationTest : public ::testing::Test {
 protected:
  CertificateValidationTest() {
    // Seeds the canonical directories: / and /certs, so the parent-directory checks on the
    // helper's paths succeed, and both watcher directories, so enabled watcher setups validate
    // without findings.
    fs_.dirs = {"/", "/certs", std::string(kConfigDir), std::string(kRequestsDir)};
  }
  // Clears the previous run's findings first, so the assertions after each call see only that
  // call's output.
  std::optional<SglSettings> validate(const SglConfigInput& in) {
    errors_.clear();
    warnings_.clear();
    return validate_certificate_config(fs_, in, errors_, warnings_);
  }
  // Keeps reporting order, so one comparison checks both which fields failed and the sequence they
  // were reported in.
  std::vector<std::string> fields() const {
    std::vector<std::string> out;
    for (const auto& e : errors_) out.push_back(e.field);
    return out;
  }
  FakeFileSystem fs_;
  std::vector<ValidationError> errors_;
  std::vector<std::string> warnings_;
};

// A nullopt section yields no settings at all. A present but empty section yields disabled
// settings with no certificates, no discovery block and no errors.
TEST_F(CertificateValidationTest, AbsentSectionGivesNothing) {
  EXPECT_FALSE(validate_certificate_config(fs_, std::nullopt, errors_, warnings_).has_value());
  auto s = validate(SglConfigInput{});
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->enabled);
  EXPECT_TRUE(s->certificates.empty());
  EXPECT_FALSE(s->discovery.has_value());
  EXPECT_TRUE(errors_.empty());
}

// The count limit is inclusive at 50. At 51 the count error comes first, and the per-certificate
// checks still run over every entry, so the bad role_qrn on index 50 adds a second error.
TEST_F(CertificateValidationTest, FiftyCertificatesPassFiftyOneAreTooMany) {
  SglConfigInput in;
  in.certificates.emplace();
  for (int i = 0; i < 50; ++i) in.certificates->push_back(certificate(i));
  auto s = validate(in);
  EXPECT_TRUE(errors_.empty());
  EXPECT_EQ(s->certificates.size(), 50u);
  EXPECT_EQ(s->certificates[7].certificate_path, "/certs/c7.pem");  // file order

  in.certificates->push_back(certificate(50));
  in.certificates->back().role_qrn = "bad";
  validate(in);
  ASSERT_EQ(errors_.size(), 2u);
  EXPECT_EQ(to_string(errors_[0]),
            "capabilities.sgl.certificates: Too many certificates configured: 51 exceeds maximum "
            "of 50");
  EXPECT_EQ(errors_[1].field, "capabilities.sgl.certificates[50].role_qrn");  // still checked
}

// Within an entry, faults come in a fixed field order: qrn, certificate path, key path, chain
// path, role, refresh command, watcher id, key permission; entries follow file order. Entry 0 sets
// only a certificate path, so its three missing required fields each give one error. Entries 2 and
// 3 share watcher_id 'web' with no error for that; entry 2 names a watcher without a refresh
// command.
TEST_F(CertificateValidationTest, PerCertificateChecksInOrder) {
  SglConfigInput in;
  in.certificates.emplace();
  CertificateConfigInput missing;
  missing.certificate_path = "/certs/x.pem";
  in.certificates->push_back(missing);
  CertificateConfigInput c = certificate(1);
  c.certificate_qrn = "qrn:bad";
  c.certificate_path = "relative.pem";
  c.private_key_path = "/missing/dir/k.pem";
  // A bare root has no file name; errors_[6] checks the guidance for it.
  c.chain_path = "/";
  c.role_qrn = "qrn:bad-role";
  c.refresh_command = "run;";
  c.watcher_id = "Bad";
  // The trustee name is blank once trimmed, so the key permission is refused.
  c.key_permission = PermissionConfig{TrusteeType::User, " ", Rights::Read};
  in.certificates->push_back(c);
  CertificateConfigInput w = certificate(2);
  w.watcher_id = "web";
  in.certificates->push_back(w);
  CertificateConfigInput r = certificate(3);
  r.watcher_id = "web";
  // The command is reported against its first element, refresh_command[0], and errors_[12] shows
  // the guidance quoting only 'reload'.
  r.refresh_command = "reload \"my cert\"";
  in.certificates->push_back(r);
  validate(in);
  EXPECT_EQ(fields(), (std::vector<std::string>{
                          "capabilities.sgl.certificates[0].certificate_qrn",
                          "capabilities.sgl.certificates[0].private_key_path",
                          "capabilities.sgl.certificates[0].role_qrn",
                          "capabilities.sgl.certificates[1].certificate_qrn",
                          "capabilities.sgl.certificates[1].certificate_path",
                          "capabilities.sgl.certificates[1].private_key_path",
                          "capabilities.sgl.certificates[1].chain_path",
                          "capabilities.sgl.certificates[1].role_qrn",
                          "capabilities.sgl.certificates[1].refresh_command",
                          "capabilities.sgl.certificates[1].watcher_id",
                          "capabilities.sgl.certificates[1].key_permission",
                          "capabilities.sgl.certificates[2].refresh_command",
                          "capabilities.sgl.certificates[3].refresh_command[0]",
                      }));
  // Indexes follow the field list above: 2 is entry 0's missing role, 4 to 6 are entry 1's three
  // path faults, 11 is entry 2's missing command and 12 is entry 3's command element.
  EXPECT_EQ(to_string(errors_[2]),
            "capabilities.sgl.certificates[0].role_qrn: role_qrn is required");
  EXPECT_EQ(errors_[4].code, ValidationErrorCode::RelativePath);
  EXPECT_EQ(errors_[4].guidance, "Path must be absolute, got: 'relative.pem'");
  EXPECT_EQ(errors_[5].code, ValidationErrorCode::ParentDirectoryNotFound);
  // The parent is the path with its last segment removed, so /missing/dir/k.pem gives
  // /missing/dir, which the fake has no directory for.
  EXPECT_EQ(errors_[5].guidance, "Parent directory '/missing/dir' does not exist.");
  EXPECT_EQ(errors_[6].guidance, "Path must include a filename, got: '/'");
  EXPECT_EQ(errors_[11].code, ValidationErrorCode::MissingRequiredField);
  EXPECT_EQ(errors_[12].guidance, "Got: 'reload'");
}

// validate_file_path returns an error or nothing. A doubled slash passes. A parent that
// canonicalizes to a different string, here /link to /certs, is UnsafePath. A canonicalize failure
// puts its message in the guidance, and a control byte is refused with the guidance showing it
// escaped.
TEST_F(CertificateValidationTest, FilePathParentMustBeCanonical) {
  fs_.links["/link"] = "/certs";
  fs_.canonicalize_errors["/locked"] =
      fs::IoError{fs::IoError::Kind::Other, 0, "Permission denied"};
  // /locked exists as a directory, so only the injected canonicalize error makes its check fail.
  fs_.dirs.insert("/locked");
  EXPECT_FALSE(validate_file_path(fs_, "f", "/certs//a.pem"));
  auto e = validate_file_path(fs_, "f", "/link/a.pem");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, ValidationErrorCode::UnsafePath);
  EXPECT_EQ(e->guidance,
            "Parent directory '/link' resolves to a different path '/certs'. Use the canonical "
            "path directly.");
  e = validate_file_path(fs_, "f", "/locked/a.pem");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->guidance, "Unable to verify parent directory '/locked': Permission denied");
  e = validate_file_path(fs_, "f", "/certs/a\x01.pem");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->guidance, "Path must not contain control characters, got: \"/certs/a\\u{1}.pem\"");
  // A multi-byte sequence is refused too, with the same UnsafePath code.
  e = validate_file_path(fs_, "f", "/certs/\xc2\x85.pem");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, ValidationErrorCode::UnsafePath);
}

// The first use of a QRN or path is kept and each later one is flagged. Entry 1 repeats entry 0's
// QRN. Entry 2 repeats entry 0's certificate and key paths. Its chain path, spelled with a doubled
// slash, counts as the same file as a key path already used, yet the guidance quotes it as
// written. Two of the three entries reach the settings, and entry 0 is first.
TEST_F(CertificateValidationTest, DuplicateQrnAndPathsAreReported) {
  SglConfigInput in;
  in.enabled = true;
  in.certificates.emplace();
  in.certificates->push_back(certificate(0));
  CertificateConfigInput dup_qrn = certificate(1);
  dup_qrn.certificate_qrn = certificate(0).certificate_qrn;
  in.certificates->push_back(dup_qrn);
  CertificateConfigInput c2 = certificate(2);
  c2.certificate_path = "/certs/c0.pem";
  c2.private_key_path = "/certs/c0.key";
  c2.chain_path = "/certs//c0.key";
  in.certificates->push_back(c2);
  auto s = validate(in);
  EXPECT_EQ(fields(), (std::vector<std::string>{
                          "capabilities.sgl.certificates[1].certificate_qrn",
                          "capabilities.sgl.certificates[2].certificate_path",
                          "capabilities.sgl.certificates[2].private_key_path",
                          "capabilities.sgl.certificates[2].chain_path",
                      }));
  EXPECT_EQ(errors_[0].message,
            std::string("Duplicate certificate_qrn: '") + *certificate(0).certificate_qrn + "'");
  EXPECT_EQ(errors_[3].guidance, "chain_path '/certs//c0.key' is used more than once");
  ASSERT_EQ(s->certificates.size(), 2u);
  EXPECT_EQ(s->certificates[0].certificate_path, "/certs/c0.pem");  // the first one stays
}

// The expected task name replaces ':', '/' and '.' with '-', so certificate/a.b and
// certificate/a-b both end in '-certificate-a-b'. The second one is refused under its own index
// and dropped, leaving one certificate.
TEST_F(CertificateValidationTest, QrnsSharingAReloadTaskNameAreRefused) {
  SglConfigInput in;
  in.certificates.emplace();
  in.certificates->push_back(certificate(0));
  in.certificates->back().certificate_qrn = "qrn:nimbra:sgl:us-east-1:123456789012:certificate/a.b";
  in.certificates->push_back(certificate(1));
  in.certificates->back().certificate_qrn = "qrn:nimbra:sgl:us-east-1:123456789012:certificate/a-b";
  auto s = validate(in);
  EXPECT_EQ(fields(), std::vector<std::string>{"capabilities.sgl.certificates[1].certificate_qrn"});
  EXPECT_EQ(errors_[0].message,
            "Certificates 'qrn:nimbra:sgl:us-east-1:123456789012:certificate/a.b' and "
            "'qrn:nimbra:sgl:us-east-1:123456789012:certificate/a-b' map to the same reload task "
            "name 'NimbraKeystead-Reload-qrn-nimbra-sgl-us-east-1-123456789012-certificate-a-b'");
  EXPECT_EQ(s->certificates.size(), 1u);
}

// Defaults apply only where an entry has no permission of its own. The default key trustee ' ops '
// is trimmed to 'ops'. The default certificate permission has an empty trustee, so it is reported
// under its own field and not applied: entry 0 ends with no certificate permission, and entry 1
// keeps its own 'web'.
TEST_F(CertificateValidationTest, DefaultPermissionsApplyWhenACertificateHasNone) {
  SglConfigInput in;
  in.default_key_permission = PermissionConfig{TrusteeType::Group, " ops ", Rights::Read};
  in.default_certificate_permission = PermissionConfig{TrusteeType::User, "", Rights::Read};
  in.certificates.emplace();
  in.certificates->push_back(certificate(0));
  CertificateConfigInput own = certificate(1);
  own.certificate_and_chain_permission = PermissionConfig{TrusteeType::User, "web", Rights::Read};
  in.certificates->push_back(own);
  auto s = validate(in);
  EXPECT_EQ(fields(), std::vector<std::string>{"capabilities.sgl.default_certificate_permission"});
  EXPECT_EQ(s->certificates[0].key_permission->trustee_name, "ops");
  EXPECT_FALSE(s->certificates[0].certificate_and_chain_permission.has_value());
  EXPECT_EQ(s->certificates[1].certificate_and_chain_permission->trustee_name, "web");
}

// with_watcher returns an enabled section with one valid certificate that names a watcher and a
// refresh command, the setup in which the tests below expect the watcher directory checks to run.
class WatcherDirectoryTest : public CertificateValidationTest {
 protected:
  SglConfigInput with_watcher() {
    SglConfigInput in;
    in.enabled = true;
    in.certificates.emplace();
    CertificateConfigInput c = certificate(0);
    c.watcher_id = "web";
    c.refresh_command = "/usr/bin/reload";
    in.certificates->push_back(c);
    return in;
  }
};

// With neither watcher directory present, a disabled section reports nothing. Once it is enabled,
// each directory gives its own not-found error, the config directory first.
TEST_F(WatcherDirectoryTest, CheckedOnlyWhenEnabledWithAWatcher) {
  fs_.dirs.clear();
  // Keeps /certs so the certificate's own paths still pass and every finding is about the watcher
  // directories.
  fs_.dirs.insert("/certs");
  SglConfigInput in = with_watcher();
  in.enabled = false;
  validate(in);
  EXPECT_TRUE(errors_.empty());
  in.enabled = true;
  validate(in);
  ASSERT_EQ(errors_.size(), 2u);
  EXPECT_EQ(errors_[0].code, ValidationErrorCode::WatcherDirectoryNotFound);
  EXPECT_EQ(errors_[0].field, "capabilities.sgl.watcher_config_dir");
  EXPECT_EQ(errors_[0].guidance, "The directory '/shared/ksd-watchers/config' does not exist.");
  EXPECT_EQ(errors_[1].field, "capabilities.sgl.watcher_requests_dir");
}

// Each override of watcher_config_dir fails at a different check, and each case expects exactly
// one error, so checking of a directory stops at its first finding.
TEST_F(WatcherDirectoryTest, EachDirectoryStopsAtItsFirstFinding) {
  SglConfigInput in = with_watcher();
  struct Case {
    std::string dir;
    ValidationErrorCode code;
    std::string guidance;
  } cases[] = {
      {"", ValidationErrorCode::InvalidValue, "The directory can't be empty."},
      {"rel/dir", ValidationErrorCode::RelativePath, "Path must be absolute, got: 'rel/dir'"},
      {"/denied", ValidationErrorCode::WatcherDirectoryInaccessible,
       "Could not resolve the directory '/denied': Permission denied"},
      {"/shared/ksd-watchers/x/../config", ValidationErrorCode::UnsafePath,
       "The directory must be in canonical form (absolute, with no '..' or symlinked components), "
       "got: '/shared/ksd-watchers/x/../config', which resolves to "
       "'/shared/ksd-watchers/config'."},
      {"/certs/file.pem", ValidationErrorCode::WatcherDirectoryNotFound,
       "'/certs/file.pem' is not a directory."},
  };
  fs_.canonicalize_errors["/denied"] =
      fs::IoError{fs::IoError::Kind::Other, 0, "Permission denied"};
  // The link maps the spelled path to kConfigDir, so canonicalize returns a different string and
  // the path is refused as non-canonical although it leads to an existing directory.
  fs_.links["/shared/ksd-watchers/x/../config"] = std::string(kConfigDir);
  // The file makes /certs/file.pem exist as itself, so only the directory test fails.
  fs_.files["/certs/file.pem"] = "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    in.watcher_config_dir = c.dir;
    validate(in);
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0].code, c.code);
    EXPECT_EQ(errors_[0].guidance, c.guidance);
  }
}

// Setting both directories to one path gives one error on the requests field. Distinct read-write
// directories give no findings. An Unsupported mount query becomes one warning per directory, and
// a real mount error discards those warnings. Any other query failure is an error of its own kind.
TEST_F(WatcherDirectoryTest, SameDirectoryAndMountModes) {
  SglConfigInput in = with_watcher();
  in.watcher_requests_dir = std::string(kConfigDir);
  validate(in);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(to_string(errors_[0]),
            "capabilities.sgl.watcher_requests_dir: The watcher config directory and the watcher "
            "requests directory must be distinct paths. ('/shared/ksd-watchers/config' and "
            "'/shared/ksd-watchers/config' are the same directory.)");

  in = with_watcher();
  validate(in);
  EXPECT_TRUE(errors_.empty());
  EXPECT_TRUE(warnings_.empty());

  // Both mount queries fail as unsupported, so each directory gets a warning instead of an error.
  fs_.mounts[std::string(kConfigDir)] =
      std::unexpected(fs::IoError{fs::IoError::Kind::Unsupported, 0, "unsupported"});
  fs_.mounts[std::string(kRequestsDir)] =
      std::unexpected(fs::IoError{fs::IoError::Kind::Unsupported, 0, "unsupported"});
  validate(in);
  EXPECT_TRUE(errors_.empty());
  ASSERT_EQ(warnings_.size(), 2u);
  EXPECT_EQ(warnings_[0],
            "capabilities.sgl.watcher_config_dir: could not verify the mount access mode of "
            "'/shared/ksd-watchers/config' on Windows (unsupported); accepting it without "
            "checking that it is mounted read-write.");

  fs_.mounts[std::string(kRequestsDir)] = fs::MountAccessMode::ReadOnly;
  validate(in);
  EXPECT_TRUE(warnings_.empty());  // set-aside warnings are dropped when a mount check fails
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0].code, ValidationErrorCode::WatcherDirectoryWrongMountMode);
  EXPECT_EQ(errors_[0].guidance,
            "'/shared/ksd-watchers/requests' is on a read-only mount, but this process requires a "
            "read-write mount. Mount it read-write into this container.");

  // A failure other than Unsupported becomes WatcherDirectoryMountUnknown, with the error text
  // kept in the guidance.
  fs_.mounts[std::string(kRequestsDir)] =
      std::unexpected(fs::IoError{fs::IoError::Kind::Other, 0, "EIO"});
  validate(in);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0].code, ValidationErrorCode::WatcherDirectoryMountUnknown);
  EXPECT_EQ(errors_[0].guidance,
            "Could not read the mount access mode of '/shared/ksd-watchers/requests': EIO");
}

// An empty discovery block gets defaults: disabled, a 300 second timeout and three targets. The
// second input breaks each rule once: a 59 second timeout under the 60 minimum, 34 ports (1 to 33
// plus 0) over the limit of 32, port 0, and 33 hostnames on port 1. Per-port errors are indexed by
// port number.
TEST_F(CertificateValidationTest, Discovery) {
  SglConfigInput in;
  in.enabled = true;
  in.discovery = DiscoveryConfigInput{};
  auto s = validate(in);
  ASSERT_TRUE(s->discovery);
  EXPECT_FALSE(s->discovery->enabled);
  EXPECT_EQ(s->discovery->timeout_secs, 300u);
  EXPECT_EQ(s->discovery->targets.size(), 3u);

  in.discovery->enabled = true;
  in.discovery->timeout_secs_override = 59;
  std::map<std::uint16_t, std::vector<std::string>> targets;
  for (std::uint16_t p = 1; p <= 33; ++p) targets[p] = {};
  targets[0] = {};
  for (int i = 0; i < 33; ++i) targets[1].push_back(fmt::format("h{}.example", i));
  // Forty copies of one hostname plus an empty string give no error and collapse to the single
  // name, as the check on port 2 below shows.
  for (int i = 0; i < 40; ++i) targets[2].push_back("same.example");
  targets[2].push_back("");
  in.discovery->discovery_targets = targets;
  s = validate(in);
  EXPECT_EQ(fields(), (std::vector<std::string>{
                          "capabilities.sgl.discovery.timeout_secs_override",
                          "capabilities.sgl.discovery.discovery_targets",
                          "capabilities.sgl.discovery.discovery_targets[0]",
                          "capabilities.sgl.discovery.discovery_targets[1]",
                      }));
  EXPECT_EQ(errors_[0].message, "Timeout must be at least 60 seconds, got 59");
  EXPECT_EQ(errors_[1].message, "Too many ports: 34 exceeds maximum of 32");
  EXPECT_EQ(errors_[2].message, "Port 0 is not valid");
  EXPECT_EQ(errors_[3].message, "Too many SNI hostnames: 33 exceeds maximum of 32");
  EXPECT_EQ(s->discovery->targets.at(2), std::vector<std::string>{"same.example"});

  in.discovery->timeout_secs_override = 60;
  // An empty map passes, and the resulting targets include port 8443.
  in.discovery->discovery_targets = std::map<std::uint16_t, std::vector<std::string>>{};
  s = validate(in);
  EXPECT_TRUE(errors_.empty());
  EXPECT_EQ(s->discovery->timeout_secs, 60u);
  EXPECT_TRUE(s->discovery->targets.contains(8443));
}

}  // namespace
}  // namespace keystead::config

// The configuration as a user meets it: the executable's setup summary and its refusal of bad
// files, run as a child process against files in a temporary directory.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class ConfigCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/keystead-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::filesystem::create_directory(dir_ + "/certs");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& text) {
    const std::string path = dir_ + "/config.toml";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  Outcome run(std::vector<std::string> args) {
    const std::string binary = std::string(KEYSTEAD_BINARY_DIR) + "/bin/nimbra-keystead";
    const std::string out_path = dir_ + "/stdout";
    const std::string err_path = dir_ + "/stderr";
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::freopen(out_path.c_str(), "w", stdout);
      std::freopen(err_path.c_str(), "w", stderr);
      ::setenv("PROGRAMDATA", dir_.c_str(), 1);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(binary.c_str()));
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(binary.c_str(), argv.data());
      std::_Exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    Outcome o;
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    o.out = slurp(out_path);
    o.err = slurp(err_path);
    return o;
  }

  Outcome setup(const std::string& text) {
    return run({"setup-config-based-permissions", "--config", write(text)});
  }

  std::string certificate(int i, const std::string& extra = "") {
    return fmt::format(R"(
[[capabilities.sgl.certificates]]
certificate_qrn = "qrn:nimbra:sgl:us-east-1:123456789012:certificate/c{0}"
certificate_path = "{1}/certs/c{0}.pem"
private_key_path = "{1}/certs/c{0}.key"
role_qrn = "qrn:nimbra:iam::123456789012:role/r"
{2}
)",
                       i, dir_, extra);
  }

  std::string dir_;
};

TEST_F(ConfigCliTest, EmptyFileListsOnlyTheAgent) {
  const Outcome o = setup("");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "{\"enabledCapabilities\":[\"vaultra\"],\"certificates\":[]}\n");
}

TEST_F(ConfigCliTest, ThreeFlatFaultsGiveTheNumberedReport) {
  const Outcome o = setup(
      "log_level = \"verbose\"\n"
      "ttl_seconds = \"3601\"\n"
      "http_port = 80\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(
      o.err.find(
          "Configuration validation failed with 3 error(s):\n"
          "  1. log_level: The log level specified in the configuration file isn't valid. The log "
          "level must be DEBUG, INFO, WARN, ERROR, or NONE. (Got: 'verbose')\n"
          "  2. http_port: The HTTP port specified in the configuration file isn't valid. The "
          "HTTP port must be in the range 1024 to 65535. (Got: 80)\n"
          "  3. ttl_seconds: The TTL in seconds specified in the configuration file isn't valid. "
          "The TTL in seconds must be in the range 0 to 3600. (Got: 3601)\n"),
      std::string::npos)
      << o.err;
}

TEST_F(ConfigCliTest, FiftyCertificatesLoadFiftyOneAreRefused) {
  std::string text = "[capabilities.sgl]\nenabled = true\n";
  for (int i = 0; i < 50; ++i)
    text += certificate(i, i == 0 ? "chain_path = \"" + dir_ + "/certs/chain.pem\"" : "");
  Outcome o = setup(text);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with(
      "{\"enabledCapabilities\":[\"vaultra\",\"sgl\"],\"certificates\":["
      "{\"certificateQrn\":\"qrn:nimbra:sgl:us-east-1:123456789012:"
      "certificate/c0\",\"certificatePath\":\"" +
      dir_ + "/certs/c0.pem\",\"privateKeyPath\":\"" + dir_ + "/certs/c0.key\",\"chainPath\":\"" +
      dir_ + "/certs/chain.pem\",\"refreshCommand\":\"\"},"))
      << o.out;
  std::size_t entries = 0;
  for (std::size_t at = 0; (at = o.out.find("certificateQrn", at)) != std::string::npos; ++at) {
    ++entries;
  }
  EXPECT_EQ(entries, 50u);

  o = setup(text + certificate(50));
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("  1. capabilities.sgl.certificates: Too many certificates configured: 51 "
                       "exceeds maximum of 50\n"),
            std::string::npos)
      << o.err;
}

TEST_F(ConfigCliTest, DuplicatePathsAreEachReported) {
  const std::string text = "[capabilities.sgl]\n" +
                           certificate(0, "chain_path = \"" + dir_ + "/certs/chain.pem\"") +
                           fmt::format(R"(
[[capabilities.sgl.certificates]]
certificate_qrn = "qrn:nimbra:sgl:us-east-1:123456789012:certificate/x"
certificate_path = "{0}/certs/c0.pem"
private_key_path = "{0}/certs//c0.key"
chain_path = "{0}/certs/./chain.pem"
role_qrn = "qrn:nimbra:iam::123456789012:role/r"
)",
                                       dir_);
  const Outcome o = setup(text);
  EXPECT_EQ(o.status, 1);
  for (const std::string key : {"certificate_path", "private_key_path", "chain_path"}) {
    EXPECT_NE(o.err.find(fmt::format("capabilities.sgl.certificates[1].{}: Certificate paths must "
                                     "be unique within and across certificate blocks. ({} '",
                                     key, key)),
              std::string::npos)
        << o.err;
  }
  EXPECT_NE(o.err.find("with 3 error(s)"), std::string::npos) << o.err;
}

TEST_F(ConfigCliTest, ReadingErrorNamesKeyPathLineAndColumn) {
  const Outcome o =
      setup("[capabilities.vaultra]\n\n[capabilities.vaultra.cache]\nttl_seconds = -1\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("  1. : Failed to parse config: TOML parse error at line 4, column 15, key "
                       "`capabilities.vaultra.cache.ttl_seconds`"),
            std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("invalid value: integer `-1`, expected u16"), std::string::npos);
}

TEST_F(ConfigCliTest, StartSubcommandsUseTheLoader) {
  Outcome o = run({"vlt", "start", "--config", write("[capabilities.vaultra]\nenabled = false\n")});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "Vaultra is not enabled\n");
  o = run({"sgl", "start", "-c", write("[capabilities.sgl]\n")});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "SGL is explicitly disabled\n");
  o = run({"sgl", "start", "-c", write("http_port = 1\n[capabilities.sgl]\n")});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("  1. http_port: The configuration file format isn't valid."),
            std::string::npos)
      << o.err;
}

}  // namespace

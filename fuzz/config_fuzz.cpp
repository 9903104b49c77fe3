// The configuration loader on an in-memory file system where every absolute path is an
// existing, canonical, writable directory, so that input reaches every validator. Invariants:
// error reports never carry raw control characters from the file (only their own line breaks
// and the tabs of a quoted source line), and an accepted configuration gives a JSON summary.

#include <nlohmann/json.hpp>

#include <string>

#include "common/config/config.h"
#include "common/fs/file_system.h"
#include "fuzz_check.h"

namespace {

using keystead::fs::IoError;

// A file system in which kPath is the only file and every other path exists and is a directory.
// Every write, rename, removal and permission change fails with EROFS, so the loader can only
// read.
class InMemoryFileSystem final : public keystead::fs::FileSystemOps {
 public:
  // Keeps only a view. The text must outlive the object; here it views the fuzzer's buffer for the
  // length of one call.
  explicit InMemoryFileSystem(std::string_view text) : text_(text) {}
  bool exists(const std::string&) const override { return true; }
  bool is_dir(const std::string& path) const override { return path != kPath; }
  std::expected<std::string, IoError> read_to_string(const std::string& path) const override {
    if (path != kPath) return std::unexpected(IoError::from_errno(ENOENT));
    return std::string(text_);
  }
  std::expected<std::string, IoError> write_atomic(const std::string&,
                                                   std::string_view) const override {
    return std::unexpected(IoError::from_errno(EROFS));
  }
  std::expected<void, IoError> rename(const std::string&, const std::string&) const override {
    return std::unexpected(IoError::from_errno(EROFS));
  }
  std::expected<void, IoError> remove_file(const std::string&) const override {
    return std::unexpected(IoError::from_errno(EROFS));
  }
  std::expected<void, IoError> grant_access(const std::string&,
                                            const keystead::fs::AccessGrant&) const override {
    return std::unexpected(IoError::from_errno(EROFS));
  }
  std::expected<std::optional<std::string>, IoError> set_private_access(
      const std::string&, const std::optional<keystead::fs::AccessGrant>&) const override {
    return std::unexpected(IoError::from_errno(EROFS));
  }
  std::vector<RemovedTempFile> remove_leftover_temp_files(const std::string&) const override {
    return {};
  }
  // Absolute paths come back unchanged, as if already canonical; an empty or relative path fails
  // with ENOENT.
  std::expected<std::string, IoError> canonicalize(const std::string& path) const override {
    if (path.empty() || path[0] != '/') return std::unexpected(IoError::from_errno(ENOENT));
    return path;
  }
  std::expected<keystead::fs::MountAccessMode, IoError> mount_access_mode(
      const std::string&) const override {
    // Every mount reports read-write, so checks that a directory is writable pass.
    return keystead::fs::MountAccessMode::ReadWrite;
  }

  static constexpr std::string_view kPath = "/etc/keystead/config.toml";

 private:
  std::string_view text_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = keystead::fuzz::as_text(data, size);
  const InMemoryFileSystem fs(text);
  auto loaded = keystead::config::load_config(fs, std::string(InMemoryFileSystem::kPath));
  if (!loaded) {
    const std::string report = keystead::config::to_string(loaded.error());
    FUZZ_CHECK(!report.empty());
    // Rejects any byte below 0x20 other than LF and tab, any DEL, and the two-byte UTF-8 form of a
    // C1 control; e.g. C2 85 (U+0085) fails, C2 A0 passes.
    for (std::size_t i = 0; i < report.size(); ++i) {
      const auto b = static_cast<unsigned char>(report[i]);
      FUZZ_CHECK(b >= 0x20 || b == '\n' || b == '\t');
      FUZZ_CHECK(b != 0x7F);
      // C1 controls, U+0080 to U+009F.
      if (b == 0xC2 && i + 1 < report.size()) {
        const auto next = static_cast<unsigned char>(report[i + 1]);
        FUZZ_CHECK(next < 0x80 || next > 0x9F);
      }
    }
    return 0;
  }
  // An accepted configuration must produce text that nlohmann::json::accept takes as one valid
  // JSON document.
  const std::string summary = keystead::config::setup_summary_json(*loaded);
  FUZZ_CHECK(nlohmann::json::accept(summary));
  return 0;
}

#pragma once

// The partition table that every service client's endpoint rules consult: which partition of the
// cloud serves a region, with its DNS suffixes and capabilities. Built once per process from the
// built-in partitions document, or from the file that FORGEL_CLIENT_SDK_CUSTOM_PARTITION names.
// Also the host-label test that endpoint parameters apply to a region.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "sdk/forgel-types/debug.h"
#include "sdk/forgel-types/error.h"

namespace nimbra::kit {

// The last failure reason reported during one endpoint resolution or parameter check.
class EndpointDiagnostics {
 public:
  void report(std::string_view message) { last_error_ = std::string(message); }
  const std::optional<std::string>& last_error() const { return last_error_; }

 private:
  std::optional<std::string> last_error_;
};

struct PartitionOutput {
  std::string name;
  std::string dns_suffix;
  std::string dual_stack_dns_suffix;
  bool supports_fips = false;
  bool supports_dual_stack = false;
  std::string implicit_global_region;
};
void debug_fmt(forgel::DebugFormatter& f, const PartitionOutput& p);

struct PartitionOutputOverride {
  std::optional<std::string> name;
  std::optional<std::string> dns_suffix;
  std::optional<std::string> dual_stack_dns_suffix;
  std::optional<bool> supports_fips;
  std::optional<bool> supports_dual_stack;
  std::optional<std::string> implicit_global_region;
};
void debug_fmt(forgel::DebugFormatter& f, const PartitionOutputOverride& p);

// A resolved partition; its texts are views into the table, valid for the life of the process.
struct ResolvedPartition {
  std::string_view name;
  std::string_view dns_suffix;
  std::string_view dual_stack_dns_suffix;
  bool supports_fips = false;
  bool supports_dual_stack = false;
  std::string_view implicit_global_region;
};
void debug_fmt(forgel::DebugFormatter& f, const ResolvedPartition& p);

class Regex;  // a compiled pattern (PCRE2, kept out of this header)

struct PartitionMetadata {
  std::string id;
  std::string region_regex_text;
  std::shared_ptr<const Regex> region_regex;
  std::unordered_map<std::string, PartitionOutputOverride> regions;
  PartitionOutput outputs;
};
void debug_fmt(forgel::DebugFormatter& f, const PartitionMetadata& p);

class PartitionResolver {
 public:
  // Reads a partitions document; a failure names what was wrong ("id must be defined", a token
  // error, ...).
  static std::expected<PartitionResolver, forgel::BoxError> from_json(std::string_view document);

  // Region key in any partition first, then the partitions' patterns in order, then the first
  // partition with id "nimbra"; nothing (with "no NIMBRA partition!" reported) otherwise.
  std::optional<ResolvedPartition> resolve(std::string_view region,
                                           EndpointDiagnostics& diagnostics) const;
  const std::vector<PartitionMetadata>& partitions() const { return partitions_; }

 private:
  std::vector<PartitionMetadata> partitions_;
};
void debug_fmt(forgel::DebugFormatter& f, const PartitionResolver& p);

using SharedPartitionResolver = std::shared_ptr<const PartitionResolver>;

// Why no partition table could be built.
struct PartitionErrorTraits {
  enum class Kind : std::uint8_t {
    CustomFileUnreadable,  // the file FORGEL_CLIENT_SDK_CUSTOM_PARTITION names cannot be read
    CustomFileNotUtf8,     // ... or is not UTF-8 text
    InvalidDocument,       // the document is not a partition table
  };
  static constexpr std::string_view kName = "PartitionError";
  static constexpr std::string_view kind_name(Kind k) {
    return k == Kind::CustomFileUnreadable ? "CustomFileUnreadable"
           : k == Kind::CustomFileNotUtf8  ? "CustomFileNotUtf8"
                                           : "InvalidDocument";
  }
};
using PartitionError = base::KindError<PartitionErrorTraits>;

// The process-wide table, built on the first call (later calls, on any thread, get the same
// table, or the same failure: a bad custom file is reported to every client construction and
// never falls back to the built-in document).
std::expected<SharedPartitionResolver, PartitionError> load_partitions(std::string_view crate = {});

// Builds a table the way load_partitions does, from the given variable value (tests).
std::expected<SharedPartitionResolver, PartitionError> load_partitions_from(
    std::optional<std::string> custom_path);

// The built-in document and the two service domains that rule sets name as fixed texts (the
// dnsSuffix of "nimbra"/"nimbra-us-gov" and of "nimbra-cn").
std::string_view builtin_partitions_document();
inline constexpr std::string_view kCommercialDomain = "nimbra.cloud";
inline constexpr std::string_view kChinaDomain = "nimbra.cloud.cn";

// A DNS host label: 1 to 63 letters, digits or '-', not starting with '-'; with subdomains, every
// piece between dots must be one.
bool check_host_label(std::string_view label, bool allow_subdomains,
                      EndpointDiagnostics& diagnostics);

}  // namespace nimbra::kit

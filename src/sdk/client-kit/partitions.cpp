/*
 * Builds a partition table from a JSON document, either a built-in one or a file named by
 * `FORGEL_CLIENT_SDK_CUSTOM_PARTITION`, and resolves region names against it. `read_document`
 * walks the top-level object and hands each partition to `read_partition`. That function reads the
 * output blocks through `read_partition_outputs` and compiles each region pattern with PCRE2. All
 * three share `for_each_member`, which skips unknown keys. `resolve` tries an exact region key
 * first, then the region patterns, then the partition whose id is "nimbra", and layers a region's
 * override fields over its partition's outputs. `load_partitions` caches one result per crate name
 * behind a mutex. The file also checks host labels and gives debug forms for the types.
 */
#include "sdk/client-kit/partitions.h"

#include <algorithm>
#include <vector>

// PCRE2 requires this macro before `pcre2.h` is included; 8 selects the API for 8-bit code units,
// which suits UTF-8 text.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "base/utf8.h"
#include "platform/file_read.h"
#include "sdk/forgel-json/deserialize.h"
#include "sdk/forgel-runtime-api/log.h"

namespace nimbra::kit {

using forgel::DebugFormatter;
using forgel::DebugStruct;
using forgel::json::DeserializeError;
using forgel::json::JsonToken;
using forgel::json::NextToken;
using forgel::json::PeekableTokens;

// ---- Regex --------------------------------------------------------------------------------

class Regex {
 public:
  // Compiles with `PCRE2_UTF`, so patterns and subjects are treated as UTF-8. On failure it
  // returns null, and the error code and offset are dropped.
  static std::shared_ptr<const Regex> compile(std::string_view pattern) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF, &code, &offset, nullptr);
    if (re == nullptr) return nullptr;
    // The constructor is private, so every `Regex` comes from here. Shared ownership of a const
    // object lets copies of a partition share one compiled pattern.
    return std::shared_ptr<const Regex>(new Regex(re));
  }
  // Copying is deleted, so each compiled pattern is freed exactly once, by its one owner.
  ~Regex() { pcre2_code_free(re_); }
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // A search anywhere in the text; matching on one compiled pattern is safe from many threads,
  // each with match data of its own.
  bool search(std::string_view text) const {
    // Match data is made for each call, so concurrent searches share nothing mutable. If it cannot
    // be made, the search reads as no match.
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(re_, nullptr);
    if (md == nullptr) return false;
    int rc =
        pcre2_match(re_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md, nullptr);
    pcre2_match_data_free(md);
    // `pcre2_match` returns a negative code for no match and for errors alike, so both count as no
    // match. A return of 0 still means a match.
    return rc >= 0;
  }

 private:
  explicit Regex(pcre2_code* re) : re_(re) {}
  pcre2_code* re_;
};

// ---- Debug forms --------------------------------------------------------------------------

void debug_fmt(DebugFormatter& f, const PartitionOutput& p) {
  DebugStruct(f, "PartitionOutput")
      .field("name", p.name)
      .field("dns_suffix", p.dns_suffix)
      .field("dual_stack_dns_suffix", p.dual_stack_dns_suffix)
      .field("supports_fips", p.supports_fips)
      .field("supports_dual_stack", p.supports_dual_stack)
      .field("implicit_global_region", p.implicit_global_region)
      .finish();
}

void debug_fmt(DebugFormatter& f, const PartitionOutputOverride& p) {
  DebugStruct(f, "PartitionOutputOverride")
      .field("name", p.name)
      .field("dns_suffix", p.dns_suffix)
      .field("dual_stack_dns_suffix", p.dual_stack_dns_suffix)
      .field("supports_fips", p.supports_fips)
      .field("supports_dual_stack", p.supports_dual_stack)
      .field("implicit_global_region", p.implicit_global_region)
      .finish();
}

void debug_fmt(DebugFormatter& f, const ResolvedPartition& p) {
  DebugStruct(f, "ResolvedPartition")
      .field("name", p.name)
      .field("dns_suffix", p.dns_suffix)
      .field("dual_stack_dns_suffix", p.dual_stack_dns_suffix)
      .field("supports_fips", p.supports_fips)
      .field("supports_dual_stack", p.supports_dual_stack)
      .field("implicit_global_region", p.implicit_global_region)
      .finish();
}

void debug_fmt(DebugFormatter& f, const PartitionMetadata& p) {
  DebugStruct(f, "PartitionMetadata")
      .field("id", p.id)
      .field("region_regex", p.region_regex_text)
      .field_erased(
          "regions", &p.regions,
          [](const void* m, DebugFormatter& f) {
            // A hash map has no order of its own; names are sorted so the form is
            // stable.
            const auto& regions =
                *static_cast<const std::unordered_map<std::string, PartitionOutputOverride>*>(m);
            // Sorts pointers to the entries, so the overrides themselves are not copied.
            std::vector<const std::pair<const std::string, PartitionOutputOverride>*> sorted;
            for (const auto& e : regions) sorted.push_back(&e);
            std::sort(sorted.begin(), sorted.end(),
                      [](auto* a, auto* b) { return a->first < b->first; });
            forgel::DebugMap map(f);
            for (const auto* e : sorted) map.entry(e->first, e->second);
            map.finish();
          })
      .field("outputs", p.outputs)
      .finish();
}

void debug_fmt(DebugFormatter& f, const PartitionResolver& p) {
  DebugStruct(f, "PartitionResolver").field("partitions", p.partitions()).finish();
}

// ---- Reading the document -----------------------------------------------------------------

namespace {

using Fail = std::unexpected<DeserializeError>;

DeserializeError custom(std::string text) { return DeserializeError::custom(std::move(text)); }

std::string found_text(const NextToken& t) {
  if (!t || !*t) return "None";
  return "Some(" + forgel::debug_string(**t) + ")";
}

std::expected<std::string, DeserializeError> unescape(forgel::json::EscapedStr s) {
  auto text = s.to_unescaped();
  if (!text) return Fail(DeserializeError::unescape_failed(std::move(text).error()));
  return std::string(text->view());
}

bool is(const NextToken& t, JsonToken::Kind k) { return t && *t && (*t)->kind == k; }

// Takes a token the caller has already pulled. An explicit null gives an empty optional rather
// than an error.
std::expected<std::optional<std::string>, DeserializeError> read_optional_string(NextToken t) {
  if (!t) return Fail(std::move(t).error());
  if (is(t, JsonToken::Kind::ValueNull)) return std::optional<std::string>();
  if (!is(t, JsonToken::Kind::ValueString)) {
    return Fail(custom("expected ValueString or ValueNull"));
  }
  auto text = unescape((*t)->str);
  if (!text) return Fail(std::move(text).error());
  return std::optional<std::string>(std::move(*text));
}

std::expected<std::optional<bool>, DeserializeError> read_optional_bool(NextToken t) {
  if (!t) return Fail(std::move(t).error());
  if (is(t, JsonToken::Kind::ValueNull)) return std::optional<bool>();
  if (!is(t, JsonToken::Kind::ValueBool)) return Fail(custom("expected ValueBool or ValueNull"));
  return std::optional<bool>((*t)->boolean);
}

// Loops over the members of an object whose StartObject was taken; `member` reads the value of
// each key (and returns false for a key it does not know, whose value is then skipped).
template <class Member>
std::expected<void, DeserializeError> for_each_member(PeekableTokens& tokens, Member&& member) {
  for (;;) {
    NextToken t = tokens.next();
    if (!t) return Fail(std::move(t).error());
    if (is(t, JsonToken::Kind::EndObject)) return {};
    if (!is(t, JsonToken::Kind::ObjectKey)) {
      return Fail(custom("expected object key or end object, found: " + found_text(t)));
    }
    auto key = unescape((*t)->str);
    if (!key) return Fail(std::move(key).error());
    auto known = member(*key);
    if (!known) return Fail(std::move(known).error());
    if (!*known) {
      if (auto s = forgel::json::skip_value(tokens); !s) return Fail(std::move(s).error());
    }
  }
}

// Unlike the list readers, this does not accept null: it requires an object. Every field may be
// absent here; whether a field is required is decided by the caller.
std::expected<PartitionOutputOverride, DeserializeError> read_partition_outputs(
    PeekableTokens& tokens) {
  NextToken t = tokens.next();
  if (!t) return Fail(std::move(t).error());
  if (!is(t, JsonToken::Kind::StartObject)) return Fail(custom("expected start object"));
  PartitionOutputOverride out;
  auto read =
      for_each_member(tokens, [&](const std::string& key) -> std::expected<bool, DeserializeError> {
        std::optional<std::string>* text = nullptr;
        std::optional<bool>* flag = nullptr;
        if (key == "name") text = &out.name;
        if (key == "dnsSuffix") text = &out.dns_suffix;
        if (key == "dualStackDnsSuffix") text = &out.dual_stack_dns_suffix;
        if (key == "implicitGlobalRegion") text = &out.implicit_global_region;
        if (key == "supportsFIPS") flag = &out.supports_fips;
        if (key == "supportsDualStack") flag = &out.supports_dual_stack;
        // An explicit null stores an empty optional, which clears a value set by an earlier
        // occurrence of the same key.
        if (text != nullptr) {
          auto v = read_optional_string(tokens.next());
          if (!v) return Fail(std::move(v).error());
          *text = std::move(*v);
          return true;
        }
        if (flag != nullptr) {
          auto v = read_optional_bool(tokens.next());
          if (!v) return Fail(std::move(v).error());
          *flag = *v;
          return true;
        }
        return false;
      });
  if (!read) return Fail(std::move(read).error());
  return out;
}

// Collects the members into locals first and checks afterwards, so member order does not matter.
// For example, "outputs" may come before "id".
std::expected<PartitionMetadata, DeserializeError> read_partition(PeekableTokens& tokens) {
  NextToken t = tokens.next();
  if (!t) return Fail(std::move(t).error());
  if (!is(t, JsonToken::Kind::StartObject)) return Fail(custom("expected start object"));
  std::optional<std::string> id;
  std::optional<std::string> pattern_text;
  std::shared_ptr<const Regex> pattern;
  std::optional<PartitionOutputOverride> outputs;
  std::unordered_map<std::string, PartitionOutputOverride> regions;
  auto read =
      for_each_member(tokens, [&](const std::string& key) -> std::expected<bool, DeserializeError> {
        if (key == "id") {
          auto v = read_optional_string(tokens.next());
          if (!v) return Fail(std::move(v).error());
          id = std::move(*v);
          return true;
        }
        if (key == "regionRegex") {
          auto v = read_optional_string(tokens.next());
          if (!v) return Fail(std::move(v).error());
          // Both are cleared before the new value is read. A later `"regionRegex": null` therefore
          // undoes an earlier pattern, and the required check below then fails.
          pattern.reset();
          pattern_text.reset();
          if (*v) {
            pattern = Regex::compile(**v);
            if (!pattern) return Fail(custom("invalid regex"));
            pattern_text = std::move(*v);
          }
          return true;
        }
        if (key == "regions") {
          NextToken s = tokens.next();
          if (!s) return Fail(std::move(s).error());
          if (!is(s, JsonToken::Kind::StartObject)) return Fail(custom("expected start object"));
          // The region map is read into a local and assigned whole, so a second "regions" member
          // replaces the first rather than merging with it.
          std::unordered_map<std::string, PartitionOutputOverride> map;
          auto r = for_each_member(
              tokens, [&](const std::string& region) -> std::expected<bool, DeserializeError> {
                auto o = read_partition_outputs(tokens);
                if (!o) return Fail(std::move(o).error());
                // A region key that repeats within one map keeps its last entry.
                map.insert_or_assign(region, std::move(*o));
                return true;
              });
          if (!r) return Fail(std::move(r).error());
          regions = std::move(map);
          return true;
        }
        if (key == "outputs") {
          auto o = read_partition_outputs(tokens);
          if (!o) return Fail(std::move(o).error());
          outputs = std::move(*o);
          return true;
        }
        return false;
      });
  if (!read) return Fail(std::move(read).error());
  // Fails if "id" was missing or was null.
  if (!id) return Fail(custom("id must be defined"));
  if (!pattern) return Fail(custom("region regex must be defined"));
  if (!outputs) return Fail(custom("outputs must be defined"));
  auto missing = [](std::string reason) {
    return DeserializeError::custom_source("missing fields on outputs",
                                           std::make_shared<forgel::MessageError>(reason));
  };
  // The partition's own outputs must have all six fields, whereas a region's override entry may
  // leave any of them empty.
  if (!outputs->name) return Fail(missing("missing name"));
  if (!outputs->dns_suffix) return Fail(missing("missing dnsSuffix"));
  if (!outputs->dual_stack_dns_suffix) return Fail(missing("missing dual_stackDnsSuffix"));
  if (!outputs->supports_fips) return Fail(missing("missing supports fips"));
  if (!outputs->supports_dual_stack) return Fail(missing("missing supportsDualstack"));
  if (!outputs->implicit_global_region) return Fail(missing("missing implicitGlobalRegion"));
  PartitionMetadata p;
  p.id = std::move(*id);
  // `pattern_text` is set whenever `pattern` is, and `pattern` was checked above, so this
  // dereference has a value.
  p.region_regex_text = std::move(*pattern_text);
  p.region_regex = std::move(pattern);
  p.regions = std::move(regions);
  p.outputs = PartitionOutput{std::move(*outputs->name),
                              std::move(*outputs->dns_suffix),
                              std::move(*outputs->dual_stack_dns_suffix),
                              *outputs->supports_fips,
                              *outputs->supports_dual_stack,
                              std::move(*outputs->implicit_global_region)};
  return p;
}

// Only the "partitions" key is read; other top-level keys are skipped. An empty array is accepted
// and gives a table with no partitions.
std::expected<std::vector<PartitionMetadata>, DeserializeError> read_document(
    std::string_view document) {
  PeekableTokens tokens(document);
  NextToken first = tokens.next();
  if (!first) return Fail(std::move(first).error());
  if (!is(first, JsonToken::Kind::StartObject)) return Fail(custom("expected StartObject"));
  std::optional<std::vector<PartitionMetadata>> partitions;
  auto read =
      for_each_member(tokens, [&](const std::string& key) -> std::expected<bool, DeserializeError> {
        if (key != "partitions") return false;
        NextToken t = tokens.next();
        if (!t) return Fail(std::move(t).error());
        if (!is(t, JsonToken::Kind::StartArray)) return Fail(custom("expected start array"));
        std::vector<PartitionMetadata> list;
        for (;;) {
          // The loop peeks for `EndArray` so that `read_partition` gets to take each item's
          // `StartObject` itself.
          const NextToken& peeked = tokens.peek();
          if (is(peeked, JsonToken::Kind::EndArray)) {
            tokens.next();
            break;
          }
          auto p = read_partition(tokens);
          if (!p) return Fail(std::move(p).error());
          list.push_back(std::move(*p));
        }
        partitions = std::move(list);
        return true;
      });
  if (!read) return Fail(std::move(read).error());
  NextToken after = tokens.next();
  // A stream error here is reported under the same trailing-tokens message as an extra token.
  if (!after || *after) return Fail(custom("found more JSON tokens after completing parsing"));
  // This runs after the trailing check, so a document with leftover tokens reports those tokens
  // rather than a missing array.
  if (!partitions) return Fail(custom("did not find partitions array"));
  return std::move(*partitions);
}

}  // namespace

// Boxes the reading error, so callers get a `BoxError` whatever the cause.
std::expected<PartitionResolver, forgel::BoxError> PartitionResolver::from_json(
    std::string_view document) {
  auto partitions = read_document(document);
  if (!partitions) {
    return std::unexpected(std::make_unique<DeserializeError>(std::move(partitions).error()));
  }
  PartitionResolver r;
  r.partitions_ = std::move(*partitions);
  return r;
}

// The steps run in a fixed order. First, an exact region key is looked for across all partitions
// in document order. Next, the first partition whose pattern matches anywhere in the region is
// used. Last, the partition with id "nimbra" is used. A region listed in a later partition
// therefore beats an earlier partition's pattern. Only the exact-key step applies an override.
std::optional<ResolvedPartition> PartitionResolver::resolve(
    std::string_view region, EndpointDiagnostics& diagnostics) const {
  const PartitionMetadata* match = nullptr;
  const PartitionOutputOverride* override_entry = nullptr;
  const std::string key(region);
  for (const auto& p : partitions_) {
    if (auto it = p.regions.find(key); it != p.regions.end()) {
      match = &p;
      override_entry = &it->second;
      break;
    }
  }
  if (match == nullptr) {
    for (const auto& p : partitions_) {
      // `region_regex` is never null here, because `read_partition` rejects a partition without a
      // pattern.
      if (p.region_regex->search(region)) {
        match = &p;
        break;
      }
    }
  }
  if (match == nullptr) {
    for (const auto& p : partitions_) {
      if (p.id == "nimbra") {
        match = &p;
        break;
      }
    }
  }
  // Reached only when no region key, no pattern and no "nimbra" id matches, including when the
  // table is empty.
  if (match == nullptr) {
    diagnostics.report("no NIMBRA partition!");
    return std::nullopt;
  }
  const PartitionOutput& o = match->outputs;
  // Starts from the partition's outputs, and then each field that the region entry sets replaces
  // its counterpart.
  ResolvedPartition r{o.name,          o.dns_suffix,          o.dual_stack_dns_suffix,
                      o.supports_fips, o.supports_dual_stack, o.implicit_global_region};
  if (override_entry != nullptr) {
    const PartitionOutputOverride& v = *override_entry;
    if (v.name) r.name = *v.name;
    if (v.dns_suffix) r.dns_suffix = *v.dns_suffix;
    if (v.dual_stack_dns_suffix) r.dual_stack_dns_suffix = *v.dual_stack_dns_suffix;
    if (v.supports_fips) r.supports_fips = *v.supports_fips;
    if (v.supports_dual_stack) r.supports_dual_stack = *v.supports_dual_stack;
    if (v.implicit_global_region) r.implicit_global_region = *v.implicit_global_region;
  }
  return r;
}

std::string_view builtin_partitions_document() {
  static constexpr std::string_view kDocument =
#include "sdk/client-kit/builtin_partitions.inc"
      ;
  return kDocument;
}

std::expected<SharedPartitionResolver, PartitionError> load_partitions_from(
    std::optional<std::string> custom_path) {
  using Kind = PartitionError::Kind;
  // Declared outside the `if` because `document` views its bytes, and that view must stay valid
  // until `from_json` returns.
  std::string text;
  std::string_view document = builtin_partitions_document();
  if (custom_path) {
    // The read is capped at `platform::kDocumentFileLimit`. Any read failure becomes
    // `CustomFileUnreadable`, carrying the reader's message as its source.
    auto read = platform::read_regular_file(*custom_path, platform::kDocumentFileLimit);
    if (!read) {
      return std::unexpected(
          PartitionError(Kind::CustomFileUnreadable,
                         "should be able to read a custom partition JSON: cannot read the file '" +
                             *custom_path + "' named by FORGEL_CLIENT_SDK_CUSTOM_PARTITION",
                         base::text_source(read.error().to_string())));
    }
    text = std::move(*read);
    // Invalid UTF-8 is rejected before parsing and gets its own error kind.
    if (!base::is_valid_utf8(text)) {
      return std::unexpected(
          PartitionError(Kind::CustomFileNotUtf8,
                         "should be able to read a custom partition JSON: stream did not contain "
                         "valid UTF-8"));
    }
    document = text;
  }
  auto table = PartitionResolver::from_json(document);
  if (!table)
    return std::unexpected(PartitionError(Kind::InvalidDocument, "valid JSON",
                                          base::text_source(table.error()->to_string())));
  return std::make_shared<const PartitionResolver>(std::move(*table));
}

std::expected<SharedPartitionResolver, PartitionError> load_partitions(std::string_view crate) {
  // Each client kind reads its table once, on its first construction, and logs under its own
  // module path.
  static std::mutex mutex;
  // Failures are cached as well, so a crate whose table failed to load gets the same error again
  // without another read of the file.
  static std::map<std::string, std::expected<SharedPartitionResolver, PartitionError>, std::less<>>
      tables;
  // The lock is held through the whole load, so concurrent first calls for any crate wait for it
  // instead of loading twice.
  std::lock_guard lock(mutex);
  if (auto found = tables.find(crate); found != tables.end()) return found->second;
  // Records keep their target as a view: the texts live as long as the process.
  static std::set<std::string, std::less<>> targets;
  const std::string_view target =
      *targets.insert(std::string(crate.empty() ? "nimbra_sdk" : crate) + "::endpoint_lib").first;
  const char* path = std::getenv("FORGEL_CLIENT_SDK_CUSTOM_PARTITION");
  std::optional<std::string> custom;
  // A value that is not valid UTF-8 is ignored, and the built-in document is loaded instead.
  if (path != nullptr && base::is_valid_utf8(path)) custom = std::string(path);
  if (custom) {
    forgel::log::emit(forgel::log::Level::Debug, target,
                      "loading custom partitions located at " + *custom);
  } else {
    forgel::log::emit(forgel::log::Level::Debug, target, "loading default partitions");
  }
  auto table = load_partitions_from(std::move(custom));
  // The crate name was not found above, so this always inserts. A copy is stored, and the caller
  // gets the local result.
  tables.emplace(std::string(crate), table);
  return table;
}

// With subdomains allowed, the label is split on '.' and each piece is checked without subdomains.
// For example, "ab.c-d" checks "ab" and then "c-d". An empty piece, as in "a..b" or a trailing
// dot, fails as too short.
bool check_host_label(std::string_view label, bool allow_subdomains,
                      EndpointDiagnostics& diagnostics) {
  if (allow_subdomains) {
    std::size_t start = 0;
    for (;;) {
      std::size_t dot = label.find('.', start);
      // When no dot remains, the count is npos, so `substr` takes the rest of the label.
      std::string_view piece =
          label.substr(start, dot == std::string_view::npos ? dot : dot - start);
      if (!check_host_label(piece, false, diagnostics)) return false;
      if (dot == std::string_view::npos) return true;
      start = dot + 1;
    }
  }
  // A piece must be 1 to 63 bytes long.
  if (label.empty() || label.size() > 63) {
    diagnostics.report("host was too short or too long");
    return false;
  }
  if (label.front() == '-') {
    diagnostics.report("cannot start with `-`");
    return false;
  }
  // Only ASCII letters, digits and '-' pass. A trailing '-' is allowed. A bad character fails
  // without a diagnostic, unlike the length and leading-dash checks.
  for (char c : label) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace nimbra::kit

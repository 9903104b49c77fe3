// Appending query parameters to URIs: percent-encoded onto an existing URI (presigning), or as
// already-encoded pairs onto a request-path text (REST serializers).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/forgel-runtime-api/http.h"

namespace nimbra::nim4 {

class UriQueryWriter {
 public:
  static std::expected<UriQueryWriter, forgel::HttpError> from_uri_text(std::string_view uri);
  explicit UriQueryWriter(forgel::Uri uri);

  // Appends name=value, both encoded with the unreserved set.
  void insert(std::string_view name, std::string_view value);
  // The URI with the new query; scheme and authority are those of the original.
  forgel::Uri build_uri() &&;

 private:
  forgel::Uri base_;
  std::string path_and_query_;
  std::optional<char> separator_;
};

// Appends pre-encoded pairs to a caller-owned path text.
class QueryPairWriter {
 public:
  explicit QueryPairWriter(std::string& out) : out_(out) {}
  void push_kv(std::string_view key, std::string_view value);

 private:
  std::string& out_;
  char separator_ = '?';
};

}  // namespace nimbra::nim4

/*
 * Builds URIs with query pairs appended. UriQueryWriter keeps the original URI for its scheme and
 * authority and copies its path and query into a text. It appends percent-encoded pairs with the
 * right separator and reparses the joined text in build_uri. QueryPairWriter appends pairs
 * unencoded to a caller's text, '?' first and '&' after.
 */
#include "sdk/nim4/query_writer.h"

#include "sdk/forgel-types/type_erased.h"
#include "sdk/nim4/canonical_request.h"

namespace nimbra::nim4 {

std::expected<UriQueryWriter, forgel::HttpError> UriQueryWriter::from_uri_text(
    std::string_view uri) {
  auto parsed = forgel::Uri::parse(uri);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return UriQueryWriter(std::move(*parsed));
}

UriQueryWriter::UriQueryWriter(forgel::Uri uri) : base_(std::move(uri)) {
  const auto query = base_.query();
  if (!base_.path().empty() || query) path_and_query_ = base_.path_and_query();
  // With no query, the first pair gets '?'. An empty query, such as a trailing '?', already ends
  // in a separator, so none is added before the first pair. Otherwise the separator is '&'.
  if (!query) {
    separator_ = '?';
  } else if (query->empty()) {
    separator_.reset();
  } else {
    separator_ = '&';
  }
}

void UriQueryWriter::insert(std::string_view name, std::string_view value) {
  if (separator_) path_and_query_ += *separator_;
  separator_ = '&';
  path_and_query_ += percent_encode_query(name);
  path_and_query_ += '=';
  path_and_query_ += percent_encode_query(value);
}

forgel::Uri UriQueryWriter::build_uri() && {
  std::string text;
  if (!base_.scheme().empty()) {
    text += base_.scheme();
    text += "://";
  }
  text += base_.authority();
  if (path_and_query_.empty() && !base_.scheme().empty()) {
    text += '/';
  } else {
    if (!path_and_query_.empty() && path_and_query_.front() == '?') text += '/';
    text += path_and_query_;
  }
  auto parsed = forgel::Uri::parse(text);
  if (!parsed) forgel::invariant_failed("adding query should not invalidate URI");
  return std::move(*parsed);
}

void QueryPairWriter::push_kv(std::string_view key, std::string_view value) {
  out_ += separator_;
  out_ += key;
  out_ += '=';
  out_ += value;
  separator_ = '&';
}

}  // namespace nimbra::nim4

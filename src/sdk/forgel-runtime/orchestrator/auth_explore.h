#pragma once

// The record of auth options that an attempt rejected, and the error that explains, option by
// option, why no auth scheme could sign the request.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/forgel-types/error.h"

namespace forgel::orchestrator {

enum class ExploreResult : std::uint8_t {
  NotExplored = 0,
  NoAuthScheme = 1,
  NoIdentityResolver = 2,
  MissingEndpointConfig = 3,
};

std::string_view explore_result_name(ExploreResult r);
// The explanation used in the no-matching-scheme message.
std::string_view explore_result_explanation(ExploreResult r);

struct ExploredAuthOption {
  std::string scheme_id;
  ExploreResult result = ExploreResult::NotExplored;
};

// Holds at most seven rejected options; later ones only set `truncated`.
class ExploredList {
 public:
  static constexpr std::size_t kCapacity = 8;
  static constexpr std::size_t kStored = 7;

  void push(std::string_view scheme_id, ExploreResult result);

  std::size_t size() const { return count_; }
  const ExploredAuthOption& operator[](std::size_t i) const { return items_[i]; }
  bool truncated() const { return truncated_; }

 private:
  std::array<ExploredAuthOption, kCapacity> items_{};
  std::size_t count_ = 0;
  bool truncated_ = false;
};

void debug_fmt(DebugFormatter& f, const ExploredAuthOption& o);
void debug_fmt(DebugFormatter& f, const ExploredList& l);

class NoMatchingAuthSchemeError final : public Error {
 public:
  explicit NoMatchingAuthSchemeError(ExploredList explored) : explored_(std::move(explored)) {}
  const ExploredList& explored() const { return explored_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(DebugFormatter& f) const override;

 private:
  ExploredList explored_;
};

// The error of reading an endpoint's auth settings for one scheme.
class AuthOrchestrationError final : public Error {
 public:
  enum class Kind { MissingEndpointConfig, BadAuthSchemeEndpointConfig };
  static AuthOrchestrationError missing_endpoint_config() {
    return AuthOrchestrationError(Kind::MissingEndpointConfig, {});
  }
  static AuthOrchestrationError bad_config(std::string message) {
    return AuthOrchestrationError(Kind::BadAuthSchemeEndpointConfig, std::move(message));
  }
  Kind kind() const { return kind_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(DebugFormatter& f) const override;

 private:
  AuthOrchestrationError(Kind kind, std::string message)
      : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

}  // namespace forgel::orchestrator

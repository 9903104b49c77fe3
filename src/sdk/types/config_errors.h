// Errors of rejected environment and profile-file settings, and of reading profile files.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "sdk/forgel-types/debug.h"
#include "sdk/forgel-types/error.h"
#include "sdk/forgel-types/retry_config.h"

namespace nimbra::types {

// "<value> is not a valid boolean" and its siblings.
class InvalidValueError final : public forgel::Error {
 public:
  // The order of these kinds indexes the debug-name table in config_errors.cpp, so adding or
  // reordering a kind means changing that table too.
  enum class Kind : std::uint8_t { Boolean, Uint, Url, AuthSchemeNamesCsv, SigningRegionSet };
  InvalidValueError(Kind k, std::string value) : kind_(k), value_(std::move(value)) {}
  Kind kind() const { return kind_; }
  // The rejected text as given; depending on the kind, it goes at the start or at the end of the
  // message.
  const std::string& value() const { return value_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(forgel::DebugFormatter& f) const override;

 private:
  Kind kind_;
  std::string value_;
};

// Covers an invalid retry mode, a zero max attempts and an unparsable max attempts; source() is
// empty for the zero case.
class RetryConfigError final : public forgel::Error {
 public:
  enum class Kind : std::uint8_t {
    InvalidRetryMode,
    MaxAttemptsMustNotBeZero,
    FailedToParseMaxAttempts
  };
  static RetryConfigError invalid_retry_mode(forgel::RetryModeParseError e);
  static RetryConfigError max_attempts_must_not_be_zero();
  static RetryConfigError failed_to_parse_max_attempts(std::shared_ptr<const forgel::Error> e);
  Kind kind() const { return kind_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(forgel::DebugFormatter& f) const override;
  const forgel::Error* source() const override { return source_.get(); }

 private:
  // Private, so only the factories create instances, each pairing the kind with its cause.
  explicit RetryConfigError(Kind k) : kind_(k) {}
  Kind kind_;
  // Shared, so copies of the error keep the one cause alive.
  std::shared_ptr<const forgel::Error> source_;
};

// One invalid setting: "<err>. source: <property_source>"; its source is the source of `err`.
class EnvConfigError final : public forgel::Error {
 public:
  // Display, debug, err() and source() all dereference err, so it must point to an error.
  EnvConfigError(std::string property_source, std::shared_ptr<const forgel::Error> err)
      : property_source_(std::move(property_source)), err_(std::move(err)) {}
  const std::string& property_source() const { return property_source_; }
  const forgel::Error& err() const { return *err_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(forgel::DebugFormatter& f) const override;
  // Skips the wrapped error and returns that error's own source, so a chain walk goes from here
  // straight to the cause of err; err itself is reached through err().
  const forgel::Error* source() const override { return err_->source(); }

 private:
  std::string property_source_;
  std::shared_ptr<const forgel::Error> err_;
};

class CouldNotReadConfigFile final : public forgel::Error {
 public:
  // The path appears in the display text; the cause appears only in the debug form.
  CouldNotReadConfigFile(std::string path, std::string cause)
      : path_(std::move(path)), cause_(std::move(cause)) {}
  const std::string& path() const { return path_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(forgel::DebugFormatter& f) const override;

 private:
  std::string path_;
  std::string cause_;  // the platform's text of the input-output error
};

class EnvConfigParseError final : public forgel::Error {
 public:
  EnvConfigParseError(std::size_t line_number, std::string path, std::string message)
      : line_number_(line_number), path_(std::move(path)), message_(std::move(message)) {}
  void fmt_display(std::string& out) const override;
  void fmt_debug(forgel::DebugFormatter& f) const override;

 private:
  std::size_t line_number_;
  std::string path_;
  std::string message_;
};

// ParseError(e) or CouldNotReadFile(e); its source is the wrapped error.
class ProfileFileLoadError final : public forgel::Error {
 public:
  // Each constructor sets the flag that picks the display text and the debug variant name, and
  // moves the error into the shared ownership that source() returns.
  explicit ProfileFileLoadError(EnvConfigParseError e)
      : parse_(true), inner_(std::make_shared<EnvConfigParseError>(std::move(e))) {}
  explicit ProfileFileLoadError(CouldNotReadConfigFile e)
      : parse_(false), inner_(std::make_shared<CouldNotReadConfigFile>(std::move(e))) {}
  bool is_parse_error() const { return parse_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(forgel::DebugFormatter& f) const override;
  const forgel::Error* source() const override { return inner_.get(); }

 private:
  // True for a parse error, false for a read failure.
  bool parse_;
  std::shared_ptr<const forgel::Error> inner_;
};

}  // namespace nimbra::types

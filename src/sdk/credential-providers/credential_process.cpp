/*
 * Runs a profile's credential command through /bin/sh on a blocking worker and turns its JSON
 * output into credentials. provide_credentials hands the command to spawn_blocking, whose job
 * calls run_shell and passes the outcome back over a one-slot channel that the coroutine awaits. A
 * shared handoff lets an abandoned request stop the child and keeps the worker from sending to a
 * channel nobody holds any more. A run must exit successfully and print valid UTF-8;
 * parse_credential_process_output then reads a version 1 document, with parse_process_expiration
 * normalising the expiry text, and SensitiveCommand keeps the arguments out of logs and debug
 * output.
 */
#include "sdk/credential-providers/credential_process.h"

#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "async/coro.h"
#include "base/utf8.h"
#include "platform/process.h"
#include "sdk/forgel-runtime-api/blocking.h"
#include "sdk/forgel-runtime-api/log.h"

namespace nimbra::config {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kCredentialProcessTarget = "nimbra_config::credential_process";

using RunResult = std::expected<platform::ProcessOutcome, std::string>;

// Runs `/bin/sh -c command` with captured standard output and error in its own process group.
RunResult run_shell(const std::string& command, const std::shared_ptr<std::atomic<bool>>& abandoned,
                    CredentialProcessSettings settings) {
  // Spawn failures, an abandoned request and a time-out become text errors; a child that ran to
  // any exit status, success or not, comes back as an outcome for the caller to judge.
  platform::SpawnRequest rq;
  rq.program = "/bin/sh";
  rq.args = {"-c", command};
  rq.capture_output = true;
  rq.time_limit = settings.time_limit;
  rq.stop = abandoned.get();
  // rq.stop points at the flag the abandon guard sets; the worker's copy of the handoff keeps that
  // flag alive for the whole run.
  rq.own_process_group = true;
  rq.stop_grace = settings.grace_period;
  auto ran = platform::run_process(rq);
  // A spawn failure is reported as the system's strerror text for its error code.
  if (!ran) return std::unexpected(std::string(std::strerror(ran.error().code)));
  if (ran->status.kind == platform::ExitStatus::Kind::Stopped)
    return std::unexpected(std::string("the request was abandoned"));
  // With the default 60 s limit the text reads "the process did not finish within 60000 ms".
  if (ran->status.kind == platform::ExitStatus::Kind::TimedOut)
    return std::unexpected("the process did not finish within " +
                           std::to_string(settings.time_limit.count()) + " ms");
  return std::move(*ran);
}

// "exit code: 1", or "signal: 9" for a child killed by a signal.
std::string exit_status_text(const platform::ExitStatus& status) {
  // For a signalled child, value holds the signal number; for any other status it holds the exit
  // code.
  if (status.kind == platform::ExitStatus::Kind::Signaled)
    return "signal: " + std::to_string(status.value);
  return "exit code: " + std::to_string(status.value);
}

CredentialsError provider_error(std::string message) {
  return CredentialsError::provider_error(std::move(message));
}

template <class E>
std::shared_ptr<const forgel::Error> share(E e) {
  return std::make_shared<const E>(std::move(e));
}

// Wraps plain text as a forgel::Error so it can serve as a field error's cause, as for an unknown
// version.
class TextError final : public forgel::Error {
 public:
  explicit TextError(std::string t) : text_(std::move(t)) {}
  void fmt_display(std::string& out) const override { out += text_; }
  void fmt_debug(forgel::DebugFormatter& f) const override { f.write_quoted(text_); }

 private:
  std::string text_;
};

}  // namespace

std::string SensitiveCommand::to_string() const {
  // Invalid UTF-8 cannot be decoded, so the text is scanned byte by byte for white space instead.
  if (!base::is_valid_utf8(text_)) {
    for (std::size_t i = 0; i < text_.size(); ++i) {
      if (base::is_unicode_white_space(static_cast<unsigned char>(text_[i]))) {
        // For example "fetch-creds --role admin" becomes "fetch-creds ** arguments redacted **";
        // text with no white space comes back whole.
        return text_.substr(0, i) + " ** arguments redacted **";
      }
    }
    return text_;
  }
  std::size_t pos = 0;
  while (pos < text_.size()) {
    // at keeps the start of the character before decoding moves on, so the cut falls just before
    // the white space whatever its byte length.
    const std::size_t at = pos;
    if (base::is_unicode_white_space(base::decode_utf8_at(text_, pos))) {
      return text_.substr(0, at) + " ** arguments redacted **";
    }
  }
  return text_;
}

void debug_fmt(forgel::DebugFormatter& f, const SensitiveCommand& c) {
  f.write_quoted(c.to_string());
}

std::expected<SystemTime, CredentialsDocumentError> parse_process_expiration(
    std::string_view text) {
  std::string normal(text);
  // Index 10 separates date from time in RFC 3339 text; forcing it to 'T' lets a space or a
  // lowercase 't' parse, and the < 0x80 test keeps it from overwriting one byte of a multi-byte
  // character.
  if (normal.size() >= 11 && static_cast<unsigned char>(normal[10]) < 0x80) normal[10] = 'T';
  // A lowercase 'z' offset is accepted by turning it into 'Z'.
  if (!normal.empty() && normal.back() == 'z') normal.back() = 'Z';
  auto parsed = forgel::DateTime::from_str(normal, forgel::TimestampFormat::Rfc3339WithOffset);
  if (!parsed) {
    return std::unexpected(
        CredentialsDocumentError::invalid_field("Expiration", share(std::move(parsed.error()))));
  }
  // A valid timestamp can still fall outside SystemTime's range, which fails separately.
  auto when = parsed->try_into_system_time();
  if (!when) {
    return std::unexpected(CredentialsDocumentError::other(
        "credential expiration time cannot be represented by a SystemTime"));
  }
  return *when;
}

std::expected<Credentials, CredentialsDocumentError> parse_credential_process_output(
    std::string_view output, const std::optional<AccountId>& profile_account_id) {
  using forgel::json::JsonToken;
  std::optional<std::int32_t> version;
  std::optional<std::string> akid, secret, token, expiration;
  // Starts from the profile's account; an AccountId string in the document replaces it.
  std::optional<AccountId> account = profile_account_id;
  auto walked = walk_document_entries(
      output,
      [&](std::string_view key,
          const JsonToken& value) -> std::expected<void, CredentialsDocumentError> {
        // Only numbers under Version count: a number under any other key is ignored, and a Version
        // given as a string is skipped, which then ends as a missing Version.
        if (value.kind == JsonToken::Kind::ValueNumber) {
          if (!key_matches(key, "Version")) return {};
          auto v = value.number.to_i32();
          if (!v) {
            return std::unexpected(
                CredentialsDocumentError::invalid_field("Version", share(std::move(v.error()))));
          }
          version = *v;
          return {};
        }
        // Any other value kind, and strings under keys other than these five, are skipped.
        if (value.kind != JsonToken::Kind::ValueString) return {};
        std::optional<std::string>* slot = nullptr;
        bool is_account = false;
        if (key_matches(key, "AccessKeyId"))
          slot = &akid;
        else if (key_matches(key, "SecretAccessKey"))
          slot = &secret;
        else if (key_matches(key, "SessionToken"))
          slot = &token;
        else if (key_matches(key, "Expiration"))
          slot = &expiration;
        else if (key_matches(key, "AccountId"))
          is_account = true;
        else
          return {};
        // A key that appears twice keeps its last value, since each match overwrites the slot.
        auto decoded = value.str.to_unescaped();
        if (!decoded) {
          return std::unexpected(CredentialsDocumentError::json(share(std::move(decoded.error()))));
        }
        if (is_account) {
          account = AccountId{std::move(*decoded).into_string()};
        } else {
          *slot = std::move(*decoded).into_string();
        }
        return {};
      });
  if (!walked) return std::unexpected(std::move(walked.error()));
  // Checks run in this order: Version present, Version equal to 1, then AccessKeyId and
  // SecretAccessKey; SessionToken and Expiration are optional.
  if (!version) return std::unexpected(CredentialsDocumentError::missing_field("Version"));
  if (*version != 1) {
    return std::unexpected(CredentialsDocumentError::invalid_field(
        "version",
        std::make_shared<TextError>("unknown version number: " + std::to_string(*version))));
  }
  if (!akid) return std::unexpected(CredentialsDocumentError::missing_field("AccessKeyId"));
  if (!secret) return std::unexpected(CredentialsDocumentError::missing_field("SecretAccessKey"));
  std::optional<SystemTime> expiry;
  if (expiration) {
    auto e = parse_process_expiration(*expiration);
    if (!e) return std::unexpected(std::move(e.error()));
    expiry = *e;
  } else {
    // Without Expiration, expiry stays empty, so the credentials carry no expiry time.
    forgel::log::emit(forgel::log::Level::Debug, kCredentialProcessTarget,
                      "no expiration provided for credentials provider credentials. these "
                      "credentials will never be refreshed.");
  }
  return Credentials::builder()
      .access_key_id(std::move(*akid))
      .secret_access_key(std::move(*secret))
      .session_token(std::move(token))
      .account_id(std::move(account))
      .expires_after(expiry)
      .provider_name("CredentialProcess")
      .build();
}

base::Awaitable<CredentialsResult> CredentialProcessProvider::provide_credentials() const {
  using Channel =
      asio::experimental::concurrent_channel<void(boost::system::error_code, RunResult)>;
  // The raw command goes only to the worker; the redacted form goes to the logs.
  const std::string command = command_.unredacted();
  const std::string shown = command_.to_string();
  const auto account = profile_account_id_;
  const auto settings = settings_;
  forgel::log::emit(forgel::log::Level::Debug, kCredentialProcessTarget,
                    "loading credentials from external process", {{"command", shown}});
  auto executor = co_await asio::this_coro::executor;
  // Capacity 1 lets the worker's try_send store the result without waiting for the receive to be
  // posted.
  auto channel = std::make_shared<Channel>(executor, 1);
  // Shared with the blocking job. When this request ends early (its frame is destroyed on a
  // time-out or shutdown, possibly with its executor), the guard marks the run abandoned and
  // takes the channel away, so the job stops and reaps the child and never touches the channel.
  struct Handoff {
    std::mutex mutex;
    std::shared_ptr<Channel> channel;
    std::shared_ptr<std::atomic<bool>> abandoned = std::make_shared<std::atomic<bool>>(false);
  };
  auto handoff = std::make_shared<Handoff>();
  handoff->channel = channel;
  struct AbandonGuard {
    std::shared_ptr<Handoff> handoff;
    // Runs whenever the coroutine frame is destroyed, also after a normal finish, when the worker
    // has already sent and the flag no longer matters.
    ~AbandonGuard() {
      std::lock_guard lock(handoff->mutex);
      handoff->abandoned->store(true);
      handoff->channel.reset();
    }
  } guard{handoff};
  forgel::spawn_blocking(executor, [handoff, command, settings] {
    RunResult result = run_shell(command, handoff->abandoned, settings);
    // Holding the same mutex as the guard means the worker either sends before the channel is
    // cleared or finds it empty and drops the result.
    std::lock_guard lock(handoff->mutex);
    if (handoff->channel)
      handoff->channel->try_send(boost::system::error_code{}, std::move(result));
  });
  // A request cut short (a time-out or a stop) cancels the receive: that is the cancellation of
  // this request, thrown as such, not a failure of the process with the channel's own text.
  boost::system::error_code received;
  auto receive = channel->async_receive(asio::redirect_error(asio::use_awaitable, received));
  RunResult run = co_await std::move(receive);
  if (received == asio::experimental::error::channel_cancelled) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (received) throw boost::system::system_error(received);
  // These are run_shell's text errors: spawn failure, abandonment or time-out.
  if (!run) {
    co_return std::unexpected(
        provider_error("Error retrieving credentials from external process: " + run.error()));
  }
  forgel::log::emit(
      forgel::log::Level::Trace, kCredentialProcessTarget, "executed command (unredacted)",
      {{"command", forgel::debug_string(command_)}, {"status", exit_status_text(run->status)}});
  // Any non-success status, signals included, fails here; stderr is quoted only when it is valid
  // UTF-8, and stdout is not read.
  if (!run->status.success()) {
    std::string err = base::is_valid_utf8(run->err) ? run->err : "could not decode stderr as UTF-8";
    co_return std::unexpected(
        provider_error("Error retrieving credentials: external process exited with code " +
                       exit_status_text(run->status) + ". Stderr: " + err));
  }
  // valid_utf8_prefix gives the length of the valid leading part, which is the index of the first
  // bad byte.
  if (!base::is_valid_utf8(run->out)) {
    co_return std::unexpected(provider_error(
        "Error retrieving credentials from external process: could not decode output as UTF-8: "
        "invalid utf-8 sequence from index " +
        std::to_string(base::valid_utf8_prefix(run->out))));
  }
  auto parsed = parse_credential_process_output(run->out, account);
  // The output held the secret: overwrite it before the buffer is freed.
  std::fill(run->out.begin(), run->out.end(), '\0');
  if (!parsed) {
    co_return std::unexpected(
        provider_error("Error retrieving credentials from external process, could not parse "
                       "response: " +
                       parsed.error().to_string()));
  }
  // Marks the credentials as coming from a credential process.
  parsed->feature_list_mut().push_back(CredentialFeature::CredentialsProcess);
  co_return std::move(*parsed);
}

// Only the command, shown through debug_fmt, and the account are printed; the time settings are
// left out.
void CredentialProcessProvider::fmt_debug(forgel::DebugFormatter& f) const {
  forgel::DebugStruct s(f, "CredentialProcessProvider");
  s.field("command", command_);
  s.field("profile_account_id", profile_account_id_);
  s.finish();
}

}  // namespace nimbra::config

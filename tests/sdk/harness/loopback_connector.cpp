/*
 * Adapts the SDK's HttpConnector interface to loopback_exchange. Each call turns a forgel::Request
 * into a LoopbackRequest, sends it to the fixed port, and turns the answer back into a
 * forgel::Response. Loopback failures become ConnectorErrors of matching kinds. LoopbackHttpClient
 * hands out a new connector for each http_connector call, and records each settings value under a
 * mutex so tests can read them later.
 */
#include "sdk/harness/loopback_connector.h"

#include <boost/asio/awaitable.hpp>

#include "sdk/harness/loopback_client.h"

namespace keystead::test {

namespace {

class LoopbackConnector final : public forgel::HttpConnector {
 public:
  explicit LoopbackConnector(std::uint16_t port) : port_(port) {}
  void fmt_debug(forgel::DebugFormatter& f) const override { f.write("LoopbackConnector"); }

  base::Awaitable<forgel::ConnectorResult> call(forgel::Request request) const override {
    LoopbackRequest out;
    out.method = request.method;
    // Only the path and query are sent as the target; the scheme and authority of the URI are
    // dropped.
    out.target = request.uri.path_and_query();
    for (const auto& [name, value] : request.headers.entries())
      out.headers.emplace_back(name, value.view());
    // An in-memory body is copied directly. A streaming body that has not been taken is collected
    // first. A body that was already taken is sent as empty.
    if (const auto& bytes = request.body.bytes()) {
      out.body = std::string(bytes->as_string_view());
    } else if (!request.body.is_taken()) {
      auto collecting = forgel::collect(request.body);
      auto collected = co_await std::move(collecting);
      if (!collected) {
        // A failure while collecting the body is reported as a user error, not an I/O error.
        co_return std::unexpected(forgel::ConnectorError::user(std::move(collected).error()));
      }
      out.body = std::string(std::move(*collected).into_bytes().as_string_view());
    }
    auto exchange = loopback_exchange(port_, std::move(out));
    auto answer = co_await std::move(exchange);
    if (!answer) {
      auto source = forgel::box_error(answer.error().message);
      switch (answer.error().kind) {
        case LoopbackFailure::ConnectFailed: {
          auto e = forgel::ConnectorError::io(std::move(source));
          // A refused connection is marked as never connected, since no request bytes left this
          // side.
          e.never_connected();
          co_return std::unexpected(std::move(e));
        }
        case LoopbackFailure::ClosedBeforeHead:
          // A close before the response head is classed as transient.
          co_return std::unexpected(
              forgel::ConnectorError::other(std::move(source), forgel::ErrorKind::TransientError));
        case LoopbackFailure::Io:
          co_return std::unexpected(forgel::ConnectorError::io(std::move(source)));
      }
    }
    auto response =
        forgel::Response::from_parts(static_cast<std::uint16_t>(answer->status), answer->headers,
                                     forgel::SdkBody::from_text(answer->body));
    // from_parts can reject the status or headers; that rejection is wrapped as an "other" error
    // with no error kind.
    if (!response) {
      co_return std::unexpected(forgel::ConnectorError::other(
          std::make_unique<forgel::HttpError>(std::move(response).error()), std::nullopt));
    }
    co_return std::move(*response);
  }

 private:
  std::uint16_t port_;
};

}  // namespace

forgel::SharedHttpConnector LoopbackHttpClient::http_connector(
    const forgel::HttpConnectorSettings& settings, const forgel::RuntimeComponents&) const {
  {
    // Records the settings of every connector handed out, in call order; the lock guards against
    // concurrent calls.
    std::lock_guard lock(mu_);
    settings_.push_back(settings);
  }
  // Every connector shares the same port, so all of them reach the same server.
  return std::make_shared<const LoopbackConnector>(port_);
}

std::vector<forgel::HttpConnectorSettings> LoopbackHttpClient::requested_settings() const {
  std::lock_guard lock(mu_);
  // Returns a copy taken under the lock, so the caller can read it while new connectors are still
  // being made.
  return settings_;
}

}  // namespace keystead::test

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/unicast.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <atomic>
#include <cstdio>

#include "async/coro.h"
#include "common/base/shutdown_wait.h"
#include "common/logging/log.h"
#include "vaultra_provider/agent.h"
#include "vaultra_provider/cache_manager.h"
#include "vaultra_provider/gate.h"
#include "vaultra_provider/prefetch.h"
#include "vaultra_provider/role_clients.h"

namespace keystead::vaultra_agent {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kRunTarget = "nimbra_vaultra_provider";
constexpr std::string_view kServerTarget = "nimbra_vaultra_provider::server";
constexpr std::size_t kMaxReadBuffer = 0x50400;
constexpr std::chrono::seconds kConnectionLimit{61};

struct ServerState {
  std::shared_ptr<tcp::acceptor> listener;
  std::shared_ptr<const CacheManager> cache_manager;
  std::shared_ptr<const GateSettings> gate;
  ShutdownToken shutdown;
};

using Request = http::request<http::string_body>;

struct Answer {
  unsigned status;
  std::string body;
};

void log_refusal(GateRefusal refusal, const std::string& peer, std::string_view method,
                 std::string_view path) {
  switch (refusal) {
    case GateRefusal::None:
      return;
    case GateRefusal::Forwarded:
      logging::error(kServerTarget,
                     "Rejecting request with X-Forwarded-For header; peer={}, method={}, path={}",
                     peer, method, path);
      return;
    case GateRefusal::TokenMismatch:
    case GateRefusal::MissingHeader:
      logging::error(kServerTarget,
                     "Rejecting request with incorrect SSRF token; reason={}, peer={}, method={}, "
                     "path={}",
                     refusal == GateRefusal::TokenMismatch ? "token_mismatch" : "missing_header",
                     peer, method, path);
      return;
  }
}

asio::awaitable<Answer> handle_request(const ServerState& s, std::uint64_t count,
                                       const std::string& peer, const Request& req) {
  GateHeaders headers;
  for (const auto& field : req) headers.emplace_back(field.name_string(), field.value());
  GateOutcome outcome =
      gate_request(*s.gate, GateRequest{req.method_string(), req.target(), &headers, count});
  log_refusal(outcome.refusal, peer, req.method_string(), target_path(req.target()));
  if (auto* answer = std::get_if<GateAnswer>(&outcome.result)) {
    co_return Answer{answer->status, std::move(answer->body)};
  }
  SecretRequest request = std::get<SecretRequest>(std::move(outcome.result));
  auto value = co_await s.cache_manager->fetch(std::move(request));
  if (!value) co_return Answer{value.error().status, std::move(value.error().body)};
  co_return Answer{200, (*value)->json()};
}

bool has_control_chars(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::string peer, ServerState state,
                                       std::uint64_t count) {
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  asio::steady_timer limit(socket.get_executor(), kConnectionLimit);
  limit.async_wait([&socket, timed_out](boost::system::error_code ec) {
    if (ec) return;
    timed_out->store(true);
    boost::system::error_code ignored;
    socket.cancel(ignored);
    socket.close(ignored);
  });
  boost::beast::flat_buffer buffer(kMaxReadBuffer);
  try {
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kMaxReadBuffer);
      parser.body_limit(kMaxReadBuffer);
      co_await http::async_read(socket, buffer, parser, asio::use_awaitable);
      Request req = parser.release();
      // A control character in the method or target ends the connection before any log line
      // could carry it.
      if (has_control_chars(req.method_string()) || has_control_chars(req.target())) break;
      Answer answer = co_await handle_request(state, count, peer, req);
      http::response<http::string_body> res(static_cast<http::status>(answer.status),
                                            req.version());
      res.keep_alive(req.keep_alive());
      res.body() = std::move(answer.body);
      res.prepare_payload();
      if (req.method() == http::verb::head) {
        // A HEAD answer carries the framing of its body but never the body itself.
        http::response_serializer<http::string_body> head(res);
        co_await http::async_write_header(socket, head, asio::use_awaitable);
      } else {
        co_await http::async_write(socket, res, asio::use_awaitable);
      }
      if (!res.keep_alive()) break;
    }
  } catch (const std::exception&) {
    // The client went away or sent something that is not HTTP/1: nothing to log.
  }
  limit.cancel();
  if (timed_out->load()) {
    logging::error(kServerTarget, "Failed to serve connection: Elapsed(())");
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

asio::awaitable<void> accept_connections(ServerState state) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    tcp::socket socket(asio::make_strand(executor));
    boost::system::error_code ec;
    co_await state.listener->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    tcp::endpoint peer;
    if (!ec) peer = socket.remote_endpoint(ec);
    if (!ec) socket.set_option(asio::ip::unicast::hops(1), ec);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      logging::error(kRunTarget, "Could not accept connection: {}", ec.message());
      // A persistent accept failure (out of descriptors) would otherwise spin a core.
      asio::steady_timer pause(executor, std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    ServerState copy = state;
    const std::uint64_t count = static_cast<std::uint64_t>(copy.cache_manager.use_count());
    std::string peer_text = peer.address().to_string() + ":" + std::to_string(peer.port());
    auto strand = socket.get_executor();
    // Bound to the shutdown token like the accept loop: a session ends at its next await once
    // the run is asked to stop, not only when its peer goes away.
    ShutdownToken token = copy.shutdown;
    spawn_until_shutdown(
        strand, serve_connection(std::move(socket), std::move(peer_text), std::move(copy), count),
        std::move(token));
  }
}

std::string quoted_names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : names[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += "]";
  return out;
}

win_service::WorkloadResult fail(std::string text) {
  return std::unexpected(share_error(base::MessageError(std::move(text))));
}

}  // namespace

win_service::RunFuture run_vaultra_agent(config::ValidatedConfig validated, ShutdownToken token) {
  config::VaultraConfig settings = validated.vaultra;
  if (auto first = read_ssrf_token(settings.security.ssrf_env_variables); !first) {
    co_return fail("Could not read SSRF token variable(s) " +
                   quoted_names(settings.security.ssrf_env_variables) + ": " + first.error());
  }
  auto executor = co_await asio::this_coro::executor;
  auto listener = std::make_shared<tcp::acceptor>(executor);
  const tcp::endpoint bind_to(asio::ip::make_address_v4("127.0.0.1"), settings.http_port);
  boost::system::error_code ec;
  listener->open(bind_to.protocol(), ec);
  if (!ec) listener->bind(bind_to, ec);
  if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    co_return fail("Could not bind to 127.0.0.1:" + std::to_string(settings.http_port) + ": " +
                   ec.message());
  }
  const tcp::endpoint local = listener->local_endpoint(ec);
  if (ec) co_return fail(ec.message());

  auto created = co_await create_vaultra_client(settings);
  if (!created) co_return fail(created.error()->to_string());

  auto default_client = std::make_shared<VaultraCachingClient>(
      created->client, settings.cache.cache_size, std::chrono::seconds(settings.cache.ttl_seconds),
      settings.ignore_transient_errors);
  default_client->set_failover_timeout(
      std::chrono::milliseconds(settings.failover.operation_timeout_ms));
  auto factory = role_client_factory(settings, created->sdk_config);
  std::shared_ptr<const CacheManager> manager = std::make_shared<const CacheManager>(
      settings, created->sdk_config, std::move(default_client), std::move(factory));

  auto second = read_ssrf_token(settings.security.ssrf_env_variables);
  if (!second) co_return fail(second.error());

  ServerState state;
  state.listener = std::move(listener);
  state.cache_manager = manager;
  state.gate = std::make_shared<const GateSettings>(GateSettings{
      std::move(*second), settings.security.ssrf_headers, settings.path_prefix, settings.max_conn});
  state.shutdown = token;

  if (!settings.prefetch.secrets.empty() || !settings.prefetch.filter_tags.empty()) {
    logging::info(kRunTarget, "Pre-fetch enabled, starting background task");
    spawn_prefetch(executor, manager, settings);
  }
  // From here on the run's ServerState is the only holder of the manager besides connections
  // and prefetch: the holder count is the connection count.
  manager.reset();

  const std::string announce = "Vaultra Provider/" + std::string(kVersion) +
                               " listening on http://" + local.address().to_string() + ":" +
                               std::to_string(local.port());
  std::fputs((announce + "\n").c_str(), stdout);
  std::fflush(stdout);
  logging::info(kRunTarget, "{}", announce);

  spawn_until_shutdown(executor, accept_connections(std::move(state)), token);
  co_await wait_for_shutdown(token);
  logging::info(kRunTarget, "Vaultra workload shutting down");
  co_return win_service::WorkloadResult{};
}

}  // namespace keystead::vaultra_agent

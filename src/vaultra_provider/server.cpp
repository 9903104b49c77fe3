#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/unicast.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>

#include "async/blocking_pool.h"
#include "async/coro.h"
#include "async/run_on.h"
#include "async/runtime.h"
#include "async/steady_sleep.h"
#include "async/timeout.h"
#include "base/env.h"
#include "common/base/shutdown_wait.h"
#include "common/logging/log.h"
#include "platform/os_error.h"
#include "platform/resource_limits.h"
#include "platform/system.h"
#include "sdk/credential-types/secret_string.h"
#include "vaultra_provider/agent.h"
#include "vaultra_provider/answer_head.h"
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
constexpr int kListenBacklog = 128;
constexpr std::chrono::seconds kConnectionLimit{61};
// Shortens the connection time limit to a whole number of seconds from 1 to the limit itself, so
// that a test can watch a connection cut at its limit without waiting out the full minute. It
// never lengthens it.
constexpr std::string_view kConnectionLimitVariable = "KEYSTEAD_CONNECTION_LIMIT_SECONDS";

struct ServerState {
  std::chrono::seconds connection_limit = kConnectionLimit;
  std::shared_ptr<tcp::acceptor> listener;
  std::shared_ptr<const CacheManager> cache_manager;
  std::shared_ptr<const GateSettings> gate;
  ShutdownToken shutdown;
  // The program's runtime, where the secret-store clients live: a request the cache cannot
  // answer at once is fetched there.
  asio::any_io_executor runtime;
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

// The secret-store fetch of one request, run on the runtime; the answer comes back to the
// connection's own loop. The manager is borrowed from the connection's state, which outlives the
// fetch: a copy of its handle would count as one more connection while the fetch runs.
asio::awaitable<Answer> fetch_on_runtime(const CacheManager& manager, SecretRequest request) {
  auto value = co_await manager.fetch(std::move(request));
  if (!value) co_return Answer{value.error().status, std::move(value.error().body)};
  co_return Answer{200, (*value)->json()};
}

// The answer's status; its body goes to `body`. `headers` and `body` are the connection's own,
// reused from request to request (`body` wiped after each answer).
asio::awaitable<unsigned> handle_request(const ServerState& s, std::uint64_t count,
                                         const std::string& peer, const Request& req,
                                         GateHeaders& headers, std::string& body) {
  headers.clear();
  for (const auto& field : req) headers.emplace_back(field.name_string(), field.value());
  GateOutcome outcome =
      gate_request(*s.gate, GateRequest{req.method_string(), req.target(), &headers, count});
  log_refusal(outcome.refusal, peer, req.method_string(), target_path(req.target()));
  if (auto* answer = std::get_if<GateAnswer>(&outcome.result)) {
    body = std::move(answer->body);
    co_return answer->status;
  }
  SecretRequest request = std::get<SecretRequest>(std::move(outcome.result));
  // A fresh cached secret is answered here, on the connection's loop, without a hop.
  if (auto cached = s.cache_manager->fetch_cached(request)) {
    (*cached)->json_into(body);
    co_return 200;
  }
  // A cut of the connection (its time limit, a stop) reaches the fetch on the runtime, and one
  // that comes as the answer arrives is dropped there.
  auto fetching = fetch_on_runtime(*s.cache_manager, std::move(request));
  auto fetched = async::run_on(s.runtime, std::move(fetching));
  Answer answer = co_await std::move(fetched);
  body = std::move(answer.body);
  co_return answer.status;
}

bool has_control_chars(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The answer to a request that cannot be served as HTTP/1.1 (RFC 9112): the connection is closed
// after it, since where the next request would start is no longer known.
struct Refusal {
  unsigned status;
  std::string_view body;
};

constexpr Refusal kBadRequest{400, "Bad Request"};
constexpr Refusal kOtherVersion{505, "HTTP Version Not Supported"};

// What the parser's own failure gets; none when the client simply went away.
std::optional<Refusal> refusal_for(const boost::system::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::end_of_stream).category()) {
    return std::nullopt;  // a socket error: reset, closed, cancelled
  }
  switch (static_cast<http::error>(ec.value())) {
    case http::error::end_of_stream:
    case http::error::partial_message:
      return std::nullopt;
    case http::error::header_limit:
    case http::error::buffer_overflow:
      return Refusal{431, "Request Header Fields Too Large"};
    case http::error::body_limit:
      return Refusal{413, "Content Too Large"};
    default:
      return kBadRequest;
  }
}

// A request line that names a well-formed version other than 1.x: the parser refuses it like a
// malformed one, but it deserves the version answer.
bool names_other_version(const boost::beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  std::string_view text(static_cast<const char*>(data.data()), data.size());
  text = text.substr(0, text.find_first_of("\r\n"));
  if (text.size() < 9) return false;
  const std::string_view version = text.substr(text.size() - 8);
  return version.starts_with("HTTP/") && version[5] >= '0' && version[5] <= '9' &&
         version[5] != '1' && version[6] == '.' && version[7] >= '0' && version[7] <= '9' &&
         text[text.size() - 9] == ' ';
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Checks of a parsed request head that the parser leaves to its user.
std::optional<Refusal> check_head(const http::request_parser<http::string_body>& parser) {
  const auto& head = parser.get();
  if (head.version() / 10 != 1) return kOtherVersion;
  bool transfer_encoding = false;
  for (auto it = head.find(http::field::transfer_encoding);
       it != head.end() && it->name() == http::field::transfer_encoding; ++it) {
    transfer_encoding = true;
    std::string_view codings = it->value();
    while (!codings.empty()) {
      const auto comma = codings.find(',');
      std::string_view one = codings.substr(0, comma);
      codings = comma == std::string_view::npos ? std::string_view() : codings.substr(comma + 1);
      while (!one.empty() && (one.front() == ' ' || one.front() == '\t')) one.remove_prefix(1);
      while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.remove_suffix(1);
      if (one.empty()) continue;
      if (lower_ascii(one) != "chunked") return Refusal{501, "Not Implemented"};
    }
  }
  if (transfer_encoding) {
    // Only chunked is understood; with a length beside it, the framing is ambiguous.
    if (!parser.chunked() || head.find(http::field::content_length) != head.end())
      return kBadRequest;
  }
  return std::nullopt;
}

// The request parser. The header container keeps a field's name and value in 16-bit slots and
// throws for a longer one (65,534 bytes and up) from inside the read, where nothing of the
// connection could catch it; such a field, in the head or in a chunked request's trailer, is
// refused as too large instead, like a head over the whole limit.
class RequestParser final : public http::request_parser<http::string_body> {
 public:
  RequestParser() {
    header_limit(kMaxReadBuffer);
    body_limit(kMaxReadBuffer);
  }

 private:
  void on_field_impl(http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    try {
      get().insert(name, name_string, value);
    } catch (const std::length_error&) {
      ec = http::error::header_limit;
    }
  }
};

// Reads and drops what the client still sends, up to 1 MiB.
asio::awaitable<void> drain_input(tcp::socket& socket) {
  std::array<char, 16384> scratch;
  std::size_t total = 0;
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await socket.async_read_some(
        asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
    total += n;
    if (ec || total > (1u << 20)) co_return;
  }
}

asio::awaitable<void> refuse(tcp::socket& socket, Refusal refusal) {
  http::response<http::string_body> res(static_cast<http::status>(refusal.status), 11);
  res.keep_alive(false);
  res.body() = std::string(refusal.body);
  res.prepare_payload();
  boost::system::error_code ec;
  co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  // Closing with unread input would reset the connection and could destroy the answer before
  // the client reads it: end the sending side, then read what is still coming for a moment.
  socket.shutdown(tcp::socket::shutdown_send, ec);
  auto drain = drain_input(socket);
  auto linger = async::sleep_for(std::chrono::seconds(1));
  co_await async::run_with_timeout(std::move(drain), std::move(linger));
}

// The requests of one connection, one after another, until the client goes away or sends
// something that is not HTTP/1.1.
asio::awaitable<void> serve_requests(tcp::socket& socket, const std::string& peer,
                                     const ServerState& state, std::uint64_t count) {
  boost::beast::flat_buffer buffer(kMaxReadBuffer);
  GateHeaders headers;
  std::string head;
  // The answer body may carry a secret value: zeroed once sent, and when the connection ends with
  // an answer abandoned.
  nimbra::SecretString body;
  for (;;) {
    RequestParser parser;
    boost::system::error_code ec;
    co_await http::async_read_header(socket, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    std::optional<Refusal> refusal;
    if (ec) {
      refusal = refusal_for(ec);
      if (!refusal) co_return;
      if (ec == http::error::bad_version && names_other_version(buffer)) refusal = kOtherVersion;
    } else {
      refusal = check_head(parser);
    }
    if (!refusal && !parser.is_done()) {
      co_await http::async_read(socket, buffer, parser,
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        refusal = refusal_for(ec);
        if (!refusal) co_return;
      }
    }
    if (refusal) {
      co_await refuse(socket, *refusal);
      co_return;
    }
    Request req = parser.release();
    // A control character in the method or target ends the connection before any log line
    // could carry it.
    if (has_control_chars(req.method_string()) || has_control_chars(req.target())) {
      co_await refuse(socket, kBadRequest);
      co_return;
    }
    const unsigned status = co_await handle_request(state, count, peer, req, headers, body.text());
    const bool keep_alive = req.keep_alive();
    // A HEAD answer carries the framing of its body but never the body itself.
    const bool head_only = req.method() == http::verb::head;
    if (has_sized_body(status)) {
      write_answer_head(head, status, req.version(), keep_alive, body.size());
      if (head_only) {
        co_await asio::async_write(socket, asio::buffer(head),
                                   asio::redirect_error(asio::use_awaitable, ec));
      } else {
        const std::array<asio::const_buffer, 2> both{asio::buffer(head),
                                                     asio::buffer(body.data(), body.size())};
        co_await asio::async_write(socket, both, asio::redirect_error(asio::use_awaitable, ec));
      }
    } else {
      // The message only points at the body, which stays where it is wiped.
      http::response<http::span_body<const char>> res(static_cast<http::status>(status),
                                                      req.version());
      res.keep_alive(keep_alive);
      res.body() = boost::span<const char>(body.data(), body.size());
      res.prepare_payload();
      if (head_only) {
        http::response_serializer<http::span_body<const char>> serializer(res);
        co_await http::async_write_header(socket, serializer,
                                          asio::redirect_error(asio::use_awaitable, ec));
      } else {
        co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
      }
    }
    nimbra::SecretString::wipe(body.text());
    if (ec || !keep_alive) co_return;
  }
}

// The connection's boundary: whatever goes wrong inside one connection ends that connection
// alone, logged once; the cancellation that cuts it at its limit or at a stop is not a failure.
asio::awaitable<void> serve_requests_guarded(tcp::socket& socket, const std::string& peer,
                                             const ServerState& state, std::uint64_t count) {
  std::string failure;
  try {
    co_await serve_requests(socket, peer, state, count);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  if (!failure.empty()) {
    logging::error(kServerTarget, "Failed to serve connection: {} (peer={})", failure, peer);
  }
}

// The connection time limit, shortened when the environment asks for it (see
// kConnectionLimitVariable); a value that is not a whole number of seconds from 1 to the limit
// is ignored, with a warning.
std::chrono::seconds connection_limit() {
  const auto text = base::env_var_opt(kConnectionLimitVariable);
  if (!text) return kConnectionLimit;
  long long seconds = 0;
  const auto* end = text->data() + text->size();
  const auto [at, ec] = std::from_chars(text->data(), end, seconds);
  if (ec != std::errc{} || at != end || seconds < 1 || seconds > kConnectionLimit.count()) {
    logging::warn(kRunTarget, "Ignoring {}: not a number of seconds from 1 to {}",
                  kConnectionLimitVariable, kConnectionLimit.count());
    return kConnectionLimit;
  }
  return std::chrono::seconds(seconds);
}

// Ends when the connection's time limit passes, and says so.
asio::awaitable<void> limit_passes(std::chrono::seconds limit,
                                   std::shared_ptr<std::atomic<bool>> timed_out) {
  co_await async::sleep_for(limit);
  timed_out->store(true);
}

// The connections of the loop running on this thread. Memory a loop's connections free stays
// in its thread's heap arena, where the secrets the runtime's threads cache later cannot use it:
// once a loop has no connection left after many, that memory goes back to the system, so the
// agent's footprint does not keep the size of its largest burst (about 45 MB returned after 256
// connections, measured). The trim runs on the platform's own thread: on the loop it would hold
// up the next connections for the 15 to 25 ms it takes.
struct LoopConnections {
  std::size_t live = 0;
  std::size_t peak = 0;
};
thread_local LoopConnections loop_connections;
constexpr std::size_t kTrimAfterConnections = 64;

asio::awaitable<void> serve_connection(tcp::socket socket, std::string peer, ServerState state,
                                       std::uint64_t count) {
  LoopConnections& here = loop_connections;
  here.peak = std::max(here.peak, ++here.live);
  // The limit covers the whole connection, a request waiting on the secret store included: the
  // work is abandoned with the connection, so its slot is released on time.
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  auto work = serve_requests_guarded(socket, peer, state, count);
  auto limit = limit_passes(state.connection_limit, timed_out);
  co_await async::run_with_timeout(std::move(work), std::move(limit));
  if (timed_out->load()) {
    logging::error(kServerTarget, "Failed to serve connection: Elapsed(())");
  }
  // This connection's hold on the manager is its slot: it is given back before the peer sees the
  // close, so a client that connects again at once is counted without it.
  state.cache_manager.reset();
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  if (--here.live == 0 && here.peak >= kTrimAfterConnections) {
    here.peak = 0;
    platform::release_free_memory_soon();
  }
}

// Accepts every connection that is waiting, then waits for more: under load one wake-up takes
// the whole queue, instead of one connection per turn of a busy loop.
asio::awaitable<void> accept_connections(ServerState state, async::ThreadLoops& workers) {
  auto executor = co_await asio::this_coro::executor;
  auto last_logged = std::chrono::steady_clock::now() - std::chrono::seconds(2);
  std::uint64_t unlogged = 0;
  bool drained = true;
  for (;;) {
    asio::io_context& loop = workers.next();
    tcp::socket socket(loop);
    boost::system::error_code ec;
    if (!drained) {
      state.listener->accept(socket, ec);  // the listener does not block: would_block when empty
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        drained = true;
        ec.clear();
      }
    }
    if (drained) {
      co_await state.listener->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
      drained = false;
    }
    tcp::endpoint peer;
    if (!ec) platform::set_close_on_exec(socket.native_handle());
    if (!ec) peer = socket.remote_endpoint(ec);
    if (!ec) socket.set_option(asio::ip::unicast::hops(1), ec);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors, every accept fails until a connection ends: one line a second.
      const auto now = std::chrono::steady_clock::now();
      if (now - last_logged >= std::chrono::seconds(1)) {
        last_logged = now;
        if (unlogged > 0) {
          logging::error(kRunTarget, "Could not accept connection: {} ({} more failures)",
                         ec.message(), unlogged);
        } else {
          logging::error(kRunTarget, "Could not accept connection: {}", ec.message());
        }
        unlogged = 0;
      } else {
        ++unlogged;
      }
      // A persistent accept failure (out of descriptors) would otherwise spin a core.
      asio::steady_timer pause(executor, std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    ServerState copy = state;
    const std::uint64_t count = static_cast<std::uint64_t>(copy.cache_manager.use_count());
    std::string peer_text = peer.address().to_string() + ":" + std::to_string(peer.port());
    auto on_loop = socket.get_executor();
    // Bound to the shutdown token like the accept loop: a session ends at its next await once
    // the run is asked to stop, not only when its peer goes away.
    ShutdownToken token = copy.shutdown;
    spawn_until_shutdown(
        on_loop, serve_connection(std::move(socket), std::move(peer_text), std::move(copy), count),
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

// Each connection holds a descriptor, and the request it carries may hold one more towards the
// secret store; the rest of the program needs a few dozen. A limit below that would make clients
// hang in the backlog instead of getting the connection-limit answer.
void ensure_descriptors_for(std::uint64_t max_conn) {
  constexpr std::uint64_t kOwnUse = 64;
  const std::uint64_t wanted =
      max_conn > (UINT64_MAX - kOwnUse) / 2 ? UINT64_MAX : 2 * max_conn + kOwnUse;
  auto limit = platform::raise_open_file_limit(wanted);
  if (!limit) {
    logging::warn(kRunTarget, "Could not read the open-file limit: {}", limit.error().to_string());
    return;
  }
  if (limit->soft < wanted) {
    logging::warn(kRunTarget,
                  "max_conn = {} needs about {} open files, but this process may open at most {} "
                  "(hard limit {}); connections beyond that wait unanswered. Raise the limit (for "
                  "example LimitNOFILE in the service unit) or lower max_conn",
                  max_conn, wanted, limit->soft, limit->hard);
  }
}

// The text is the whole display; a source, when given, only tells the causes behind it.
win_service::WorkloadResult fail(std::string text, base::SharedError source = nullptr) {
  return std::unexpected(share_error(base::MessageError(std::move(text), std::move(source))));
}

}  // namespace

win_service::RunFuture run_vaultra_agent(config::ValidatedConfig validated, ShutdownToken token) {
  config::VaultraConfig settings = validated.vaultra;
  if (auto first = read_ssrf_token(settings.security.ssrf_env_variables); !first) {
    co_return fail("Could not read SSRF token variable(s) " +
                   quoted_names(settings.security.ssrf_env_variables) + ": " +
                   first.error().text());
  }
  ensure_descriptors_for(settings.max_conn);
  auto executor = co_await asio::this_coro::executor;
  auto listener = std::make_shared<tcp::acceptor>(executor);
  const tcp::endpoint bind_to(asio::ip::make_address_v4("127.0.0.1"), settings.http_port);
  boost::system::error_code ec;
  listener->open(bind_to.protocol(), ec);
  if (!ec) platform::set_close_on_exec(listener->native_handle());
  // A restart binds at once even while connections of the last run wait out TIME_WAIT on the
  // port (the agent closes first after a malformed request or at the connection limit). A port
  // where a live agent listens is still refused.
  if (!ec) listener->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener->bind(bind_to, ec);
  // The listen queue holds 128 connections, whatever the system's own maximum is.
  if (!ec) listener->listen(kListenBacklog, ec);
  // The accept loop takes every waiting connection at each wake-up, and stops at an empty queue.
  if (!ec) listener->non_blocking(true, ec);
  if (ec) {
    co_return fail("Could not bind to 127.0.0.1:" + std::to_string(settings.http_port) + ": " +
                   ec.message());
  }
  const tcp::endpoint local = listener->local_endpoint(ec);
  if (ec) co_return fail(ec.message());

  // A stop during start-up ends the run at once, as a stop: the start-up calls (a credential
  // helper, the caller-identity check) are cancelled, and a helper process ends with them.
  std::optional<std::expected<AgentClients, base::BoxError>> starting;
  {
    auto creating = create_vaultra_client(settings);
    auto stop = wait_for_shutdown(token);
    starting = co_await async::run_with_timeout(std::move(creating), std::move(stop));
  }
  if (!starting) {
    logging::info(kRunTarget, "Vaultra workload shutting down");
    co_return win_service::WorkloadResult{};
  }
  auto created = std::move(*starting);
  if (!created) {
    std::string text = created.error()->to_string();
    co_return fail(std::move(text), base::SharedError(std::move(created.error())));
  }

  auto default_client = std::make_shared<VaultraCachingClient>(
      created->client, settings.cache.cache_size, std::chrono::seconds(settings.cache.ttl_seconds),
      settings.ignore_transient_errors);
  default_client->set_failover_timeout(
      std::chrono::milliseconds(settings.failover.operation_timeout_ms));
  auto factory = role_client_factory(settings, created->sdk_config);
  std::shared_ptr<const CacheManager> manager = std::make_shared<const CacheManager>(
      settings, created->sdk_config, std::move(default_client), std::move(factory));

  auto second = read_ssrf_token(settings.security.ssrf_env_variables);
  if (!second) co_return fail(second.error().text());

  ServerState state;
  state.connection_limit = connection_limit();
  state.listener = std::move(listener);
  state.cache_manager = manager;
  state.gate = std::make_shared<const GateSettings>(GateSettings{
      std::move(*second), settings.security.ssrf_headers, settings.path_prefix, settings.max_conn});
  state.shutdown = token;
  state.runtime = executor;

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

  // The connections' event loops, one per thread. A connection stays on the loop it was handed
  // to for its whole life, so its handlers never wake another thread; with one loop shared by
  // every thread nearly each step of an answer did, and more cores served fewer requests.
  auto& workers = async::one_loop_per_thread(executor, platform::usable_processors());
  spawn_until_shutdown(executor, accept_connections(std::move(state), workers), token);
  co_await wait_for_shutdown(token);
  logging::info(kRunTarget, "Vaultra workload shutting down");
  co_return win_service::WorkloadResult{};
}

}  // namespace keystead::vaultra_agent

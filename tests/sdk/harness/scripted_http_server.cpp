#include "sdk/harness/scripted_http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cctype>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

namespace keystead::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {
bool iequals(std::string_view a, std::string_view b) {
  // Compares two strings of equal length byte by byte, ignoring ASCII case; strings of different
  // lengths never match.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return {};
}

ScriptStep ScriptStep::respond(int status, std::string body, HeaderList headers) {
  ScriptStep s;
  s.status = status;
  s.body = std::move(body);
  s.headers = std::move(headers);
  return s;
}
ScriptStep ScriptStep::stall() {
  ScriptStep s;
  s.kind = Kind::Stall;
  return s;
}
ScriptStep ScriptStep::close_mid_head() {
  ScriptStep s;
  s.kind = Kind::CloseMidHead;
  return s;
}
ScriptStep ScriptStep::close_without_answer() {
  ScriptStep s;
  s.kind = Kind::CloseWithoutAnswer;
  return s;
}
ScriptStep ScriptStep::raw_bytes(std::string bytes) {
  ScriptStep s;
  s.kind = Kind::Raw;
  s.raw = std::move(bytes);
  return s;
}
// Chainable only on an rvalue, so it works on a step that has just been built, for example
// ScriptStep::respond(200).after(ms).closing().
ScriptStep&& ScriptStep::after(std::chrono::milliseconds d) && {
  delay = d;
  return std::move(*this);
}
ScriptStep&& ScriptStep::closing() && {
  keep_alive = false;
  return std::move(*this);
}

struct ScriptedHttpServer::Impl {
  // The hint of 1 tells the context that only its own thread runs it.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  std::deque<ScriptStep> script;
  ScriptStep default_step = ScriptStep::respond(200);
  std::vector<RecordedRequest> recorded;
  std::size_t connections = 0;
  // Touched on the server thread only.
  std::list<std::weak_ptr<asio::steady_timer>> stalls;

  // The request is recorded before the step is chosen, all under one lock. A test that sees
  // request_count grow therefore knows that request's step was already taken. The default step is
  // copied, so it serves any number of requests.
  ScriptStep next_step(RecordedRequest request) {
    std::lock_guard lock(mutex);
    recorded.push_back(std::move(request));
    if (script.empty()) return default_step;
    ScriptStep step = std::move(script.front());
    script.pop_front();
    return step;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      // Any accept error ends the loop; this includes the acceptor being closed.
      if (ec) co_return;
      {
        std::lock_guard lock(mutex);
        ++connections;
      }
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(socket, buffer, req, use_tuple);
      // A read error, including the client closing, ends the session and closes the socket when it
      // goes out of scope.
      if (ec) co_return;
      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      for (const auto& field : req) {
        rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      rec.body = req.body();
      ScriptStep step = next_step(std::move(rec));

      // The delay runs before any kind of step, not only before responses.
      if (step.delay.count() > 0) {
        asio::steady_timer timer(io, step.delay);
        co_await timer.async_wait(use_tuple);
      }
      if (step.kind == ScriptStep::Kind::Stall) {
        // A timer set to the maximum time point never expires on its own. Only release_stalls or
        // server shutdown ends the wait.
        auto timer =
            std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
        // The list holds only weak pointers, so a finished session does not keep its timer alive.
        stalls.push_back(timer);
        // After a cancel, the wait completes with an error value, the coroutine returns, and the
        // connection closes without an answer.
        co_await timer->async_wait(use_tuple);
        co_return;
      }
      if (step.kind == ScriptStep::Kind::CloseWithoutAnswer) co_return;
      if (step.kind == ScriptStep::Kind::CloseMidHead || step.kind == ScriptStep::Kind::Raw) {
        std::string bytes =
            step.kind == ScriptStep::Kind::Raw ? step.raw : "HTTP/1.1 200 OK\r\ncontent-le";
        co_await asio::async_write(socket, asio::buffer(bytes), use_tuple);
        co_return;
      }
      http::response<http::string_body> res{static_cast<http::status>(step.status), 11};
      for (const auto& [name, value] : step.headers) res.insert(name, value);
      res.body() = step.body;
      // A scripted Content-Length is kept as given; only when it is missing is it computed from
      // the body.
      if (res.find(http::field::content_length) == res.end()) res.prepare_payload();
      // The connection stays open only if both the step and the client ask for it. A client that
      // sends Connection: close, like loopback_exchange, gets one response per connection.
      res.keep_alive(step.keep_alive && req.keep_alive());
      auto [wec, wn] = co_await http::async_write(socket, res, use_tuple);
      if (wec || !res.keep_alive()) co_return;
    }
  }
};

ScriptedHttpServer::ScriptedHttpServer() : impl_(std::make_unique<Impl>()) {
  // Port 0 lets the OS choose a free port, which is read back from the bound endpoint below.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // The accept loop is queued before the thread starts, so it is already pending when run()
  // begins.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  // stop() makes run() return on the server thread, and join waits for that before the members are
  // destroyed.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t ScriptedHttpServer::port() const { return impl_->port; }
std::string ScriptedHttpServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

void ScriptedHttpServer::push(ScriptStep step) {
  std::lock_guard lock(impl_->mutex);
  impl_->script.push_back(std::move(step));
}

void ScriptedHttpServer::push_statuses(const std::vector<int>& statuses, const std::string& body) {
  // Each status becomes one respond step, queued in order, all with the same body.
  for (int status : statuses) push(ScriptStep::respond(status, body));
}

void ScriptedHttpServer::set_default(ScriptStep step) {
  std::lock_guard lock(impl_->mutex);
  impl_->default_step = std::move(step);
}

std::vector<RecordedRequest> ScriptedHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}
std::size_t ScriptedHttpServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded.size();
}
std::size_t ScriptedHttpServer::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

void ScriptedHttpServer::release_stalls() {
  // The stall list is not under the mutex, so the work is posted to the server thread. Cancelling
  // each live timer ends its session. The list is then cleared, so later stalls start afresh.
  asio::post(impl_->io, [impl = impl_.get()] {
    for (auto& weak : impl->stalls) {
      if (auto timer = weak.lock()) timer->cancel();
    }
    impl->stalls.clear();
  });
}

}  // namespace keystead::test

// Requests per second and latency of the SDK's HTTP client over kept-alive connections to a local
// Beast server, at 1 and 64 requests in flight, beside a bare Beast client loop on the same
// server in the same run, in alternating short turns. Prints `ratio` lines: our throughput over the
// bare loop's, and the bare loop's p50 latency over ours.

#include <benchmark/benchmark.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>
#include <string_view>
#include <thread>
#include <vector>

#include "common/paired.h"
#include "common/rounds.h"
#include "sdk/forgel-http-client/client.h"
#include "sdk/forgel-types/body_stream.h"

namespace {

// Allocations per thread kind, counted only in the profiling mode (a shared counter would make
// the two threads contend on one cache line in the measured rounds).
bool g_counting = false;
std::atomic<std::uint64_t> g_allocations[2];  // [0] client, [1] server
thread_local int t_kind = 0;

}  // namespace

void* operator new(std::size_t n) {
  if (g_counting) g_allocations[t_kind].fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a) {
  if (g_counting) g_allocations[t_kind].fetch_add(1, std::memory_order_relaxed);
  const auto align = static_cast<std::size_t>(a);
  if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A keep-alive server on its own thread answering every request with a small body.
class Server {
 public:
  Server() {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] {
      t_kind = 1;
      pthread_setname_np(pthread_self(), "bench-server");
      io_.run();
    });
  }
  ~Server() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  pthread_t native_handle() { return thread_.native_handle(); }
  std::size_t accepted() const { return accepted_.load(); }

 private:
  asio::awaitable<void> accept() {
    while (true) {
      boost::system::error_code ec;
      tcp::socket s =
          co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      s.set_option(tcp::no_delay(true));
      ++accepted_;
      asio::co_spawn(io_, session(std::move(s)), asio::detached);
    }
  }
  static asio::awaitable<void> session(tcp::socket s) {
    boost::beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> res(bhttp::status::ok, 11);
    res.body() = R"({"SecretString":"x"})";
    res.prepare_payload();
    while (true) {
      bhttp::request<bhttp::string_body> req;
      boost::system::error_code ec;
      co_await bhttp::async_read(s, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      co_await bhttp::async_write(s, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }
  asio::io_context io_;
  tcp::acceptor acceptor_{io_, {asio::ip::address_v4::loopback(), 0}};
  std::thread thread_;
  std::atomic<std::size_t> accepted_{0};
};

struct Run {
  double rps = 0;
  double p50_us = 0;
  double p99_us = 0;
};

Run summarize(std::vector<double>& latencies, std::chrono::duration<double> took) {
  std::sort(latencies.begin(), latencies.end());
  Run r;
  r.rps = static_cast<double>(latencies.size()) / took.count();
  r.p50_us = latencies[latencies.size() / 2];
  r.p99_us = latencies[latencies.size() * 99 / 100];
  return r;
}

// `workers` coroutines, each sending `per_worker` requests one after the other.
// One io_context for the whole program: pooled connections stay bound to it.
asio::io_context& shared_io() {
  static asio::io_context io;
  return io;
}

// The run ends when the last worker has its last answer: the pool's idle-connection timers keep
// the io_context busy beyond that, and are not part of the requests' cost.
template <class Worker>
Run drive(int workers, int per_worker, Worker worker) {
  asio::io_context& io = shared_io();
  io.restart();
  std::vector<std::vector<double>> lat(static_cast<std::size_t>(workers));
  int running = workers;
  const auto start = Clock::now();
  Clock::time_point end = start;
  for (int w = 0; w < workers; ++w) {
    asio::co_spawn(io, worker(per_worker, lat[static_cast<std::size_t>(w)]),
                   [&](std::exception_ptr e) {
                     if (e) std::abort();
                     if (--running == 0) {
                       end = Clock::now();
                       io.stop();
                     }
                   });
  }
  io.run();
  const auto took = end - start;
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  return summarize(all, took);
}

// The client with a read time-out set takes its timed path (each call raced against the time-out);
// only the profiling mode uses it.
bool g_read_timeout = false;

Run ours(std::uint16_t port, int workers, int per_worker) {
  shared_io();  // constructed first, so it outlives the connector's pooled connections
  static auto connector = g_read_timeout ? forgel::http::HttpConnectorBuilder()
                                               .connector_settings(forgel::HttpConnectorSettings(
                                                   std::nullopt, std::chrono::seconds(30)))
                                               .build()
                                         : forgel::http::HttpConnectorBuilder().build();
  auto uri = *forgel::Uri::parse("http://127.0.0.1:" + std::to_string(port) + "/");
  return drive(workers, per_worker, [&](int n, std::vector<double>& out) -> asio::awaitable<void> {
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      const auto t0 = Clock::now();
      forgel::Request req("GET", uri);
      req.headers.insert("x-nimbra-target", "Vaultra.GetSecretValue");
      auto calling = connector->call(std::move(req));
      auto r = co_await std::move(calling);
      if (!r) std::abort();
      auto reading = forgel::collect(r->body);
      auto body = co_await std::move(reading);
      if (!body) std::abort();
      out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  });
}

// The bare loop's kept-alive connections, one per worker, opened before the measured turns as
// the client's pool holds its own (a connection opened inside a turn would be timed on one side
// only).
struct BareConnection {
  explicit BareConnection(asio::io_context& io) : socket(io) {}
  tcp::socket socket;
  boost::beast::flat_buffer buffer;
};
std::vector<std::unique_ptr<BareConnection>>& bare_connections() {
  shared_io();  // constructed first, so it outlives the sockets
  static std::vector<std::unique_ptr<BareConnection>> connections;
  return connections;
}

void open_bare_connections(std::uint16_t port, int workers) {
  auto& connections = bare_connections();
  while (connections.size() < static_cast<std::size_t>(workers)) {
    auto c = std::make_unique<BareConnection>(shared_io());
    c->socket.connect({asio::ip::address_v4::loopback(), port});
    c->socket.set_option(tcp::no_delay(true));
    connections.push_back(std::move(c));
  }
}

Run bare(std::uint16_t port, int workers, int per_worker) {
  open_bare_connections(port, workers);
  int next = 0;
  return drive(workers, per_worker, [&](int n, std::vector<double>& out) -> asio::awaitable<void> {
    BareConnection& c = *bare_connections()[static_cast<std::size_t>(next++)];
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      const auto t0 = Clock::now();
      bhttp::request<bhttp::empty_body> req(bhttp::verb::get, "/", 11);
      req.set(bhttp::field::host, "127.0.0.1");
      req.set("x-nimbra-target", "Vaultra.GetSecretValue");
      co_await bhttp::async_write(c.socket, req, asio::use_awaitable);
      bhttp::response<bhttp::string_body> res;
      co_await bhttp::async_read(c.socket, c.buffer, res, asio::use_awaitable);
      out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  });
}

void BM_PooledClientSequential(benchmark::State& state) {
  static Server server;
  ours(server.port(), 1, 10);  // warm: the connector exists and holds a connection
  for (auto _ : state) {
    Run r = ours(server.port(), 1, 100);
    benchmark::DoNotOptimize(r);
  }
  state.counters["requests"] = benchmark::Counter(100.0 * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PooledClientSequential)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  pthread_setname_np(pthread_self(), "bench-client");
  // `profile ours|ours-timed|bare <in flight> <requests per worker>`: one side alone, warmed, for
  // perf and allocation counts (no ratio lines); "ours-timed" is the client with a read time-out.
  if (argc == 5 && std::string_view(argv[1]) == "profile") {
    Server server;
    g_read_timeout = std::string_view(argv[2]) == "ours-timed";
    const bool is_ours = g_read_timeout || std::string_view(argv[2]) == "ours";
    const int workers = std::atoi(argv[3]);
    const int per_worker = std::atoi(argv[4]);
    auto side = is_ours ? &ours : &bare;
    side(server.port(), workers, 20);
    g_counting = true;
    // Processor time of the client (this thread) and of the server thread across the measured
    // run.
    clockid_t server_clock{};
    pthread_getcpuclockid(server.native_handle(), &server_clock);
    auto cpu_now = [](clockid_t clock) {
      timespec t{};
      clock_gettime(clock, &t);
      return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
    };
    const double client_start = cpu_now(CLOCK_THREAD_CPUTIME_ID);
    const double server_start = cpu_now(server_clock);
    const Run r = side(server.port(), workers, per_worker);
    const double requests = static_cast<double>(workers) * per_worker;
    const double client_us = (cpu_now(CLOCK_THREAD_CPUTIME_ID) - client_start) / requests;
    const double server_us = (cpu_now(server_clock) - server_start) / requests;
    g_counting = false;
    std::printf(
        "%s concurrency %d: %.0f req/s p50 %.1f us p99 %.1f us; processor time per request "
        "%.1f us (client %.2f, server %.2f); allocations per request: client %.2f, server %.2f\n",
        argv[2], workers, r.rps, r.p50_us, r.p99_us, client_us + server_us, client_us, server_us,
        static_cast<double>(g_allocations[0].load()) / requests,
        static_cast<double>(g_allocations[1].load()) / requests);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  Server server;
  // Warm both sides (connections, allocator, TLS-free path) before measuring.
  ours(server.port(), 64, 20);
  bare(server.port(), 64, 20);
  // Each round is a series of pairs of short turns, ours and the bare loop, the order swapped
  // from one pair to the next (common/paired.h's method): a slow phase of the shared machine, or
  // the scheduler placing the client's and the server's threads on one processor or on two (which
  // moves the throughput of both sides by a third at 64 in flight), then meets both sides alike.
  // A round's ratio is the median over its pairs of the bare loop's turn time over ours (the
  // ratio of requests per second), printed as "ratio <name> <median> min <min> max <max>
  // rounds <n>" over nine rounds. A round has 10,000 (one in flight) or 25,600 requests (64 in
  // flight) per side, as before the turns.
  constexpr int kRounds = 9;
  for (int workers : {1, 64}) {
    const int per_turn = workers == 1 ? 250 : 25;  // requests per worker in one turn
    const int pairs = workers == 1 ? 40 : 16;
    Run best_ours{}, best_bare{};
    std::vector<double> rps_ratios, p50_ratios;
    bool ours_first = true;
    for (int round = 0; round < kRounds; ++round) {
      std::vector<double> rps_pairs, p50_pairs;
      for (int pair = 0; pair < pairs; ++pair) {
        Run o, b;
        if (ours_first) {
          o = ours(server.port(), workers, per_turn);
          b = bare(server.port(), workers, per_turn);
        } else {
          b = bare(server.port(), workers, per_turn);
          o = ours(server.port(), workers, per_turn);
        }
        ours_first = !ours_first;
        rps_pairs.push_back(o.rps / b.rps);
        p50_pairs.push_back(b.p50_us / o.p50_us);
        if (o.rps > best_ours.rps) best_ours = o;
        if (b.rps > best_bare.rps) best_bare = b;
      }
      rps_ratios.push_back(bench::paired_detail::median(rps_pairs));
      p50_ratios.push_back(bench::paired_detail::median(p50_pairs));
    }
    std::printf(
        "concurrency %d: ours %.0f req/s p50 %.1f us p99 %.1f us; bare %.0f req/s p50 %.1f us "
        "p99 %.1f us (fastest turn of each)\n",
        workers, best_ours.rps, best_ours.p50_us, best_ours.p99_us, best_bare.rps, best_bare.p50_us,
        best_bare.p99_us);
    std::printf("connections accepted so far: %zu\n", server.accepted());
    bench::print_ratio_line("http_client_requests_per_second_c" + std::to_string(workers),
                            rps_ratios, "%.4f");
    bench::print_ratio_line("http_client_p50_latency_c" + std::to_string(workers), p50_ratios,
                            "%.4f");
    if (workers == 1) {
      std::printf("p50 added by the pooled client at concurrency 1: %.2f us\n",
                  best_ours.p50_us - best_bare.p50_us);
    }
  }
  return 0;
}

#pragma once

// A service client wired to the scripted loopback server: the loopback HTTP client, a manual
// clock for sleeps and time, the server's URL as the endpoint, a region, and a stand-in "nim4"
// scheme that marks requests as signed (the emulator tests check real signatures) with fixed
// credentials, and no stalled-stream checks.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>

#include "async/manual_clock.h"
#include "sdk/client-kit/client.h"
#include "sdk/harness/loopback_connector.h"
#include "sdk/harness/scripted_http_server.h"
#include "support/spawn.h"

namespace nimbra::kit::test {

inline constexpr std::string_view kSignedMark = "stand-in-signature";

struct ClientHarness {
  keystead::test::ScriptedHttpServer server;
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();

  // The builder with the harness's transport, clock, endpoint, region and stand-in signing.
  ConfigBuilder configure(ConfigBuilder b) const;

  template <class T>
  T run(base::Awaitable<T> work) {
    boost::asio::io_context io;
    std::optional<T> out;
    keystead::test_support::spawn_into(io, std::move(work), out);
    for (int i = 0; i < 2000 && !out; ++i) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(20));
      io.poll();
      if (!out && clock->pending_sleeps() > 0) clock->advance_to_next_deadline();
    }
    if (!out) forgel::invariant_failed("operation did not finish");
    return std::move(*out);
  }
};

}  // namespace nimbra::kit::test

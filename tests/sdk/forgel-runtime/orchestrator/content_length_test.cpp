/*
 * Checks parse_content_length and enforce_content_length. The parser accepts an optional plus sign
 * and decimal digits that fit in 64 bits, and reports failures in an integer-parse error form.
 * enforce_content_length wraps a body so that collecting it fails when the data bytes read differ
 * from the expected count. ChunkStream feeds it fixed chunks and optional trailers, with frames
 * either only awaited or also offered at once, so both read paths are exercised.
 */
#include "sdk/forgel-runtime/orchestrator/content_length.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <boost/asio/awaitable.hpp>

#include "sdk/forgel-types/body_stream.h"

namespace forgel::orchestrator {
namespace {

namespace asio = boost::asio;

TEST(ContentLength, ParsesStrictUnsignedDecimal) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> value;
    std::string_view error;
  };
  // A leading plus is accepted, while a minus or a lone plus is an invalid digit. One past
  // UINT64_MAX overflows.
  const Case cases[] = {
      {"42", 42, ""},
      {"+42", 42, ""},
      {"0", 0, ""},
      {"18446744073709551615", UINT64_MAX, ""},
      {"", std::nullopt, "ParseIntError { kind: Empty }"},
      {"-1", std::nullopt, "ParseIntError { kind: InvalidDigit }"},
      {"+", std::nullopt, "ParseIntError { kind: InvalidDigit }"},
      {"4 2", std::nullopt, "ParseIntError { kind: InvalidDigit }"},
      {"0x10", std::nullopt, "ParseIntError { kind: InvalidDigit }"},
      {"18446744073709551616", std::nullopt, "ParseIntError { kind: PosOverflow }"},
  };
  for (const auto& c : cases) {
    auto r = parse_content_length(c.text);
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(debug_string(r.error()), c.error);
    }
  }
}

// A stream of fixed chunks followed by trailers; with `at_hand`, every frame is offered without
// waiting.
class ChunkStream final : public BodyStream {
 public:
  explicit ChunkStream(std::vector<std::string> chunks, bool trailers = false, bool at_hand = false)
      : chunks_(std::move(chunks)), trailers_(trailers), at_hand_(at_hand) {}
  base::Awaitable<BodyResult<std::optional<BodyFrame>>> poll_frame() override { co_return next(); }
  // Returning nullopt means no frame is ready yet, so the reader must await poll_frame instead.
  // With at_hand set, every frame comes back here at once.
  std::optional<BodyResult<std::optional<BodyFrame>>> poll_frame_ready() override {
    if (!at_hand_) return std::nullopt;
    return next();
  }
  // Reports the end only after every chunk has been read and the trailer frame, if any, has been
  // handed out.
  bool is_end_stream() const override { return next_ >= chunks_.size() && !trailers_; }
  SizeHint size_hint() const override { return {}; }

 private:
  // Yields the chunks in order, then one trailer frame, then an empty optional that ends the
  // stream.
  BodyResult<std::optional<BodyFrame>> next() {
    if (next_ < chunks_.size()) return BodyFrame{Bytes::copy_from(chunks_[next_++])};
    if (trailers_) {
      trailers_ = false;
      return BodyFrame{TrailerMap{{"x-checksum", "abc"}}};
    }
    return std::optional<BodyFrame>();
  }
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
  bool trailers_;
  bool at_hand_;
};

// Collects the whole body on a local io_context. The coroutine refers to body and out by
// reference, which holds because io.run() returns only after the coroutine has finished.
BodyResult<AggregatedBytes> read_all(SdkBody body) {
  asio::io_context io;
  std::optional<BodyResult<AggregatedBytes>> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await collect(body);
        out.emplace(std::move(r));
      },
      asio::detached);
  io.run();
  return std::move(*out);
}

TEST(ContentLength, BodyFailsAtItsEndWhenTheCountDiffers) {
  struct Case {
    std::vector<std::string> chunks;
    std::uint64_t expected;
    std::string error;  // empty: no error
  };
  const Case cases[] = {
      {{"01234", "56789"}, 10, ""},
      {{"0123", "456"}, 10, "Invalid Content-Length: Expected 10 bytes but 7 bytes were received"},
      {{"0123456789", "ab"},
       10,
       "Invalid Content-Length: Expected 10 bytes but 12 bytes were received"},
      {{}, 0, ""},
  };
  // Each case runs twice: run / 2 picks the case and odd runs offer frames at hand, so four cases
  // make eight runs.
  for (int run = 0; run < 2 * static_cast<int>(std::size(cases)); ++run) {
    const Case& c = cases[run / 2];
    const bool at_hand = run % 2 == 1;
    SCOPED_TRACE(at_hand ? "frames at hand" : "frames awaited");
    auto body = enforce_content_length(
        SdkBody::from_stream(std::make_unique<ChunkStream>(c.chunks, false, at_hand)), c.expected);
    auto r = read_all(std::move(body));
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      std::string chain;
      write_err(chain, *r.error());
      // Only the tail of the chain is compared, so any wrapping text before the count message does
      // not matter.
      EXPECT_TRUE(chain.ends_with(c.error)) << chain;
    }
  }
}

TEST(ContentLength, TrailersDoNotCountAsBytes) {
  // Three data bytes, then a trailer frame. Only "abc" counts, which matches the expected 3.
  auto body = enforce_content_length(
      SdkBody::from_stream(std::make_unique<ChunkStream>(std::vector<std::string>{"abc"}, true)),
      3);
  EXPECT_TRUE(read_all(std::move(body)).has_value());
}

}  // namespace
}  // namespace forgel::orchestrator

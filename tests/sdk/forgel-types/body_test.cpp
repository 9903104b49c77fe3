/*
 * Tests SdkBody in its in-memory, streaming and taken forms: polling data, frames and trailers,
 * cloning and retryability, and mapping and collecting with a limit. It also checks memory sharing
 * in Bytes and AggregatedBytes. Coroutine calls are driven to completion by run. ScriptedStream
 * and FailingStream serve as inner streams, so each test controls what a poll returns and whether
 * it is offered without waiting.
 */
#include "sdk/forgel-types/body.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <boost/asio/awaitable.hpp>
#include <cstring>

#include "sdk/forgel-types/body_stream.h"

namespace forgel {
namespace {

// Spawns the awaitable on a fresh io_context and runs it until no work is left, so each call
// blocks until the coroutine finishes. The future then hands back its result or rethrows what it
// threw.
template <class T>
T run(base::Awaitable<T> a) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
  io.run();
  return fut.get();
}

// A stream that yields the given frames, then the end; the polls marked in `at_hand` are offered
// without waiting.
class ScriptedStream final : public BodyStream {
 public:
  explicit ScriptedStream(std::vector<BodyFrame> frames, SizeHint hint = {},
                          std::vector<bool> at_hand = {})
      : frames_(std::move(frames)), hint_(hint), at_hand_(std::move(at_hand)) {}
  // Every awaited poll counts toward polls_, so the at_hand script is indexed by the total number
  // of polls of either kind.
  base::Awaitable<BodyResult<std::optional<BodyFrame>>> poll_frame() override {
    ++polls_;
    co_return next();
  }
  std::optional<BodyResult<std::optional<BodyFrame>>> poll_frame_ready() override {
    // A poll not marked at hand, including every poll past the end of the script, gets no answer,
    // and the caller must then await poll_frame.
    if (polls_ >= at_hand_.size() || !at_hand_[polls_]) return std::nullopt;
    ++polls_;
    return next();
  }
  // True once every frame has been handed out, and true at once when there are no frames.
  bool is_end_stream() const override { return next_ == frames_.size(); }
  SizeHint size_hint() const override { return hint_; }

 private:
  BodyResult<std::optional<BodyFrame>> next() {
    // After the last frame, each call yields the end, an empty optional, as often as asked.
    if (next_ == frames_.size()) return std::optional<BodyFrame>();
    return frames_[next_++];
  }
  std::vector<BodyFrame> frames_;
  std::size_t next_ = 0;
  SizeHint hint_;
  std::vector<bool> at_hand_;
  std::size_t polls_ = 0;
};

TEST(SdkBody, FromBytesPollsOnceAndClones) {
  SdkBody b = SdkBody::from_text("hello");
  EXPECT_EQ(b.content_length(), 5u);
  // Built from text, the body knows its 5-byte length and can be retried.
  EXPECT_TRUE(b.retryable());
  auto first = run(b.poll_data());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->as_string_view(), "hello");
  // The second poll reports the end as a success holding no frame.
  auto second = run(b.poll_data());
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  // The clone starts from the full contents even though the original was already read.
  auto c = b.try_clone();
  ASSERT_TRUE(c);
  auto again = run(c->poll_data());
  EXPECT_EQ((*again)->as_string_view(), "hello");
  EXPECT_EQ(debug_string(*b.try_clone()),
            "SdkBody { inner: Once(Some(<5 bytes>)), retryable: true }");
}

TEST(SdkBody, EmptyAndTaken) {
  // Empty bytes end at once, and the first poll yields the end rather than an empty chunk.
  SdkBody e = SdkBody::from_bytes(Bytes());
  EXPECT_TRUE(e.is_end_stream());
  EXPECT_FALSE(*run(e.poll_data()));
  SdkBody empty = SdkBody::empty();
  EXPECT_TRUE(empty.retryable());
  EXPECT_EQ(empty.content_length(), 0u);
  EXPECT_EQ(debug_string(empty), "SdkBody { inner: Once(None), retryable: true }");

  // A taken body answers every poll with an error instead of data or the end.
  SdkBody t = SdkBody::taken();
  EXPECT_EQ(run(t.poll_data()).error()->to_string(), "A `Taken` body should never be polled");
  EXPECT_EQ(run(t.poll_trailers()).error()->to_string(),
            "A `Taken` body should never be polled for trailers");
  EXPECT_EQ(debug_string(t), "SdkBody { inner: Taken, retryable: false }");
}

TEST(SdkBody, StreamingDataThenTrailers) {
  TrailerMap trailers{{"x-checksum", "abc"}};
  auto frames = [&] {
    return std::vector<BodyFrame>{BodyFrame{Bytes::copy_from("ab")}, BodyFrame{trailers}};
  };
  // A streaming body cannot be retried or cloned, and with a default size hint it reports no
  // content length.
  SdkBody s = SdkBody::from_stream(std::make_unique<ScriptedStream>(frames()));
  EXPECT_FALSE(s.retryable());
  EXPECT_FALSE(s.try_clone());
  EXPECT_FALSE(s.content_length());
  EXPECT_EQ((*run(s.poll_data()))->as_string_view(), "ab");
  // poll_data passes over the trailers frame and reports the end; the trailers stay buffered for
  // poll_trailers.
  EXPECT_FALSE(*run(s.poll_data()));
  EXPECT_FALSE(*run(s.poll_data()));  // trailers buffered: the end, without polling
  auto t = run(s.poll_trailers());
  ASSERT_TRUE(t && *t);
  EXPECT_EQ(**t, trailers);

  SdkBody f = SdkBody::from_stream(std::make_unique<ScriptedStream>(frames()));
  // poll_frame hands out both frames as they are: data first, then trailers, then the end.
  auto f1 = run(f.poll_frame());
  EXPECT_TRUE((*f1)->is_data());
  auto f2 = run(f.poll_frame());
  EXPECT_TRUE((*f2)->is_trailers());
  EXPECT_FALSE(*run(f.poll_frame()));

  SdkBody early = SdkBody::from_stream(std::make_unique<ScriptedStream>(frames()));
  // Asking for trailers before the data has been read fails.
  EXPECT_EQ(run(early.poll_trailers()).error()->to_string(),
            "Trailers polled while body still has data");

  // An exact size hint of 7 becomes the content length, even with no frames.
  SdkBody exact = SdkBody::from_stream(
      std::make_unique<ScriptedStream>(std::vector<BodyFrame>{}, SizeHint::exact(7)));
  EXPECT_EQ(exact.content_length(), 7u);
  EXPECT_EQ(debug_string(exact), "SdkBody { inner: BoxBody, retryable: false }");
}

TEST(SdkBody, MapPreserveContents) {
  // Wraps the body in an SdkBodyStream, so the mapped body streams through the original.
  auto wrap = [](SdkBody b) -> SdkBody::StreamPtr {
    return std::make_unique<SdkBodyStream>(std::move(b));
  };
  SdkBody src = SdkBody::from_text("payload");
  Bytes contents = *src.bytes();
  // The in-memory contents are expected to survive the mapping. bytes() still shares memory with
  // the source, the body stays retryable, and a clone reads the same payload.
  SdkBody mapped = SdkBody::map_preserve_contents(std::move(src), wrap);
  EXPECT_TRUE(mapped.retryable());
  ASSERT_TRUE(mapped.bytes());
  EXPECT_TRUE(mapped.bytes()->shares_memory_with(contents));
  auto all = run(collect(mapped));
  EXPECT_EQ(std::move(*all).into_bytes().as_string_view(), "payload");
  auto again = mapped.try_clone();
  ASSERT_TRUE(again);
  EXPECT_EQ(std::move(*run(collect(*again))).into_bytes().as_string_view(), "payload");

  SdkBody stream = SdkBody::from_stream(std::make_unique<ScriptedStream>(std::vector<BodyFrame>{}));
  // A streaming source stays non-retryable after the same mapping.
  EXPECT_FALSE(SdkBody::map_preserve_contents(std::move(stream), wrap).retryable());
}

// A stream that fails on its first poll.
class FailingStream final : public BodyStream {
 public:
  base::Awaitable<BodyResult<std::optional<BodyFrame>>> poll_frame() override {
    co_return std::unexpected(box_error("connection reset"));
  }
  // Not at the end, so a body holding this stream has to poll it and meet the error.
  bool is_end_stream() const override { return false; }
  SizeHint size_hint() const override { return {}; }
};

TEST(SdkBody, CollectWrapsStreamErrors) {
  SdkBody raw = SdkBody::from_stream(std::make_unique<FailingStream>());
  // Both collect and read_to_end wrap the stream's error as a StreamingError whose display is
  // prefixed with "streaming error: ".
  EXPECT_EQ(error_chain_text(*run(collect(raw)).error()), "streaming error: connection reset");
  SdkBody b = SdkBody::from_stream(std::make_unique<FailingStream>());
  auto r = run(read_to_end(b));
  ASSERT_FALSE(r);
  EXPECT_EQ(error_chain_text(*r.error()), "streaming error: connection reset");
  EXPECT_EQ(debug_string(*r.error()), R"(Error { kind: StreamingError("connection reset") })");
}

TEST(SdkBody, CollectStopsAtItsLimit) {
  // Three frames of 4, 4 and 2 bytes make 10 bytes in all.
  auto stream = [] {
    std::vector<BodyFrame> frames;
    for (const char* chunk : {"abcd", "efgh", "ij"})
      frames.push_back(BodyFrame{Bytes::from_static(chunk)});
    return SdkBody::from_stream(std::make_unique<ScriptedStream>(std::move(frames)));
  };
  SdkBody exact = stream();
  // A limit equal to the length, 10, passes; a limit of 9 fails once the bytes exceed it.
  EXPECT_EQ(std::move(*run(collect(exact, 10))).into_bytes().as_string_view(), "abcdefghij");
  SdkBody over = stream();
  auto r = run(collect(over, 9));
  ASSERT_FALSE(r);
  EXPECT_EQ(error_chain_text(*r.error()),
            "streaming error: body is longer than the limit of 9 bytes");
}

TEST(SdkBody, MapKeepsRetryability) {
  int wraps = 0;
  // Counts calls and returns the body unchanged.
  auto upper = [&wraps](SdkBody b) {
    ++wraps;
    return b;
  };
  SdkBody m = SdkBody::map(SdkBody::from_text("abc"), upper);
  EXPECT_TRUE(m.retryable());
  auto c = m.try_clone();
  ASSERT_TRUE(c);
  EXPECT_EQ(std::move(*run(collect(*c))).into_bytes().as_string_view(), "abc");
  // The map runs once for m and once more when m is cloned, so the mapping is applied again for
  // the clone.
  EXPECT_EQ(wraps, 2);
}

// Frames at hand and frames awaited, in any mix, arrive in order; trailers stay for their poll.
TEST(SdkBody, FramesAtHandAndAwaitedArriveInOrder) {
  // Each mix marks, by poll count, which polls are at hand; an empty mix means every poll is
  // awaited.
  const std::vector<std::vector<bool>> mixes = {{},
                                                {true, true, true, true},
                                                {true, false, true, false},
                                                {false, true, false, true},
                                                {false, false, true, false, true}};
  for (const auto& mix : mixes) {
    std::vector<BodyFrame> frames{BodyFrame{Bytes::copy_from("ab")},
                                  BodyFrame{Bytes::copy_from("cd")},
                                  BodyFrame{TrailerMap{{"x-sum", "1"}}}};
    SdkBody b = SdkBody::from_stream(std::make_unique<ScriptedStream>(frames, SizeHint{}, mix));
    // collect keeps only the data, "abcd", and leaves the trailers for poll_trailers.
    auto all = run(collect(b));
    ASSERT_TRUE(all);
    EXPECT_EQ(std::move(*all).into_bytes().as_string_view(), "abcd");
    auto trailers = run(b.poll_trailers());
    ASSERT_TRUE(trailers && *trailers);
    EXPECT_EQ((**trailers)[0].second, "1");

    // Frame by frame, taking what is at hand and awaiting the rest: the same frames, in order.
    SdkBody f = SdkBody::from_stream(std::make_unique<ScriptedStream>(frames, SizeHint{}, mix));
    std::string seen;
    // Each step tries the ready poll and awaits only when it gives nothing. Four steps reach the
    // end, and the fifth is a bound.
    for (int i = 0; i < 5; ++i) {
      auto frame = f.poll_frame_ready();
      if (!frame) frame.emplace(run(f.poll_frame()));
      ASSERT_TRUE(*frame);
      if (!**frame) {
        seen += "end";
        break;
      }
      // A data frame adds its text and the trailers frame adds its one value.
      seen += (**frame)->is_data() ? std::string(std::get<Bytes>((**frame)->inner).as_string_view())
                                   : std::get<TrailerMap>((**frame)->inner)[0].second;
      seen += " ";
    }
    EXPECT_EQ(seen, "ab cd 1 end");
  }
  // The end of the data at hand but not what follows it: the awaited poll goes on from there.
  SdkBody data_only = SdkBody::from_stream(
      std::make_unique<ScriptedStream>(std::vector<BodyFrame>{BodyFrame{Bytes::copy_from("ab")}},
                                       SizeHint{}, std::vector<bool>{true, true, false}));
  // The first poll is at hand and yields "ab". The second poll is marked at hand too, yet the
  // ready call is expected to answer nothing, and the awaited poll that follows gives the end.
  auto first = data_only.poll_frame_ready();
  ASSERT_TRUE(first && *first && **first);
  EXPECT_FALSE(data_only.poll_frame_ready());
  auto last = run(data_only.poll_frame());
  ASSERT_TRUE(last);
  EXPECT_FALSE(*last);
  // Bodies in memory and taken ones answer at once.
  SdkBody mem = SdkBody::from_text("hi");
  // An in-memory body answers the ready poll with its data and then with the end.
  auto hi = mem.poll_frame_ready();
  ASSERT_TRUE(hi && *hi && **hi);
  EXPECT_EQ(std::get<Bytes>((**hi)->inner).as_string_view(), "hi");
  auto mem_end = mem.poll_frame_ready();
  ASSERT_TRUE(mem_end && *mem_end);
  EXPECT_FALSE(**mem_end);
  SdkBody taken = SdkBody::taken();
  // A taken body's ready poll holds an error rather than nothing.
  auto taken_poll = taken.poll_frame_ready();
  ASSERT_TRUE(taken_poll && !*taken_poll);
  EXPECT_EQ(taken_poll->error()->to_string(), "A `Taken` body should never be polled");
}

// A block is handed out as it is (its first bytes); a wiped copy has memory of its own.
TEST(Bytes, FromBlockTakesThePrefixWithoutCopying) {
  // Eight bytes are written but only the first 6 are taken. The data pointer is the block's own,
  // so nothing was copied.
  Bytes::WipedBlock block(8);
  std::memcpy(block.data(), "secret!!", 8);
  const std::uint8_t* at = block.data();
  Bytes b = Bytes::from_block(std::move(block), 6);
  EXPECT_EQ(b.as_string_view(), "secret");
  EXPECT_EQ(b.data(), at);
  // A slice shares its parent's memory.
  EXPECT_TRUE(b.slice(1, 3).shares_memory_with(b));
  // The wiped copy compares equal yet lives at a different address.
  Bytes copy = Bytes::copy_wiped_on_release(b.span());
  EXPECT_EQ(copy, b);
  EXPECT_NE(copy.data(), b.data());
}

TEST(AggregatedBytes, IntoBytesSharesSingleSegment) {
  Bytes one = Bytes::copy_from("abc");
  AggregatedBytes alone;
  // A single segment is returned as it is, sharing the pushed memory.
  alone.push(one);
  ASSERT_EQ(alone.segments().size(), 1u);
  EXPECT_TRUE(std::move(alone).into_bytes().shares_memory_with(one));
  AggregatedBytes a;
  a.push(one);
  // Pushing empty bytes still adds a segment, yet the result shares memory with the one non-empty
  // segment.
  a.push(Bytes());
  EXPECT_EQ(a.segments().size(), 2u);
  EXPECT_TRUE(std::move(a).into_bytes().shares_memory_with(one));
  AggregatedBytes b;
  b.push(Bytes::copy_from("ab"));
  b.push(Bytes::copy_from("cd"));
  b.push(Bytes::copy_from("e"));
  ASSERT_EQ(b.segments().size(), 3u);
  EXPECT_EQ(b.segments()[0].as_string_view(), "ab");
  // Several non-empty segments are joined in push order.
  EXPECT_EQ(std::move(b).into_bytes().as_string_view(), "abcde");
}

TEST(ByteStreamError, DisplayTexts) {
  EXPECT_EQ(
      ByteStreamError(ByteStreamErrorKind::LengthLargerThanFileSizeMinusReadOffset).to_string(),
      "`Length::Exact` was larger than file size minus read offset");
  EXPECT_EQ(ByteStreamError(ByteStreamErrorKind::IoError).to_string(), "IO error");
}

}  // namespace
}  // namespace forgel

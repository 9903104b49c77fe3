// The body of every SDK request and response: bytes in memory, a streaming body, or taken; with
// what it needs to be rebuilt for a retry. Streaming bodies implement `BodyStream`, one async
// pull interface (frames of data, then trailers) on Asio coroutines (see body_stream.h).
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/asio_fwd.h"
#include "sdk/forgel-types/bytes.h"
#include "sdk/forgel-types/debug.h"
#include "sdk/forgel-types/error.h"

namespace forgel {

class BodyStream;  // body_stream.h

// Trailer headers: names and values in order, repeated names kept.
using TrailerMap = std::vector<std::pair<std::string, std::string>>;

struct SizeHint {
  std::uint64_t lower = 0;
  std::optional<std::uint64_t> upper;
  static SizeHint exact(std::uint64_t n) { return {n, n}; }
  std::optional<std::uint64_t> exact_value() const {
    return (upper && *upper == lower) ? upper : std::nullopt;
  }
};

// One frame of a body: a data chunk or the trailers.
struct BodyFrame {
  std::variant<Bytes, TrailerMap> inner;
  bool is_data() const { return inner.index() == 0; }
  bool is_trailers() const { return inner.index() == 1; }
};

// An error while reading a body (a boxed error with its chain).
using BodyError = BoxError;
template <class T>
using BodyResult = std::expected<T, BodyError>;

class SdkBody {
 public:
  struct Once {
    std::optional<Bytes> bytes;
  };
  struct Taken {};
  using StreamPtr = std::unique_ptr<BodyStream>;
  using Inner = std::variant<Once, StreamPtr, Taken>;
  using Rebuild = std::function<Inner()>;

  SdkBody();  // empty
  ~SdkBody();
  SdkBody(SdkBody&&) noexcept;
  SdkBody& operator=(SdkBody&&) noexcept;

  static SdkBody empty();
  static SdkBody from_bytes(Bytes bytes);
  static SdkBody from_vec(std::vector<std::uint8_t> v);
  static SdkBody from_text(std::string_view text);
  // A streaming body: not retryable, no retained contents.
  static SdkBody from_stream(StreamPtr stream);
  static SdkBody taken();
  // A body whose contents are produced afresh by `rebuild` (retryable).
  static SdkBody retryable(Rebuild rebuild);

  bool retryable() const { return rebuild_ != nullptr; }
  // The retained contents of a body made from bytes.
  const std::optional<Bytes>& bytes() const { return bytes_contents_; }
  std::optional<std::uint64_t> content_length() const;
  // A fresh copy from the rebuild function, or nothing for a non-retryable body.
  std::optional<SdkBody> try_clone() const;
  bool is_end_stream() const;
  SizeHint size_hint() const;
  bool is_taken() const { return std::holds_alternative<Taken>(inner_); }
  bool is_streaming() const { return std::holds_alternative<StreamPtr>(inner_); }

  // Moves the contents out, leaving a taken body here.
  SdkBody take() { return std::exchange(*this, taken()); }

  // The next data chunk (nothing at the end), the trailers after the data, or the next frame.
  base::Awaitable<BodyResult<std::optional<Bytes>>> poll_data();
  // What `poll_data` would give, when it is at hand without waiting; nothing when it is not (and
  // nothing was taken from the body), and then the caller awaits `poll_data`.
  std::optional<BodyResult<std::optional<Bytes>>> poll_data_ready();
  base::Awaitable<BodyResult<std::optional<TrailerMap>>> poll_trailers();
  base::Awaitable<BodyResult<std::optional<BodyFrame>>> poll_frame();
  // What `poll_frame` would give, when it is at hand without waiting; nothing when it is not, and
  // then the caller awaits `poll_frame`, which gives what it would have given without this step.
  std::optional<BodyResult<std::optional<BodyFrame>>> poll_frame_ready();

  // Wraps the body with `map` while keeping its contents and retryability: a retry rebuilds the
  // source body and wraps it again.
  using MapFn = std::function<StreamPtr(SdkBody)>;
  static SdkBody map_preserve_contents(SdkBody body, MapFn map);
  // The same with the mapping kept as it is given, beside the copy a retry starts from, rather
  // than in a function object of its own: a body that is not retryable then costs no allocation
  // for it, and a retryable one a single allocation for both.
  template <class F>
  requires std::is_invocable_r_v<StreamPtr, const F&, SdkBody>
  static SdkBody map_preserve_contents(SdkBody body, F map);
  // The body that `map` makes around this one; a retryable body stays retryable (a retry wraps
  // a fresh copy again).
  using BodyMapFn = std::function<SdkBody(SdkBody)>;
  static SdkBody map(SdkBody body, BodyMapFn map);

  const Inner& inner() const { return inner_; }

 private:
  [[noreturn]] static void retryable_clone_failed();
  BodyResult<std::optional<Bytes>> data_of(BodyResult<std::optional<BodyFrame>> frame);
  Inner inner_;
  std::optional<std::deque<TrailerMap>> trailers_;
  std::shared_ptr<const Rebuild> rebuild_;
  std::optional<Bytes> bytes_contents_;
};

template <class F>
requires std::is_invocable_r_v<SdkBody::StreamPtr, const F&, SdkBody> SdkBody
SdkBody::map_preserve_contents(SdkBody body, F map) {
  SdkBody out;
  out.bytes_contents_ = body.bytes_contents_;
  if (!body.retryable()) {
    out.inner_ = map(std::move(body));
    return out;
  }
  // The copy a retry starts from, the mapping and the rebuild function that joins them share one
  // allocation: the rebuild function reaches the other two through a plain pointer (so it is
  // stored without an allocation of its own) and the body's handle on it keeps all three.
  struct Mapped {
    Mapped(SdkBody&& s, F&& m) : source(std::move(s)), map(std::move(m)) {}
    SdkBody source;
    F map;
    Rebuild rebuild;
  };
  std::optional<SdkBody> clone = body.try_clone();
  if (!clone) retryable_clone_failed();
  out.inner_ = map(std::move(body));
  auto mapped = std::make_shared<Mapped>(std::move(*clone), std::move(map));
  const Mapped* m = mapped.get();
  mapped->rebuild = [m]() -> Inner {
    std::optional<SdkBody> again = m->source.try_clone();
    if (!again) retryable_clone_failed();
    return Inner(m->map(std::move(*again)));
  };
  const Rebuild* rebuild = &mapped->rebuild;
  out.rebuild_ = std::shared_ptr<const Rebuild>(std::move(mapped), rebuild);
  return out;
}

// SdkBody { inner: Once(Some(<5 bytes>)), retryable: true }. The contents never print: bodies
// carry passphrases, tokens and secret values.
void debug_fmt(DebugFormatter& f, const SdkBody& b);

// The segments of a body read to its end. A body read in one segment (most are) is held without
// a list.
class AggregatedBytes {
 public:
  void push(Bytes b);
  std::size_t remaining() const { return remaining_; }
  std::span<const Bytes> segments() const {
    if (count_ == 1) return {&first_, 1};
    return more_;
  }
  // One buffer with every remaining byte; shares memory when one segment holds them all.
  Bytes into_bytes() &&;

 private:
  Bytes first_;              // the only segment, while there is one
  std::vector<Bytes> more_;  // every segment, once there are two or more
  std::size_t count_ = 0;
  std::size_t remaining_ = 0;
};

// The most bytes `collect` reads into memory unless told otherwise: far above any answer of the
// services this SDK calls (secret values are at most 64 KiB), far below what a misbehaving peer
// could make the process hold.
inline constexpr std::size_t kDefaultCollectLimit = std::size_t{16} << 20;

// Reads the body to its end, holding at most `limit` bytes. A body error ends the read with a
// streaming ByteStreamError whose source is that error; a body longer than `limit` ends it with a
// streaming ByteStreamError whose source says so (what was read is dropped). `read_to_end` is
// the same operation.
// Takes references: await at once; do not spawn.
base::Awaitable<BodyResult<AggregatedBytes>> collect(SdkBody& body,
                                                     std::size_t limit = kDefaultCollectLimit);
base::Awaitable<BodyResult<AggregatedBytes>> read_to_end(SdkBody& body,
                                                         std::size_t limit = kDefaultCollectLimit);

enum class ByteStreamErrorKind : std::uint8_t {
  OffsetLargerThanFileSize,
  LengthLargerThanFileSizeMinusReadOffset,
  IoError,
  StreamingError,
};

class ByteStreamError final : public Error {
 public:
  explicit ByteStreamError(ByteStreamErrorKind kind, BodyError source = nullptr)
      : kind_(kind), source_(std::move(source)) {}
  ByteStreamErrorKind kind() const { return kind_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(DebugFormatter& f) const override;
  const Error* source() const override { return source_.get(); }

 private:
  ByteStreamErrorKind kind_;
  BodyError source_;
};

}  // namespace forgel

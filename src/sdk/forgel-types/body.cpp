/*
 * Implements SdkBody over three states (bytes in memory, a boxed stream, taken) plus reading to
 * the end and the byte-stream error. Retryability is a shared rebuild function that makes a fresh
 * Inner; try_clone, map and retryable all go through it, and the retained bytes are copied beside
 * it. Reading has two layers: the ready methods answer without waiting when they can, and the poll
 * coroutines fall back to awaiting the stream. Trailers met while reading data are queued in
 * trailers_ and handed out later by the trailer and frame polls. collect drains a body into
 * AggregatedBytes under a byte limit.
 */
#include "sdk/forgel-types/body.h"

#include <cstring>

#include <boost/asio/awaitable.hpp>

#include "sdk/forgel-types/body_stream.h"
#include "sdk/forgel-types/type_erased.h"

namespace forgel {

// An Once with no bytes, which length, size hint and end-of-stream checks all read as an ended
// body of length 0.
SdkBody::SdkBody() : inner_(Once{}) {}
SdkBody::~SdkBody() = default;
SdkBody::SdkBody(SdkBody&&) noexcept = default;
SdkBody& SdkBody::operator=(SdkBody&&) noexcept = default;

SdkBody SdkBody::empty() {
  // Every empty body shares one rebuild function that is never destroyed (bodies may outlive
  // other statics): the pointer owns nothing, so making and copying it neither allocates nor
  // counts references.
  static const Rebuild* const kRebuildEmpty = new Rebuild([] { return Inner(Once{}); });
  SdkBody b;
  b.inner_ = Once{};
  b.bytes_contents_ = Bytes::from_static("");
  // Aliasing constructor with an empty owner: no control block, yet the pointer is non-null, so
  // retryable() is true.
  b.rebuild_ = std::shared_ptr<const Rebuild>(std::shared_ptr<const Rebuild>(), kRebuildEmpty);
  return b;
}

SdkBody SdkBody::from_bytes(Bytes bytes) {
  SdkBody b;
  // The same bytes go into the readable Once, the retained contents and the rebuild closure, so
  // each rebuild yields a fresh Once with those bytes.
  b.inner_ = Once{bytes};
  b.bytes_contents_ = bytes;
  b.rebuild_ = std::make_shared<const Rebuild>([bytes] { return Inner(Once{bytes}); });
  return b;
}

SdkBody SdkBody::from_vec(std::vector<std::uint8_t> v) {
  return from_bytes(Bytes::from_vec(std::move(v)));
}

SdkBody SdkBody::from_text(std::string_view text) { return from_bytes(Bytes::copy_from(text)); }

SdkBody SdkBody::from_stream(StreamPtr stream) {
  SdkBody b;
  // No rebuild function is set, so try_clone gives nothing and retryable() is false.
  b.inner_ = std::move(stream);
  return b;
}

SdkBody SdkBody::taken() {
  SdkBody b;
  b.inner_ = Taken{};
  return b;
}

SdkBody SdkBody::retryable(Rebuild rebuild) {
  SdkBody b;
  b.rebuild_ = std::make_shared<const Rebuild>(std::move(rebuild));
  // The first contents come from one call to rebuild, so the first read and every retry start from
  // the same state.
  b.inner_ = (*b.rebuild_)();
  return b;
}

std::optional<std::uint64_t> SdkBody::content_length() const {
  if (const auto* once = std::get_if<Once>(&inner_)) {
    // A Once whose bytes were already taken by a read counts as length 0.
    return once->bytes ? once->bytes->size() : 0;
  }
  // A stream has a length only when its hint's bounds agree; otherwise none. A taken body falls
  // through to 0.
  if (const auto* s = std::get_if<StreamPtr>(&inner_)) return (*s)->size_hint().exact_value();
  return 0;
}

std::optional<SdkBody> SdkBody::try_clone() const {
  if (!rebuild_) return std::nullopt;
  SdkBody b;
  // The clone's contents come from rebuild, not from this body's current state, so reads already
  // made here do not show in the copy; queued trailers are copied as they are.
  b.inner_ = (*rebuild_)();
  b.rebuild_ = rebuild_;
  b.bytes_contents_ = bytes_contents_;
  b.trailers_ = trailers_;
  return b;
}

bool SdkBody::is_end_stream() const {
  if (const auto* once = std::get_if<Once>(&inner_)) return !once->bytes || once->bytes->empty();
  if (const auto* s = std::get_if<StreamPtr>(&inner_)) return (*s)->is_end_stream();
  return true;
}

SizeHint SdkBody::size_hint() const {
  if (const auto* once = std::get_if<Once>(&inner_)) {
    return SizeHint::exact(once->bytes ? once->bytes->size() : 0);
  }
  if (const auto* s = std::get_if<StreamPtr>(&inner_)) {
    SizeHint h = (*s)->size_hint();
    return {h.lower, h.upper};
  }
  return SizeHint::exact(0);
}

std::optional<BodyResult<std::optional<Bytes>>> SdkBody::poll_data_ready() {
  using Out = BodyResult<std::optional<Bytes>>;
  if (auto* once = std::get_if<Once>(&inner_)) {
    // The bytes are moved out on the first poll, so the next poll sees none and reports the end;
    // an empty chunk is reported as the end at once.
    std::optional<Bytes> b = std::exchange(once->bytes, std::nullopt);
    if (b && !b->empty()) return Out(std::move(b));
    return Out(std::optional<Bytes>());
  }
  if (std::holds_alternative<Taken>(inner_)) {
    return Out(std::unexpected(box_error("A `Taken` body should never be polled")));
  }
  // Once trailers have been met, data reads report the end without polling the stream again.
  if (trailers_) return Out(std::optional<Bytes>());
  auto frame = std::get<StreamPtr>(inner_)->poll_frame_ready();
  // The stream has nothing ready; nothing was taken from it.
  if (!frame) return std::nullopt;
  return data_of(std::move(*frame));
}

BodyResult<std::optional<Bytes>> SdkBody::data_of(BodyResult<std::optional<BodyFrame>> frame) {
  if (!frame) return std::unexpected(std::move(frame.error()));
  if (!*frame) return std::optional<Bytes>();
  if ((*frame)->is_data()) return std::get<Bytes>(std::move((*frame)->inner));
  // A trailers frame ends the data: it is queued for the trailer polls and the data read reports
  // the end.
  trailers_.emplace();
  trailers_->push_back(std::get<TrailerMap>(std::move((*frame)->inner)));
  return std::optional<Bytes>();
}

base::Awaitable<BodyResult<std::optional<Bytes>>> SdkBody::poll_data() {
  // Only a stream can fail to answer at once, so the stream alternative holds when the await is
  // reached.
  if (auto ready = poll_data_ready()) co_return std::move(*ready);
  auto frame = co_await std::get<StreamPtr>(inner_)->poll_frame();
  co_return data_of(std::move(frame));
}

base::Awaitable<BodyResult<std::optional<TrailerMap>>> SdkBody::poll_trailers() {
  // Bodies in memory never have trailers.
  if (std::holds_alternative<Once>(inner_)) co_return std::optional<TrailerMap>();
  if (std::holds_alternative<Taken>(inner_)) {
    co_return std::unexpected(box_error("A `Taken` body should never be polled for trailers"));
  }
  // Trailers queued during the data reads are handed out first, one per call.
  if (trailers_ && !trailers_->empty()) {
    TrailerMap t = std::move(trailers_->front());
    trailers_->pop_front();
    co_return std::move(t);
  }
  auto frame = co_await std::get<StreamPtr>(inner_)->poll_frame();
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  if (!*frame) co_return std::optional<TrailerMap>();
  if ((*frame)->is_trailers()) co_return std::get<TrailerMap>(std::move((*frame)->inner));
  co_return std::unexpected(box_error("Trailers polled while body still has data"));
}

base::Awaitable<BodyResult<std::optional<BodyFrame>>> SdkBody::poll_frame() {
  auto data = co_await poll_data();
  if (!data) co_return std::unexpected(std::move(data.error()));
  // Data frames come first; only when the data has ended are the trailers polled, then the end.
  if (*data) co_return BodyFrame{std::move(**data)};
  auto trailers = co_await poll_trailers();
  if (!trailers) co_return std::unexpected(std::move(trailers.error()));
  if (*trailers) co_return BodyFrame{std::move(**trailers)};
  co_return std::optional<BodyFrame>();
}

std::optional<BodyResult<std::optional<BodyFrame>>> SdkBody::poll_frame_ready() {
  using Out = BodyResult<std::optional<BodyFrame>>;
  // The steps of `poll_frame`: the data, then (once the data has ended) the trailers.
  auto data = poll_data_ready();
  if (!data) return std::nullopt;
  if (!*data) return Out(std::unexpected(std::move(data->error())));
  if (**data) return Out(BodyFrame{std::move(***data)});
  auto* stream = std::get_if<StreamPtr>(&inner_);
  if (stream == nullptr) return Out(std::optional<BodyFrame>());  // in memory: no trailers
  if (trailers_ && !trailers_->empty()) {
    TrailerMap t = std::move(trailers_->front());
    trailers_->pop_front();
    return Out(BodyFrame{std::move(t)});
  }
  auto frame = (*stream)->poll_frame_ready();
  if (!frame) {
    // The end of the data is taken: the trailers step is due, which `poll_frame` then goes
    // straight to (no trailers are buffered, so the stream is polled for them).
    if (!trailers_) trailers_.emplace();
    return std::nullopt;
  }
  if (!*frame) return Out(std::unexpected(std::move(frame->error())));
  if (!**frame) return Out(std::optional<BodyFrame>());
  // After the data only a trailers frame is valid; a data frame here is an error.
  if ((**frame)->is_trailers()) return Out(std::move(*frame));
  return Out(std::unexpected(box_error("Trailers polled while body still has data")));
}

SdkBody SdkBody::map_preserve_contents(SdkBody body, MapFn map) {
  return map_preserve_contents<MapFn>(std::move(body), std::move(map));
}

// Reached only if a body with a rebuild function fails to clone, and try_clone always clones while
// one is set.
void SdkBody::retryable_clone_failed() {
  invariant_failed("retryable bodies can always be cloned");
}

SdkBody SdkBody::map(SdkBody body, BodyMapFn map) {
  // Not retryable: the mapping runs once on the body itself.
  if (!body.retryable()) return map(std::move(body));
  // The source is owned by the rebuild closure and only ever cloned, never read; retryable() calls
  // the closure once, so the first contents are already a mapped fresh copy.
  auto source = std::make_shared<SdkBody>(std::move(body));
  auto fn = std::make_shared<BodyMapFn>(std::move(map));
  SdkBody out = SdkBody::retryable([source, fn]() -> Inner {
    std::optional<SdkBody> copy = source->try_clone();
    if (!copy) invariant_failed("retryable bodies can always be cloned");
    SdkBody mapped = (*fn)(std::move(*copy));
    return std::move(mapped.inner_);
  });
  // The retained bytes are the source's, whatever the mapped body carries.
  out.bytes_contents_ = source->bytes_contents_;
  return out;
}

void debug_fmt(DebugFormatter& f, const SdkBody& b) {
  struct InnerView {
    const SdkBody& b;
  };
  struct InnerFmt {
    // Prints only the size of in-memory bytes, never the bytes themselves.
    static void fmt(const void* p, DebugFormatter& f) {
      const SdkBody& b = static_cast<const InnerView*>(p)->b;
      if (const auto* once = std::get_if<SdkBody::Once>(&b.inner())) {
        DebugTuple t(f, "Once");
        if (once->bytes) {
          std::string text = "Some(<" + std::to_string(once->bytes->size()) + " bytes>)";
          t.field_raw(text);
        } else {
          t.field_raw("None");
        }
        t.finish();
      } else if (std::holds_alternative<SdkBody::StreamPtr>(b.inner())) {
        f.write("BoxBody");
      } else {
        f.write("Taken");
      }
    }
  };
  InnerView view{b};
  bool retryable = b.retryable();
  DebugStruct(f, "SdkBody")
      .field_erased("inner", &view, &InnerFmt::fmt)
      .field("retryable", retryable)
      .finish();
}

// The first segment stays in first_; on the second push it moves into more_ so segments() is one
// contiguous span. Pushing 3 then 5 bytes leaves more_ with both and remaining_ at 8.
void AggregatedBytes::push(Bytes b) {
  remaining_ += b.size();
  if (count_ == 0) {
    first_ = std::move(b);
  } else {
    if (count_ == 1) more_.push_back(std::move(first_));
    more_.push_back(std::move(b));
  }
  ++count_;
}

Bytes AggregatedBytes::into_bytes() && {
  const std::span<const Bytes> parts = segments();
  if (parts.empty()) return Bytes();
  // When the first segment holds every byte (any others are empty), it is returned without
  // copying.
  if (parts.front().size() == remaining_) return parts.front();
  // A body read into memory may carry a secret (a secret value, a passphrase): the joined copy is
  // zeroed when its last share goes, as the network's chunks are.
  Bytes::WipedBlock out(remaining_);
  std::size_t at = 0;
  for (const auto& s : parts) {
    if (s.empty()) continue;
    std::memcpy(out.data() + at, s.data(), s.size());
    at += s.size();
  }
  return Bytes::from_block(std::move(out), remaining_);
}

base::Awaitable<BodyResult<AggregatedBytes>> collect(SdkBody& body, std::size_t limit) {
  AggregatedBytes agg;
  for (;;) {
    // Most answers are read whole with their head: their chunks are at hand.
    auto ready = body.poll_data_ready();
    // Awaited only when nothing was ready; both paths give the same result shape.
    if (!ready) ready.emplace(co_await body.poll_data());
    auto& chunk = *ready;
    if (!chunk) {
      co_return std::unexpected(std::make_unique<ByteStreamError>(
          ByteStreamErrorKind::StreamingError, std::move(chunk.error())));
    }
    if (!*chunk) break;
    // Written as a subtraction so no sum can overflow; the check keeps remaining() at or below
    // limit. With limit 10, 8 held and a 3-byte chunk, 3 > 2 fails.
    if ((*chunk)->size() > limit - agg.remaining()) {
      co_return std::unexpected(std::make_unique<ByteStreamError>(
          ByteStreamErrorKind::StreamingError,
          box_error("body is longer than the limit of " + std::to_string(limit) + " bytes")));
    }
    agg.push(std::move(**chunk));
  }
  co_return std::move(agg);
}

base::Awaitable<BodyResult<AggregatedBytes>> read_to_end(SdkBody& body, std::size_t limit) {
  return collect(body, limit);
}

base::Awaitable<BodyResult<std::optional<BodyFrame>>> SdkBodyStream::poll_frame() {
  // Adapts an SdkBody to the stream interface by forwarding to its frame poll.
  co_return co_await body_.poll_frame();
}

void ByteStreamError::fmt_display(std::string& out) const {
  // Each kind has fixed text; the source is not part of the display text.
  switch (kind_) {
    case ByteStreamErrorKind::OffsetLargerThanFileSize:
      out += "offset must be less than or equal to file size but was greater than";
      return;
    case ByteStreamErrorKind::LengthLargerThanFileSizeMinusReadOffset:
      out += "`Length::Exact` was larger than file size minus read offset";
      return;
    case ByteStreamErrorKind::IoError:
      out += "IO error";
      return;
    case ByteStreamErrorKind::StreamingError:
      out += "streaming error";
      return;
  }
}

void ByteStreamError::fmt_debug(DebugFormatter& f) const {
  // Indexed by the kind's value, so the names must follow ByteStreamErrorKind's order.
  static constexpr std::string_view kNames[] = {"OffsetLargerThanFileSize",
                                                "LengthLargerThanFileSizeMinusReadOffset",
                                                "IoError", "StreamingError"};
  struct KindView {
    const ByteStreamError& e;
  };
  KindView v{*this};
  DebugStruct(f, "Error")
      .field_erased("kind", &v,
                    [](const void* p, DebugFormatter& f) {
                      const auto& e = static_cast<const KindView*>(p)->e;
                      std::string_view name = kNames[static_cast<int>(e.kind())];
                      // With a source, the kind prints as a one-field tuple holding the source's
                      // debug form; without one, as the bare name.
                      if (e.source() != nullptr) {
                        DebugTuple(f, name).field(*e.source()).finish();
                      } else {
                        f.write(name);
                      }
                    })
      .finish();
}

}  // namespace forgel

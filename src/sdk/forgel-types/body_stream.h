// The streaming body interface: an async pull of frames (data chunks, then trailers). Names the
// coroutine type only; sources that implement or await streams include "async/coro.h" (or
// <boost/asio/awaitable.hpp>).
#pragma once

#include "base/asio_fwd.h"
#include "sdk/forgel-types/body.h"

namespace forgel {

class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next frame, nothing at the end, or an error.
  virtual base::Awaitable<BodyResult<std::optional<BodyFrame>>> poll_frame() = 0;
  // What `poll_frame` would give, when the stream has it without waiting (bytes it has already
  // read); nothing when it would have to wait, and then the caller awaits `poll_frame`. Saves
  // the coroutine frames of a poll whose answer is at hand; a stream that never has one need not
  // override it.
  virtual std::optional<BodyResult<std::optional<BodyFrame>>> poll_frame_ready() {
    return std::nullopt;
  }
  virtual bool is_end_stream() const = 0;
  virtual SizeHint size_hint() const = 0;
  // Debug name of the stream (its contents never print).
  virtual std::string_view name() const { return "BoxBody"; }
};

// An SdkBody seen as a stream, so that wrappers can hold it.
class SdkBodyStream final : public BodyStream {
 public:
  explicit SdkBodyStream(SdkBody body) : body_(std::move(body)) {}
  base::Awaitable<BodyResult<std::optional<BodyFrame>>> poll_frame() override;
  bool is_end_stream() const override { return body_.is_end_stream(); }
  SizeHint size_hint() const override { return body_.size_hint(); }
  SdkBody& body() { return body_; }

 private:
  SdkBody body_;
};

}  // namespace forgel

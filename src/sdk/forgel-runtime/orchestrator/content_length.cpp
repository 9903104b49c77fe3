/*
 * Reads a content-length value strictly and wraps a response body so its data bytes are counted as
 * frames pass through it. parse_content_length turns header text into a number or a ParseIntError.
 * enforce_content_length wraps an SdkBody in ContentLengthEnforcingBody, whose asynchronous poll
 * and ready poll both send each frame through one counting step. At the end of the stream, that
 * step compares the count with the expected length and, on a mismatch, replaces the end with a
 * ContentLengthError.
 */
#include "sdk/forgel-runtime/orchestrator/content_length.h"

#include <boost/asio/awaitable.hpp>

#include "sdk/forgel-types/body_stream.h"

namespace forgel::orchestrator {

void debug_fmt(DebugFormatter& f, const ParseIntError& e) {
  // Any kind other than Empty and InvalidDigit prints as PosOverflow.
  std::string_view kind = e.kind == ParseIntErrorKind::Empty          ? "Empty"
                          : e.kind == ParseIntErrorKind::InvalidDigit ? "InvalidDigit"
                                                                      : "PosOverflow";
  DebugStruct(f, "ParseIntError").field("kind", DebugRaw{kind}).finish();
}

std::expected<std::uint64_t, ParseIntError> parse_content_length(std::string_view text) {
  if (text.empty()) return std::unexpected(ParseIntError{ParseIntErrorKind::Empty});
  // The sign is stripped before the digit check, so "+" alone reaches the InvalidDigit return
  // below, while empty text is Empty.
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected(ParseIntError{ParseIntErrorKind::InvalidDigit});
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(ParseIntError{ParseIntErrorKind::InvalidDigit});
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Before multiplying, this checks whether value*10+digit would pass UINT64_MAX. Once the flag
    // is set, the loop keeps scanning only so that a later non-digit still reports InvalidDigit
    // ahead of PosOverflow. For example, with value 1844674407370955161 the bound
    // (UINT64_MAX-6)/10 is 1844674407370955160, so digit 6 overflows while digit 5 yields exactly
    // UINT64_MAX.
    if (value > (UINT64_MAX - digit) / 10) overflow = true;
    if (!overflow) value = value * 10 + digit;
  }
  if (overflow) return std::unexpected(ParseIntError{ParseIntErrorKind::PosOverflow});
  return value;
}

void ContentLengthError::fmt_display(std::string& out) const {
  out += "Invalid Content-Length: Expected ";
  out += std::to_string(expected_);
  out += " bytes but ";
  out += std::to_string(received_);
  out += " bytes were received";
}

void ContentLengthError::fmt_debug(DebugFormatter& f) const {
  DebugStruct(f, "ContentLengthError")
      .field("expected", expected_)
      .field("received", received_)
      .finish();
}

namespace {

class ContentLengthEnforcingBody final : public BodyStream {
 public:
  ContentLengthEnforcingBody(SdkBody inner, std::uint64_t expected)
      : inner_(std::move(inner)), expected_(expected) {}

  base::Awaitable<BodyResult<std::optional<BodyFrame>>> poll_frame() override {
    auto frame = co_await inner_.poll_frame();
    co_return count(std::move(frame));
  }
  // The same poll when the inner body has its frame at hand.
  std::optional<BodyResult<std::optional<BodyFrame>>> poll_frame_ready() override {
    auto frame = inner_.poll_frame_ready();
    if (!frame) return std::nullopt;
    return count(std::move(*frame));
  }
  bool is_end_stream() const override { return inner_.is_end_stream(); }
  SizeHint size_hint() const override { return inner_.size_hint(); }
  std::string_view name() const override { return "ContentLengthEnforcingBody"; }

 private:
  // Counts a frame's bytes; at the end, the error when they are not the expected length.
  BodyResult<std::optional<BodyFrame>> count(BodyResult<std::optional<BodyFrame>> frame) {
    if (!frame) return frame;
    if (!frame->has_value()) {
      if (received_ != expected_) {
        return std::unexpected(std::make_unique<ContentLengthError>(expected_, received_));
      }
      return frame;
    }
    // Only data frames add to received_; other frame kinds pass through without changing the
    // count.
    if ((*frame)->is_data()) received_ += std::get<Bytes>((*frame)->inner).size();
    return frame;
  }

  SdkBody inner_;
  std::uint64_t expected_;
  std::uint64_t received_ = 0;
};

}  // namespace

SdkBody enforce_content_length(SdkBody body, std::uint64_t expected) {
  return SdkBody::map_preserve_contents(std::move(body), [expected](SdkBody inner) {
    return std::make_unique<ContentLengthEnforcingBody>(std::move(inner), expected);
  });
}

}  // namespace forgel::orchestrator

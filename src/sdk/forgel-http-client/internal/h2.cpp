/*
 * Runs an HTTP/2 client connection with nghttp2 over an AnyStream and exposes it as an
 * H2Connection. All session work happens on one strand. read_loop passes socket bytes to
 * nghttp2_session_mem_recv, whose callbacks update the per-stream H2Stream state and wake waiters
 * by cancelling timers, and flush drains nghttp2_session_mem_send to the socket with one writer at
 * a time. send opens a stream and waits for its response head. The response body is a Body that
 * credits the stream's receive window as it reads, and a pump coroutine feeds a streaming request
 * body. start must call init before run.
 */
#include "sdk/forgel-http-client/internal/h2.h"

#include <nghttp2/nghttp2.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <map>

#include "async/coro.h"
#include "async/run_on.h"
#include "async/timeout.h"
#include "crypto/core/secure_buffer.h"
#include "sdk/forgel-http-client/errors.h"
#include "sdk/forgel-runtime-api/log.h"
#include "sdk/forgel-types/body_stream.h"

namespace forgel::http::internal {

namespace {

using Strand = asio::strand<asio::any_io_executor>;

// A request body is pulled from its source ahead of the session by at most this much.
constexpr std::size_t kSendAhead = 64 * 1024;

// State for one request, shared through shared_ptr by the session callbacks, open_stream, pump and
// Body. It is touched only on the session strand.
struct H2Stream {
  // The timers start at time_point::max, so their waits end only when they are cancelled; cancel()
  // is used as the wake-up signal.
  explicit H2Stream(const Strand& strand)
      : wake(strand, asio::steady_timer::time_point::max()),
        pump_wake(strand, asio::steady_timer::time_point::max()),
        stop(strand, asio::steady_timer::time_point::max()) {}
  // Stays -1 until nghttp2_submit_request assigns the stream id.
  std::int32_t id = -1;
  int status = 0;
  bool head = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::deque<Bytes> data;
  bool closed = false;
  // The HTTP/2 error code from the stream's close or from a GOAWAY; 0 means no error.
  std::uint32_t error = 0;
  bool goaway = false;
  bool io_failed = false;
  // Request body: frames pulled from the request's body, offered to the session as it asks.
  std::deque<Bytes> out;
  std::size_t out_offset = 0;  // into out.front()
  // Counts the body bytes in out that nghttp2 has not yet taken; pump compares it with kSendAhead.
  std::size_t out_queued = 0;
  bool out_eof = false;
  bool deferred = false;  // the session waits for more body (resume it)
  BoxError body_error;    // the request body failed: the stream is reset
  bool body_failed = false;
  asio::steady_timer wake;
  asio::steady_timer pump_wake;
  // Ends a wait of the body pump on the request's own body once nothing can send it any more
  // (the stream closed, failed or was abandoned): a source that never yields would otherwise
  // hold the pump, and the session with it, for ever.
  asio::steady_timer stop;
  bool stopped = false;

  // Wakes both a reader waiting on wake and a pump waiting for room; each waiter re-checks its own
  // condition afterwards.
  void notify() {
    wake.cancel();
    pump_wake.cancel();
  }
  // The flag also stops a pump that is not waiting at this moment, the next time it checks.
  void stop_pump() {
    stopped = true;
    stop.cancel();
  }
  // A stream that closed with error 0 ended normally and does not count as failed.
  bool failed() const { return body_failed || io_failed || goaway || (closed && error != 0); }
  // Picks the failure in a fixed order: body failure, then I/O failure, then the HTTP/2 code. For
  // example, a GOAWAY with error 0 displays "http2 error: connection error received: error code
  // 0".
  BoxError failure() {
    if (body_failed) {
      return std::make_unique<EngineError>(EngineError::Kind::User, std::move(body_error));
    }
    if (io_failed) return std::make_unique<EngineError>(EngineError::Kind::ChannelClosed);
    return std::make_unique<EngineError>(EngineError::http2(error, goaway));
  }
};

// Owns the nghttp2 session and the stream map. Callbacks reach it through the user pointer given
// at creation, and coroutines keep it alive with shared_from_this.
class H2Session final : public H2Connection, public std::enable_shared_from_this<H2Session> {
 public:
  // The strand is built from the stream's executor, and the idle timer runs on it, so timer
  // callbacks are serialised with the session's other work.
  H2Session(AnyStream stream, std::shared_ptr<ConnectionState> state,
            std::optional<Duration> idle_timeout)
      : stream_(std::move(stream)),
        strand_(asio::make_strand(stream_.get_executor())),
        state_(std::move(state)),
        idle_timeout_(idle_timeout),
        idle_timer_(strand_) {}

  ~H2Session() override {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  // Returns false if any nghttp2 object cannot be created, and start then returns nullptr.
  // Automatic window updates are turned off, and server push is disabled through SETTINGS.
  bool init() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_header_callback(cbs, &on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &on_stream_close);
    // A stream's receive window reopens only as its reader takes the data (see Body::next), so
    // a peer that sends faster than the caller reads waits instead of filling memory.
    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) {
      nghttp2_session_callbacks_del(cbs);
      return false;
    }
    nghttp2_option_set_no_auto_window_update(option, 1);
    const int rc = nghttp2_session_client_new2(&session_, cbs, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(cbs);
    if (rc != 0) return false;
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1) == 0;
  }

  // The SETTINGS frame submitted in init is sent by the first flush inside read_loop. arm_idle is
  // posted so that it runs on the strand.
  void run() {
    auto self = shared_from_this();
    asio::co_spawn(strand_, read_loop(self), asio::detached);
    asio::post(strand_, [self] { self->arm_idle(); });
  }

  // These flags are atomics because usable is called from outside the strand.
  bool usable() const override {
    return !dead_.load() && !goaway_.load() && !state_->poisoned.load();
  }
  const std::shared_ptr<ConnectionState>& state() const override { return state_; }

  // exchange makes GOAWAY go out at most once. Passing the last processed stream id lets the
  // streams already open finish.
  void retire() override {
    auto self = shared_from_this();
    asio::post(strand_, [self] {
      if (self->dead_.load() || self->goaway_.exchange(true)) return;
      nghttp2_submit_goaway(self->session_, NGHTTP2_FLAG_NONE,
                            nghttp2_session_get_last_proc_stream_id(self->session_),
                            NGHTTP2_NO_ERROR, nullptr, 0);
      asio::co_spawn(self->strand_, flush(self), asio::detached);
    });
  }

  // The stream is opened on the strand; the returned head or error is handed back to the caller's
  // context.
  base::Awaitable<std::expected<H2Head, BoxError>> send(Request request,
                                                        UriTarget target) override {
    auto self = shared_from_this();
    // (The caller's cancellation reaches the stream's opening on the strand, never after it.)
    auto opening = open_stream(self, std::move(request), std::move(target));
    auto on_strand = async::run_on(strand_, std::move(opening));
    co_return co_await std::move(on_strand);
  }

 private:
  // ---- session callbacks (run inside mem_recv, on the strand) ----

  static H2Stream* stream_of(nghttp2_session* s, std::int32_t id) {
    // Returns the H2Stream registered at submit time, or null for a stream this session did not
    // open.
    return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(s, id));
  }

  static int on_header(nghttp2_session* s, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void*) {
    // Only HEADERS frames are handled here; header fields from any other frame are ignored.
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Stream* st = stream_of(s, frame->hd.stream_id);
    // Once the final head is recorded, later header blocks such as trailers are ignored.
    if (st == nullptr || st->head) return 0;  // trailers are dropped
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      int code = 0;
      // Digits are accumulated one by one; for example "204" gives 2, then 20, then 204.
      for (char c : v) code = code * 10 + (c - '0');
      st->status = code;
    } else if (!n.starts_with(':')) {
      st->headers.emplace_back(std::string(n), std::string(v));
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session* s, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Session*>(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      self->goaway_.store(true);
      const std::int32_t last = frame->goaway.last_stream_id;
      for (auto& [id, st] : self->streams_) {
        // Streams above the peer's last_stream_id were never processed, so they are failed with
        // the GOAWAY's code; streams at or below it continue.
        if (id > last) {
          st->goaway = true;
          st->error = frame->goaway.error_code;
          st->notify();
          st->stop_pump();
        }
      }
      return 0;
    }
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
      H2Stream* st = stream_of(s, frame->hd.stream_id);
      if (st != nullptr && (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS) != 0) {
        // A 1xx answer clears its headers and leaves head unset, so the final answer's status and
        // headers replace it.
        if (st->status >= 200) {
          st->head = true;
        } else {
          st->headers.clear();  // an interim answer: wait for the final one
        }
        st->notify();
      }
    }
    return 0;
  }

  static int on_data(nghttp2_session* s, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                     std::size_t len, void* user) {
    // The connection's window follows what arrives; each stream's follows what its reader took.
    static_cast<H2Session*>(user)->received_ += len;
    H2Stream* st = stream_of(s, id);
    if (st == nullptr) return 0;
    // Each chunk is copied out of nghttp2's buffer into bytes that are wiped when released.
    st->data.push_back(Bytes::copy_wiped_on_release(std::span<const std::uint8_t>(data, len)));
    st->notify();
    return 0;
  }

  // An error set earlier, such as one from a GOAWAY, is kept rather than overwritten. The map
  // entry is removed, but other shared_ptr holders keep the H2Stream alive; once no stream is
  // left, the idle timer is armed.
  static int on_stream_close(nghttp2_session* s, std::int32_t id, std::uint32_t error, void* user) {
    auto* self = static_cast<H2Session*>(user);
    H2Stream* st = stream_of(s, id);
    if (st != nullptr) {
      st->closed = true;
      if (error != 0 && st->error == 0) st->error = error;
      st->notify();
      st->stop_pump();
    }
    self->streams_.erase(id);
    if (self->streams_.empty()) self->arm_idle();
    return 0;
  }

  // Copies across queued frames up to length, with out_offset marking the position inside the
  // front frame. For example, frames of 10 and 20 bytes with length 16 take all 10, pop the first,
  // then take 6, leaving out_offset at 6.
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* st = static_cast<H2Stream*>(source->ptr);
    // Returning this error makes nghttp2 reset the stream instead of sending more of the body.
    if (st->body_failed) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::size_t n = 0;
    while (n < length && !st->out.empty()) {
      const Bytes& front = st->out.front();
      const std::size_t take = std::min(length - n, front.size() - st->out_offset);
      std::memcpy(buf + n, front.data() + st->out_offset, take);
      n += take;
      st->out_offset += take;
      if (st->out_offset == front.size()) {
        st->out.pop_front();
        st->out_offset = 0;
      }
    }
    st->out_queued -= n;
    if (n != 0) st->pump_wake.cancel();  // room for more body
    // Sets EOF only once the queue is drained and the body has ended; a zero-byte read at that
    // point just ends the stream.
    if (st->out.empty() && st->out_eof) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (n == 0) {
      st->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }

  // ---- strand work ----

  // With no stream open, the connection closes after the idle time-out, as an idle pooled
  // HTTP/1.1 connection does: GOAWAY, then the socket.
  void arm_idle() {
    // Each arming bumps the generation, so a callback from an earlier arming sees a mismatch and
    // does nothing.
    if (!idle_timeout_ || dead_.load() || !streams_.empty()) return;
    const std::uint64_t generation = ++idle_generation_;
    idle_timer_.expires_after(*idle_timeout_);
    idle_timer_.async_wait([self = shared_from_this(), generation](error_code ec) {
      // Conditions are re-checked when the timer fires, since a stream may have opened in the
      // meantime.
      if (ec || generation != self->idle_generation_ || !self->streams_.empty()) return;
      if (self->dead_.load()) return;
      log::emit(log::Level::Debug, "forgel_http_client::pool", "closing an idle HTTP/2 connection");
      // Setting goaway_ first makes usable return false, so no new stream is opened on a
      // connection that is closing.
      self->goaway_.store(true);
      nghttp2_submit_goaway(self->session_, NGHTTP2_FLAG_NONE,
                            nghttp2_session_get_last_proc_stream_id(self->session_),
                            NGHTTP2_NO_ERROR, nullptr, 0);
      asio::co_spawn(self->strand_, close_after_flush(self), asio::detached);
    });
  }
  // Bumping the generation also voids a timer completion that is already queued as successful.
  void disarm_idle() {
    ++idle_generation_;
    idle_timer_.cancel();
  }

  // Once the socket is closed, the pending read fails and read_loop ends with fail_all.
  static base::Awaitable<void> close_after_flush(std::shared_ptr<H2Session> self) {
    auto flushing = flush(self);
    co_await std::move(flushing);
    error_code ignored;
    self->stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    self->stream_.socket().close(ignored);
  }

  void fail_all() {
    dead_.store(true);
    idle_timer_.cancel();
    for (auto& [id, st] : streams_) {
      st->io_failed = true;
      st->notify();
      st->stop_pump();
    }
  }

  // Writes whatever the session has queued; one writer at a time.
  static base::Awaitable<void> flush(std::shared_ptr<H2Session> self) {
    // A flush that finds another in progress returns at once; the running one collects the new
    // frames in its next mem_send round.
    if (self->writing_ || self->dead_.load()) co_return;
    self->writing_ = true;
    std::string out;
    while (true) {
      out.clear();
      const std::uint8_t* data = nullptr;
      ssize_t n;
      while ((n = nghttp2_session_mem_send(self->session_, &data)) > 0) {
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      // Stops on an nghttp2 error or when there is nothing left to send.
      if (n < 0 || out.empty()) break;
      error_code ec;
      auto writing = asio::async_write(self->stream_, asio::buffer(out),
                                       asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(writing);
      // A failed write ends the whole connection and fails every open stream.
      if (ec) {
        self->fail_all();
        break;
      }
    }
    self->writing_ = false;
  }

  // The first flush sends the client preface and the SETTINGS submitted in init.
  static base::Awaitable<void> read_loop(std::shared_ptr<H2Session> self) {
    auto flushing = flush(self);
    co_await std::move(flushing);
    // Response bodies pass through the buffer: zeroed however the loop ends.
    crypto::SecureBuffer buf(16 * 1024);
    while (!self->dead_.load()) {
      error_code ec;
      auto reading = self->stream_.async_read_some(asio::buffer(buf),
                                                   asio::redirect_error(asio::use_awaitable, ec));
      const std::size_t n = co_await std::move(reading);
      // A read error or EOF ends the loop, and fail_all then runs.
      if (ec) break;
      if (nghttp2_session_mem_recv(self->session_, buf.data(), n) < 0) break;
      // The connection window is credited with every DATA byte received; stream windows are
      // credited only as Body reads them.
      if (self->received_ != 0) {
        nghttp2_session_consume_connection(self->session_, self->received_);
        self->received_ = 0;
      }
      auto after = flush(self);
      co_await std::move(after);
      // When nghttp2 wants neither to read nor to write, the session has finished, for example
      // after both sides sent GOAWAY.
      if (!nghttp2_session_want_read(self->session_) &&
          !nghttp2_session_want_write(self->session_)) {
        break;
      }
    }
    // Runs however the loop ends, marking the session dead and waking every stream.
    self->fail_all();
  }

  static base::Awaitable<void> wait(H2Stream& st) {
    auto waiting = wait_on(st.wake);
    co_await std::move(waiting);
  }
  // A cancel() from notify completes the wait with an error that redirect_error absorbs, so it
  // returns normally. Only the coroutine's own cancellation throws operation_aborted.
  static base::Awaitable<void> wait_on(asio::steady_timer& timer) {
    error_code ec;
    timer.expires_at(asio::steady_timer::time_point::max());
    auto waiting = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(waiting);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }

  // Pulls the request body frame by frame as the session sends it, keeping at most kSendAhead
  // bytes queued, as the HTTP/1.1 path streams its bodies.
  static base::Awaitable<void> pump(std::shared_ptr<H2Session> self, std::shared_ptr<H2Stream> st,
                                    SdkBody body) {
    // Any exception, including cancellation, ends the pump silently through the catch below.
    try {
      while (true) {
        // Back-pressure: with kSendAhead bytes already queued, the pump waits until read_body
        // takes some of them.
        while (st->out_queued >= kSendAhead && !st->closed && !st->failed()) {
          auto waiting = wait_on(st->pump_wake);
          co_await std::move(waiting);
        }
        if (st->closed || st->failed() || st->stopped) co_return;
        auto polling = body.poll_data();
        auto stopping = wait_on(st->stop);
        // The poll races the stop timer; polled is empty when the stop wait ends first.
        auto raced = async::run_with_timeout(std::move(polling), std::move(stopping));
        auto polled = co_await std::move(raced);
        if (!polled || st->closed || self->dead_.load()) co_return;
        auto chunk = std::move(*polled);
        // An error marks the body as failed, an empty optional marks its end, and zero-length
        // chunks are skipped.
        if (!chunk) {
          st->body_error = std::move(chunk.error());
          st->body_failed = true;
        } else if (!*chunk) {
          st->out_eof = true;
        } else if ((*chunk)->size() != 0) {
          st->out_queued += (*chunk)->size();
          st->out.push_back(std::move(**chunk));
        }
        // Resuming makes nghttp2 call read_body again for a stream it had deferred.
        if (st->deferred) {
          st->deferred = false;
          nghttp2_session_resume_data(self->session_, st->id);
        }
        auto flushing = flush(self);
        co_await std::move(flushing);
        // After the end of the body or a failure, notify wakes waiters and the pump exits.
        if (st->out_eof || st->body_failed) {
          st->notify();
          co_return;
        }
      }
    } catch (...) {
      // The session or the context went away under the body: nothing is left to feed.
    }
  }

  static base::Awaitable<std::expected<H2Head, BoxError>> open_stream(
      std::shared_ptr<H2Session> self, Request request, UriTarget target) {
    // Canceled tells the caller that this connection takes no new streams; classify maps Canceled
    // to io.
    if (!self->usable()) {
      co_return std::unexpected(std::make_unique<EngineError>(EngineError::Kind::Canceled));
    }
    auto st = std::make_shared<H2Stream>(self->strand_);
    // A body in memory is queued whole; a streaming one is pulled as the session sends it.
    const std::optional<std::uint64_t> length = request.body.content_length();
    bool has_body = false;
    bool streams = false;
    SdkBody streaming;
    // A body held in memory is queued whole with out_eof set. An empty body gets no data provider,
    // so the HEADERS frame ends the stream.
    if (const auto& bytes = request.body.bytes(); bytes && !request.body.is_streaming()) {
      if (bytes->size() != 0) {
        st->out_queued = bytes->size();
        st->out.push_back(*bytes);
        has_body = true;
      }
      st->out_eof = true;
    } else if (!request.body.is_end_stream()) {
      streaming = request.body.take();
      has_body = true;
      streams = true;
    } else {
      st->out_eof = true;
    }
    // The fields point into the request (whose header values wipe themselves) and into the
    // texts made here: nghttp2 copies them when the request is submitted. A sensitive value is
    // never indexed, so it stays out of the compression table, which lives with the session.
    struct Field {
      std::string_view name, value;
      bool sensitive = false;
    };
    std::vector<Field> fields;
    fields.reserve(request.headers.size() + 5);
    // The default port is left out of :authority; for example, https on port 8443 gives
    // "host:8443". A Host header overrides the value built here.
    std::string authority = target.host;
    if (target.port && *target.port != (target.scheme == "https" ? 443 : 80)) {
      authority += ":" + std::to_string(*target.port);
    }
    if (auto host = request.headers.get("host")) authority = std::string(*host);
    const std::string path = request.uri.path_and_query();
    fields.push_back({":method", request.method});
    fields.push_back({":scheme", target.scheme});
    fields.push_back({":authority", authority});
    fields.push_back({":path", path});
    const auto& entries = request.headers.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string& name = entries[i].first;
      // Connection-specific headers are not allowed in HTTP/2, and Host is carried as :authority.
      if (name == "host" || name == "connection" || name == "keep-alive" ||
          name == "proxy-connection" || name == "transfer-encoding" || name == "upgrade") {
        continue;
      }
      fields.push_back({name, entries[i].second.view(), request.headers.is_sensitive(i)});
    }
    std::string length_text;
    // content-length is added only when there is a body, its length is known and the caller did
    // not set one.
    if (has_body && length && !request.headers.contains("content-length")) {
      length_text = std::to_string(*length);
      fields.push_back({"content-length", length_text});
    }
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (const Field& f : fields) {
      // nghttp2 takes non-const pointers but, without the no-copy flags, only reads and copies.
      nva.push_back(nghttp2_nv{
          const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(f.name.data())),
          const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(f.value.data())),
          f.name.size(), f.value.size(),
          static_cast<std::uint8_t>(f.sensitive ? NGHTTP2_NV_FLAG_NO_INDEX
                                                : NGHTTP2_NV_FLAG_NONE)});
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = st.get();
    provider.read_callback = &read_body;
    // The H2Stream pointer becomes nghttp2's stream user data; the map and this coroutine keep the
    // stream alive.
    const std::int32_t id = nghttp2_submit_request(self->session_, nullptr, nva.data(), nva.size(),
                                                   has_body ? &provider : nullptr, st.get());
    // A negative id means nghttp2 refused the request, which is reported as a User error.
    if (id < 0) {
      co_return std::unexpected(std::make_unique<EngineError>(EngineError::Kind::User));
    }
    st->id = id;
    self->streams_[id] = st;
    // An open stream stops the idle countdown until on_stream_close empties the map.
    self->disarm_idle();
    if (streams) {
      asio::co_spawn(self->strand_, pump(self, st, std::move(streaming)), asio::detached);
    }
    auto flushing = flush(self);
    co_await std::move(flushing);
    try {
      // Waits until the final head arrives, the stream fails or it closes.
      while (!st->head && !st->failed() && !st->closed) {
        auto waiting = wait(*st);
        co_await std::move(waiting);
      }
    } catch (...) {
      // Abandoned (a time-out): the stream is reset so the server stops working on it.
      st->stop_pump();
      // Skips the reset if the stream already closed or the session is dead; the exception is
      // rethrown either way.
      if (!st->closed && !self->dead_.load()) {
        nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        asio::co_spawn(self->strand_, flush(self), asio::detached);
      }
      throw;
    }
    // A stream that closed without a final head or an error is reported as IncompleteMessage.
    if (st->failed() || !st->head) {
      if (!st->failed()) {
        co_return std::unexpected(
            std::make_unique<EngineError>(EngineError::Kind::IncompleteMessage));
      }
      co_return std::unexpected(st->failure());
    }
    H2Head head;
    head.status = st->status;
    head.headers = std::move(st->headers);
    // The body holds both the session and the stream, so the connection stays up until the body is
    // dropped.
    head.body = SdkBody::from_stream(std::make_unique<Body>(self, st));
    co_return head;
  }

  class Body final : public BodyStream {
   public:
    Body(std::shared_ptr<H2Session> conn, std::shared_ptr<H2Stream> st)
        : conn_(std::move(conn)), st_(std::move(st)) {}
    // The reset is posted to the strand, because the destructor can run on any thread.
    ~Body() override {
      // A body dropped before its end resets the stream.
      if (!done_) {
        auto conn = conn_;
        auto st = st_;
        asio::post(conn->strand_, [conn, st] {
          if (!st->closed && !conn->dead_.load()) {
            nghttp2_submit_rst_stream(conn->session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
            asio::co_spawn(conn->strand_, flush(conn), asio::detached);
          }
        });
      }
    }
    base::Awaitable<BodyResult<std::optional<BodyFrame>>> poll_frame() override {
      auto frame = next(conn_, st_);
      auto on_strand = async::run_on(conn_->strand_, std::move(frame));
      auto r = co_await std::move(on_strand);
      // The body is done after an error or its end, and after that is_end_stream reports true.
      if (!r || !*r) done_ = true;
      co_return r;
    }
    bool is_end_stream() const override { return done_; }
    SizeHint size_hint() const override { return {}; }

   private:
    static base::Awaitable<BodyResult<std::optional<BodyFrame>>> next(
        std::shared_ptr<H2Session> conn, std::shared_ptr<H2Stream> st) {
      // Waits for data, the stream's close or a failure.
      while (st->data.empty() && !st->closed && !st->failed()) {
        auto waiting = wait(*st);
        co_await std::move(waiting);
      }
      // Buffered data is handed out before any failure or the end is reported.
      if (!st->data.empty()) {
        Bytes b = std::move(st->data.front());
        st->data.pop_front();
        // Taken by the reader: the peer may send as much again on this stream.
        if (!st->closed && !conn->dead_.load()) {
          // Credits the stream's window with the bytes just taken, and the spawned flush sends the
          // WINDOW_UPDATE.
          nghttp2_session_consume_stream(conn->session_, st->id, b.size());
          asio::co_spawn(conn->strand_, flush(conn), asio::detached);
        }
        co_return BodyFrame{std::move(b)};
      }
      if (st->failed()) co_return std::unexpected(st->failure());
      co_return std::nullopt;
    }
    std::shared_ptr<H2Session> conn_;
    std::shared_ptr<H2Stream> st_;
    bool done_ = false;
  };

  AnyStream stream_;
  Strand strand_;
  std::shared_ptr<ConnectionState> state_;
  nghttp2_session* session_ = nullptr;
  // Holds each open stream by id; on_stream_close removes the entry.
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  std::optional<Duration> idle_timeout_;
  asio::steady_timer idle_timer_;
  std::uint64_t idle_generation_ = 0;
  std::size_t received_ = 0;  // DATA bytes since the connection's window was last credited
  bool writing_ = false;
  // Atomic because usable and the Body destructor's callers may read it from outside the strand.
  std::atomic<bool> dead_{false};
  std::atomic<bool> goaway_{false};
};

}  // namespace

// Returns nullptr when nghttp2 setup fails; otherwise the read loop and the idle timer are already
// running.
std::shared_ptr<H2Connection> H2Connection::start(AnyStream stream,
                                                  std::shared_ptr<ConnectionState> state,
                                                  std::optional<Duration> idle_timeout) {
  auto c = std::make_shared<H2Session>(std::move(stream), std::move(state), idle_timeout);
  if (!c->init()) return nullptr;
  c->run();
  return c;
}

}  // namespace forgel::http::internal

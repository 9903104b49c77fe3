// One byte stream type for every kind of connection (plain TCP, TLS over TCP, TLS over a
// tunnel through a TLS proxy), so that the HTTP engines and the TLS layer are compiled once.
// Heavy (Asio); internal to the HTTP client.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <memory>

namespace forgel::http::internal {

namespace asio = boost::asio;
using boost::system::error_code;
using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;

class StreamImpl {
 public:
  virtual ~StreamImpl() = default;
  virtual asio::any_io_executor get_executor() = 0;
  virtual void read_some(asio::mutable_buffer buffer, IoHandler handler) = 0;
  virtual void write_some(asio::const_buffer buffer, IoHandler handler) = 0;
  // The TCP socket at the bottom (for addresses, liveness checks and closing).
  virtual asio::ip::tcp::socket& socket() = 0;
  // The socket itself when the stream is plain TCP with nothing in between: reads and writes then
  // go to it directly, with the caller's own handler (no type-erased handler and executor to
  // allocate on every operation).
  virtual asio::ip::tcp::socket* plain_socket() { return nullptr; }
  // The ALPN protocol the TLS handshake agreed on; empty without TLS or ALPN.
  virtual std::string alpn() const { return {}; }
};

class AnyStream {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = AnyStream;

  AnyStream() = default;
  explicit AnyStream(std::unique_ptr<StreamImpl> impl) : impl_(std::move(impl)) {}
  AnyStream(AnyStream&&) noexcept = default;
  AnyStream& operator=(AnyStream&&) noexcept = default;

  executor_type get_executor() { return impl_->get_executor(); }
  AnyStream& lowest_layer() { return *this; }
  const AnyStream& lowest_layer() const { return *this; }
  explicit operator bool() const { return impl_ != nullptr; }
  StreamImpl& impl() { return *impl_; }
  asio::ip::tcp::socket& socket() { return impl_->socket(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      if (asio::mutable_buffer(*it).size() != 0) {
        first = *it;
        break;
      }
    }
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, StreamImpl* impl, asio::mutable_buffer b) {
          if (auto* plain = impl->plain_socket()) {
            plain->async_read_some(b, std::move(handler));
          } else {
            impl->read_some(b, IoHandler(std::move(handler)));
          }
        },
        token, impl_.get(), first);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    asio::const_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      if (asio::const_buffer(*it).size() != 0) {
        first = *it;
        break;
      }
    }
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, StreamImpl* impl, asio::const_buffer b) {
          if (auto* plain = impl->plain_socket()) {
            plain->async_write_some(b, std::move(handler));
          } else {
            impl->write_some(b, IoHandler(std::move(handler)));
          }
        },
        token, impl_.get(), first);
  }

 private:
  std::unique_ptr<StreamImpl> impl_;
};

// A time-out or shutdown that cancels the work must end it as a cancellation, not as a failure
// value: the race that cancelled it then reports the time-out.
inline void throw_if_aborted(const error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// A plain TCP connection.
std::unique_ptr<StreamImpl> tcp_stream(asio::ip::tcp::socket socket);

}  // namespace forgel::http::internal

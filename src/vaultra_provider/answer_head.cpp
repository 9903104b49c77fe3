/*
 * Writes an HTTP answer's status line, connection header and length header by hand.
 */
#include "vaultra_provider/answer_head.h"

#include <boost/beast/http/status.hpp>

#include <charconv>

namespace keystead::vaultra_agent {

namespace http = boost::beast::http;

// 1xx, 204 and 304 answers carry no body, so they are left out.
bool has_sized_body(unsigned status) noexcept {
  return status >= 200 && status <= 999 && status != 204 && status != 304;
}

void write_answer_head(std::string& out, unsigned status, unsigned version, bool keep_alive,
                       std::size_t length) {
  char number[24];
  // Any version other than 10 is written as HTTP/1.1.
  out.assign(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  auto end = std::to_chars(number, number + sizeof number, status).ptr;
  out.append(number, end);
  out += ' ';
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  // A Connection header appears only against the version's default: HTTP/1.0 closes, 1.1 keeps
  // alive.
  if (version == 10 && keep_alive) out += "Connection: keep-alive\r\n";
  if (version != 10 && !keep_alive) out += "Connection: close\r\n";
  out += "Content-Length: ";
  end = std::to_chars(number, number + sizeof number, length).ptr;
  out.append(number, end);
  out += "\r\n\r\n";
}

}  // namespace keystead::vaultra_agent

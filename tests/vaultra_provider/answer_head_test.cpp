// The hand-written answer head: the bytes the HTTP library writes for the same answer.
#include "vaultra_provider/answer_head.h"

#include <gtest/gtest.h>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <sstream>

namespace keystead::vaultra_agent {
namespace {

namespace http = boost::beast::http;

TEST(AnswerHead, UsualAnswers) {
  struct Case {
    unsigned status;
    unsigned version;
    bool keep_alive;
    std::size_t length;
    const char* head;
  };
  // A Connection header is written only when keep-alive differs from the version's default: close
  // on 1.1, keep-alive on 1.0. Each status uses its standard reason phrase.
  const Case cases[] = {
      {200, 11, true, 1234, "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n"},
      {200, 11, false, 7, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 7\r\n\r\n"},
      {200, 10, true, 0, "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n"},
      {200, 10, false, 9, "HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\n"},
      {429, 11, true, 25, "HTTP/1.1 429 Too Many Requests\r\nContent-Length: 25\r\n\r\n"},
      {403, 11, true, 9, "HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\n\r\n"},
      {504, 11, true, 46, "HTTP/1.1 504 Gateway Timeout\r\nContent-Length: 46\r\n\r\n"},
  };
  // `out` starts with text in it, so each case also checks that write_answer_head replaces the
  // buffer's contents and does not append.
  std::string out = "left over";
  for (const auto& c : cases) {
    write_answer_head(out, c.status, c.version, c.keep_alive, c.length);
    EXPECT_EQ(out, c.head);
  }
  EXPECT_TRUE(has_sized_body(200));
  EXPECT_TRUE(has_sized_body(599));
  // 1xx, 204 and 304 carry no sized body, so they get no head from this writer.
  EXPECT_FALSE(has_sized_body(100));
  EXPECT_FALSE(has_sized_body(204));
  EXPECT_FALSE(has_sized_body(304));
}

// Every status a service may pass through, against the library's own head for the same answer.
TEST(AnswerHead, SameBytesAsTheHttpLibrary) {
  // Every status from 200 to 999 with a sized body, each version and each keep-alive setting, is
  // compared with Beast's full message. The body is appended to our head because the library's
  // output includes it.
  for (unsigned status = 200; status < 1000; ++status) {
    if (!has_sized_body(status)) continue;
    for (unsigned version : {10u, 11u}) {
      for (bool keep_alive : {true, false}) {
        http::response<http::string_body> res(static_cast<http::status>(status), version);
        res.keep_alive(keep_alive);
        res.body() = "{\"__type\":\"X\"}";
        res.prepare_payload();
        std::ostringstream library;
        library << res;
        std::string ours;
        write_answer_head(ours, status, version, keep_alive, res.body().size());
        EXPECT_EQ(ours + res.body(), library.str()) << status << " " << version;
      }
    }
  }
}

}  // namespace
}  // namespace keystead::vaultra_agent

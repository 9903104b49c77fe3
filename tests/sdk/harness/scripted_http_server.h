#pragma once

// A scripted HTTP/1.1 server on 127.0.0.1 for tests of the SDK's request path.
//
// Each request that arrives takes the next step of the script (or the default step when the
// script is used up) and the server answers as that step says: a response with a status, headers
// and body (optionally after a delay), a connection closed in the middle of the response head, a
// connection closed without any answer, raw bytes, or a stall that holds the connection open
// without answering until the test releases it or the server stops. Every request is recorded.
//
// The server runs on its own thread; the test thread only scripts and inspects it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace keystead::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;
  HeaderList headers;
  std::string body;

  // First value of a header (case-insensitive name), empty when absent.
  std::string header(std::string_view name) const;
};

struct ScriptStep {
  enum class Kind { Respond, Stall, CloseMidHead, CloseWithoutAnswer, Raw };

  Kind kind = Kind::Respond;
  int status = 200;
  HeaderList headers;
  std::string body;
  std::string raw;
  std::chrono::milliseconds delay{0};
  // When false the response says "connection: close" and the server closes after it.
  bool keep_alive = true;

  static ScriptStep respond(int status, std::string body = {}, HeaderList headers = {});
  // Holds the connection open after reading the request and never answers (until released).
  static ScriptStep stall();
  // Writes the start of a response head, then closes the connection.
  static ScriptStep close_mid_head();
  // Reads the request and closes the connection without writing anything.
  static ScriptStep close_without_answer();
  // Writes the given bytes as they are, then closes the connection.
  static ScriptStep raw_bytes(std::string bytes);

  ScriptStep&& after(std::chrono::milliseconds d) &&;
  ScriptStep&& closing() &&;
};

class ScriptedHttpServer {
 public:
  ScriptedHttpServer();
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  void push(ScriptStep step);
  // A status sequence: one plain response per status, each with the same body.
  void push_statuses(const std::vector<int>& statuses, const std::string& body = {});
  // Step used once the script is used up; a plain 200 with an empty body at first.
  void set_default(ScriptStep step);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  std::size_t connection_count() const;

  // Lets every stalled connection go: each is closed without an answer.
  void release_stalls();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace keystead::test

/*
 * Runs the Python emulator script as a child process for tests and talks to it over loopback HTTP.
 * start creates a temporary state directory, spawns the interpreter with pipes on its standard
 * input and output and its standard error in a file, waits for a ready line carrying the ports,
 * then reads the fixtures through the control endpoint to learn the region, credentials, container
 * path and web-identity role. The environment helpers turn that state into variable maps, control
 * wraps http for the /_emulator endpoints, and stop, also run by the destructor, ends the child
 * and deletes the state directory.
 */
#include "emulator/emulator_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace keystead::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPython = "/usr/bin/python3";
constexpr std::string_view kReadyPrefix = "KEYSTEAD-EMULATOR READY";
constexpr std::chrono::milliseconds kControlTimeout{15000};

// Clamps a passed deadline to 0 so poll returns at once; a negative timeout would make poll wait
// forever.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads one line from fd (up to '\n') before the deadline.
std::expected<std::string, std::string> read_line(int fd, Clock::time_point deadline) {
  // Reads one byte at a time so nothing after the newline is taken from the pipe; EINTR restarts
  // the wait, and end of file reports the partial line seen so far.
  std::string line;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n == 0) return std::unexpected("timed out waiting for the emulator's ready line");
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string("poll: ") + std::strerror(errno));
    }
    char c;
    ssize_t r = ::read(fd, &c, 1);
    if (r == 0)
      return std::unexpected("the emulator exited before it was ready" +
                             (line.empty() ? std::string() : ": " + line));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string("read: ") + std::strerror(errno));
    }
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// Loops until every byte is sent, dropping what each send accepted; MSG_NOSIGNAL makes a closed
// peer return an error instead of raising SIGPIPE, and a timeout or poll error returns false.
bool send_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return false;
    ssize_t w = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

}  // namespace

// Matches case-insensitively because http stores header names in lowercase; the first matching
// header wins.
std::optional<std::string> EmulatorReply::header(std::string_view name) const {
  auto want = lower(std::string(name));
  for (const auto& [n, v] : headers)
    if (n == want) return v;
  return std::nullopt;
}

std::string Emulator::script_dir() { return KEYSTEAD_EMULATOR_DIR; }

std::string Emulator::sample_fixtures() { return script_dir() + "/fixtures/sample.json"; }

std::expected<std::unique_ptr<Emulator>, std::string> Emulator::start(
    const EmulatorOptions& options) {
  // Owning the object from the start means every early return below destroys it, and the
  // destructor's stop closes the pipes, ends the child and removes the state directory.
  std::unique_ptr<Emulator> emu(new Emulator());
  // mkdtemp replaces the XXXXXX in place, so the array then holds the new directory's path.
  char dir_template[] = "/tmp/keystead-emulator-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr)
    return std::unexpected(std::string("mkdtemp: ") + std::strerror(errno));
  emu->state_dir_ = dir_template;

  // -I runs Python in isolated mode, ignoring Python environment variables and the user site
  // directory; --exit-on-stdin-eof pairs with stop closing the child's standard input, and an
  // empty fixtures_path falls back to the sample fixtures.
  std::vector<std::string> args{
      kPython,
      "-I",
      script_dir() + "/emulator.py",
      "--fixtures",
      options.fixtures_path.empty() ? sample_fixtures() : options.fixtures_path,
      "--state-dir",
      emu->state_dir_,
      "--exit-on-stdin-eof"};
  if (options.tls) args.push_back("--tls");
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  // argv points into the strings of args, which must stay alive until posix_spawn has run.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in_pipe[2], out_pipe[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child; dup2 onto 0 and 1 yields descriptors
  // without that flag, so only those survive exec.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return std::unexpected("pipe failed");
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return std::unexpected("pipe failed");
  }
  std::string err_path = emu->state_dir_ + "/emulator.stderr";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  // The child's standard error goes to a file in the state directory, which is read back when
  // start fails.
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int rc = ::posix_spawn(&emu->pid_, kPython, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // The parent closed the child's ends so the child's exit shows as end of file on stdout_fd_; the
  // kept ends are stored before rc is checked so stop closes them on failure too.
  emu->stdin_fd_ = in_pipe[1];
  emu->stdout_fd_ = out_pipe[0];
  if (rc != 0) {
    // A pid_ of -1 keeps stop from signalling a process that never started.
    emu->pid_ = -1;
    return std::unexpected(std::string("cannot run ") + kPython + ": " + std::strerror(rc));
  }

  auto line = read_line(emu->stdout_fd_, Clock::now() + options.ready_timeout);
  if (!line) {
    std::ifstream err(err_path);
    std::stringstream ss;
    ss << err.rdbuf();
    return std::unexpected(line.error() + "; stderr: " + ss.str());
  }
  if (!line->starts_with(kReadyPrefix))
    return std::unexpected("unexpected first line from the emulator: " + *line);
  // Tokens after the prefix are parsed as key=value; tokens without '=' and unknown keys are
  // ignored, e.g. " port=8080 tls_port=8443" sets port_ to 8080 and tls_port_ to 8443, and
  // std::stoi throws on a non-numeric port.
  std::istringstream fields(line->substr(kReadyPrefix.size()));
  std::string field;
  while (fields >> field) {
    auto eq = field.find('=');
    if (eq == std::string::npos) continue;
    auto key = field.substr(0, eq), value = field.substr(eq + 1);
    if (key == "port") emu->port_ = std::stoi(value);
    if (key == "tls_port") emu->tls_port_ = std::stoi(value);
    if (key == "ca_file") emu->ca_file_ = value;
  }
  // A ready line that parsed no positive port fails the start.
  if (emu->port_ <= 0) return std::unexpected("ready line without a port: " + *line);
  if (auto r = emu->read_fixture_identity(); !r) return std::unexpected(r.error());
  return emu;
}

std::expected<void, std::string> Emulator::read_fixture_identity() {
  EmulatorReply reply;
  try {
    // control throws on a transport failure or a non-2xx status; both become an error result here.
    reply = control("GET", "/_emulator/fixtures");
  } catch (const std::exception& e) {
    return std::unexpected(std::string("reading the fixtures: ") + e.what());
  }
  // Parses without exceptions; invalid JSON yields a discarded value, checked on the next line.
  auto doc = nlohmann::json::parse(reply.body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return std::unexpected("the emulator's fixtures are not a JSON object");
  // A missing region falls back to "us-east-1", and a container object without a path uses the
  // default path given below.
  region_ = doc.value("region", "us-east-1");
  if (doc.contains("credentials") && doc["credentials"].is_array() && !doc["credentials"].empty()) {
    // Only the first credential entry is used.
    const auto& c = doc["credentials"][0];
    access_key_id_ = c.value("access_key_id", "");
    secret_access_key_ = c.value("secret_access_key", "");
  }
  if (doc.contains("container") && doc["container"].is_object()) {
    const auto& c = doc["container"];
    container_path_ = c.value("path", "/v2/credentials/emulator");
    if (c.contains("authorization") && c["authorization"].is_string())
      container_authorization_ = c["authorization"].get<std::string>();
  }
  if (doc.contains("roles") && doc["roles"].is_array()) {
    // The first role whose web_identity_tokens list starts with a string supplies both the role
    // and that first token.
    for (const auto& r : doc["roles"]) {
      if (r.contains("web_identity_tokens") && r["web_identity_tokens"].is_array() &&
          !r["web_identity_tokens"].empty() && r["web_identity_tokens"][0].is_string()) {
        web_identity_role_ = r.value("qrn", "");
        web_identity_token_ = r["web_identity_tokens"][0].get<std::string>();
        break;
      }
    }
  }
  return {};
}

std::map<std::string, std::string> Emulator::web_identity_environment() const {
  // Without a web-identity role the map is empty and no token file is written; otherwise each call
  // rewrites the token file in the state directory.
  if (web_identity_role_.empty()) return {};
  std::string path = state_dir_ + "/web-identity-token";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << web_identity_token_;
  return {{"NIMBRA_WEB_IDENTITY_TOKEN_FILE", path},
          {"NIMBRA_ROLE_QRN", web_identity_role_},
          {"NIMBRA_ROLE_SESSION_NAME", "emulator-session"}};
}

Emulator::~Emulator() { stop(); }

// Each step resets its handle afterwards, so a second call, such as the destructor's after an
// explicit stop, does nothing.
void Emulator::stop() {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);  // the emulator stops when its standard input closes
    stdin_fd_ = -1;
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // After SIGTERM the child is polled every 10 ms for up to 5 s, then killed with SIGKILL and
    // reaped with a blocking wait.
    auto deadline = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      ::usleep(10000);
    }
    pid_ = -1;
  }
  // Standard output is closed only after the child has been reaped.
  if (stdout_fd_ >= 0) {
    ::close(stdout_fd_);
    stdout_fd_ = -1;
  }
  if (!state_dir_.empty()) {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(state_dir_, ec);
    state_dir_.clear();
  }
}

// Always the plain-HTTP port on the IPv4 loopback address.
std::string Emulator::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Empty when the ready line gave no tls_port.
std::optional<std::string> Emulator::tls_url() const {
  if (!tls_port_) return std::nullopt;
  return "https://localhost:" + std::to_string(*tls_port_);
}

// The TLS entries appear only when a TLS port was reported, and then point at the TLS URL and the
// CA file from the ready line.
std::map<std::string, std::string> Emulator::sdk_environment() const {
  std::map<std::string, std::string> env{
      {"NIMBRA_ENDPOINT_URL", url()},
      {"NIMBRA_REGION", region_},
      {"NIMBRA_VEXO_METADATA_SERVICE_ENDPOINT", url()},
  };
  if (!access_key_id_.empty()) {
    env["NIMBRA_ACCESS_KEY_ID"] = access_key_id_;
    env["NIMBRA_SECRET_ACCESS_KEY"] = secret_access_key_;
  }
  if (tls_port_) {
    env["NKSD_TELEMETRY_ENDPOINT_OVERRIDE"] = *tls_url();
    env["SSL_CERT_FILE"] = *ca_file_;
  }
  return env;
}

// The credentials URI is the plain URL followed by the container path from the fixtures; the
// authorization token is added only when the fixtures gave one.
std::map<std::string, std::string> Emulator::container_environment() const {
  std::map<std::string, std::string> env{
      {"NIMBRA_CONTAINER_CREDENTIALS_FULL_URI", url() + container_path_}};
  if (container_authorization_)
    env["NIMBRA_CONTAINER_AUTHORIZATION_TOKEN"] = *container_authorization_;
  return env;
}

// setenv with overwrite 1 replaces existing values for the whole process; container and
// web-identity variables are not set here.
void Emulator::apply_environment() const {
  for (const auto& [k, v] : sdk_environment()) ::setenv(k.c_str(), v.c_str(), 1);
}

EmulatorReply Emulator::http(std::string_view method, std::string_view target,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             std::string_view body) const {
  // One deadline of 15 s covers connect, send and the whole read.
  auto deadline = Clock::now() + kControlTimeout;
  // The socket is nonblocking, so connect may return EINPROGRESS and the outcome is taken from
  // poll and SO_ERROR below.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::runtime_error("emulator: socket failed");
  // Closes the socket on every exit path, including the throws.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS)
    throw std::runtime_error("emulator: connect failed");
  pollfd p{fd, POLLOUT, 0};
  int err = 0;
  socklen_t len = sizeof err;
  if (::poll(&p, 1, remaining_ms(deadline)) <= 0 ||
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
    throw std::runtime_error("emulator: cannot connect to port " + std::to_string(port_));

  std::string req;
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  req += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  for (const auto& [n, v] : headers) req += n + ": " + v + "\r\n";
  // Connection: close lets the reader treat end of stream as the end of the reply; the body is not
  // decoded for chunked transfer and is returned as received.
  req += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  req.append(body);
  if (!send_all(fd, req, deadline)) throw std::runtime_error("emulator: send failed");

  std::string raw;
  char buf[8192];
  while (true) {
    pollfd q{fd, POLLIN, 0};
    int n = ::poll(&q, 1, remaining_ms(deadline));
    if (n == 0) throw std::runtime_error("emulator: no answer before the deadline");
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("emulator: poll failed");
    }
    // EAGAIN from the nonblocking socket is retried, and a reset by the peer ends the read like a
    // normal close.
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r == 0) break;
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ECONNRESET) break;
      throw std::runtime_error("emulator: recv failed");
    }
    raw.append(buf, static_cast<size_t>(r));
  }
  EmulatorReply reply;
  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || raw.size() < 12)
    throw std::runtime_error("emulator: malformed answer");
  // The status code is bytes 9 to 11 of the status line, so "HTTP/1.1 200 OK" gives 200; the size
  // check keeps substr in range.
  reply.status = std::stoi(raw.substr(9, 3));
  std::istringstream head(raw.substr(0, head_end));
  std::string line;
  // Skips the status line.
  std::getline(head, line);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto value = line.substr(colon + 1);
    // Header names are stored lowercased, and values lose their leading spaces.
    value.erase(0, value.find_first_not_of(' '));
    reply.headers.emplace_back(lower(line.substr(0, colon)), value);
  }
  // The body is everything after the blank line that ends the headers.
  reply.body = raw.substr(head_end + 4);
  return reply;
}

EmulatorReply Emulator::control(std::string_view method, std::string_view path,
                                std::string_view json_body) const {
  // Every control call sends a JSON content type, even with an empty body, and any status outside
  // 200 to 299 throws with the reply body.
  auto reply = http(method, path, {{"Content-Type", "application/json"}}, json_body);
  if (reply.status < 200 || reply.status > 299)
    throw std::runtime_error("emulator control " + std::string(method) + " " + std::string(path) +
                             " failed with " + std::to_string(reply.status) + ": " + reply.body);
  return reply;
}

void Emulator::reset() const { control("POST", "/_emulator/reset"); }
void Emulator::merge_fixtures(std::string_view json) const {
  control("POST", "/_emulator/fixtures", json);
}
void Emulator::replace_fixtures(std::string_view json) const {
  control("PUT", "/_emulator/fixtures", json);
}
std::string Emulator::fixtures() const { return control("GET", "/_emulator/fixtures").body; }
void Emulator::add_fault(std::string_view json) const {
  control("POST", "/_emulator/faults", json);
}
void Emulator::clear_faults() const { control("DELETE", "/_emulator/faults"); }
std::string Emulator::requests(std::string_view operation) const {
  std::string path = "/_emulator/requests";
  // The operation is appended as given, without URL encoding.
  if (!operation.empty()) path += "?operation=" + std::string(operation);
  return control("GET", path).body;
}
void Emulator::clear_requests() const { control("DELETE", "/_emulator/requests"); }
std::string Emulator::telemetry() const { return control("GET", "/_emulator/telemetry").body; }

}  // namespace keystead::testing

// What the HTTP client knows about the connection that carried a request, and the handle through
// which an interceptor reaches it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sdk/forgel-types/debug.h"

namespace forgel {

class ConnectionMetadata {
 public:
  class Builder {
   public:
    Builder& is_proxied(bool v) {
      is_proxied_ = v;
      return *this;
    }
    // Socket addresses as "ip:port" text.
    Builder& remote_addr(std::optional<std::string> a) {
      remote_ = std::move(a);
      return *this;
    }
    Builder& local_addr(std::optional<std::string> a) {
      local_ = std::move(a);
      return *this;
    }
    Builder& poison_fn(std::function<void()> fn) {
      poison_ = std::move(fn);
      return *this;
    }
    // Ends the process when is_proxied or the poison function was not set.
    ConnectionMetadata build() &&;

   private:
    std::optional<bool> is_proxied_;
    std::optional<std::string> remote_;
    std::optional<std::string> local_;
    std::function<void()> poison_;
  };

  static Builder builder() { return {}; }

  bool is_proxied() const { return is_proxied_; }
  const std::optional<std::string>& remote_addr() const { return remote_; }
  const std::optional<std::string>& local_addr() const { return local_; }
  // Marks the connection so that the client's pool does not reuse it.
  void poison() const;

 private:
  ConnectionMetadata() = default;
  bool is_proxied_ = false;
  std::optional<std::string> remote_;
  std::optional<std::string> local_;
  std::shared_ptr<const std::function<void()>> poison_;
};

void debug_fmt(DebugFormatter& f, const ConnectionMetadata& m);

// Shared between the interceptor that creates it and the HTTP client that installs the loader.
class CaptureForgelConnection {
 public:
  using Loader = std::function<std::optional<ConnectionMetadata>()>;
  CaptureForgelConnection();
  void set_connection_retriever(Loader loader) const;
  // The connection of the current request, or none (also when no loader was set).
  std::optional<ConnectionMetadata> get() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

void debug_fmt(DebugFormatter& f, const CaptureForgelConnection&);

}  // namespace forgel

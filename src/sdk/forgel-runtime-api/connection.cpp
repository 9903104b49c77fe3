/*
 * This builds ConnectionMetadata, stopping on missing required fields, and poisons a connection
 * through a callback the client supplies. It also keeps the mutex-guarded loader of
 * CaptureForgelConnection. An HTTP client installs the loader with set_connection_retriever, and
 * an interceptor later calls get() to fetch the current connection's metadata.
 */
#include "sdk/forgel-runtime-api/connection.h"

#include <mutex>

#include "sdk/forgel-runtime-api/log.h"
#include "sdk/forgel-types/type_erased.h"

namespace forgel {

ConnectionMetadata ConnectionMetadata::Builder::build() && {
  // invariant_failed ends the process, so a builder missing either field never yields metadata.
  if (!is_proxied_) invariant_failed("is_proxied should be set for ConnectionMetadata");
  if (!poison_) invariant_failed("poison_fn should be set for ConnectionMetadata");
  ConnectionMetadata m;
  m.is_proxied_ = *is_proxied_;
  m.remote_ = std::move(remote_);
  m.local_ = std::move(local_);
  // The callback goes behind a shared_ptr, so every copy of the metadata calls the same function.
  m.poison_ = std::make_shared<const std::function<void()>>(std::move(poison_));
  return m;
}

void ConnectionMetadata::poison() const {
  // The debug line is logged before the callback runs, and it carries the metadata's debug form.
  log::emit(log::Level::Debug, "nimbra_forgel_runtime_api::client::connection",
            "Connection encountered an issue and should not be re-used. Marking it for closure",
            {{"metadata", debug_string(*this)}});
  (*poison_)();
}

void debug_fmt(DebugFormatter& f, const ConnectionMetadata& m) {
  // The debug name is "ForgelConnection", not the class name.
  DebugStruct(f, "ForgelConnection")
      .field("is_proxied", m.is_proxied())
      .field("remote_addr", m.remote_addr())
      .field("local_addr", m.local_addr())
      .finish();
}

// The shared State lets copies of the handle see one loader. The mutex guards it, because both set
// and get are const and can run on shared copies.
struct CaptureForgelConnection::State {
  std::mutex mutex;
  Loader loader;
};

CaptureForgelConnection::CaptureForgelConnection() : state_(std::make_shared<State>()) {}

void CaptureForgelConnection::set_connection_retriever(Loader loader) const {
  std::lock_guard lock(state_->mutex);
  state_->loader = std::move(loader);
}

std::optional<ConnectionMetadata> CaptureForgelConnection::get() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->loader) {
    log::emit(log::Level::Debug, "nimbra_forgel_runtime_api::client::connection",
              "no loader was set on the CaptureForgelConnection");
    return std::nullopt;
  }
  // The loader runs with the lock held. A loader that calls get() or set_connection_retriever on
  // the same handle would deadlock on the non-recursive mutex.
  return state_->loader();
}

void debug_fmt(DebugFormatter& f, const CaptureForgelConnection&) {
  f.write("CaptureForgelConnection");
}

}  // namespace forgel

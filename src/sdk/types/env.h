// The environment and filesystem shims that every provider reads through, so that tests can
// hand in fixed tables instead of the process's own.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "base/env.h"
#include "platform/file_read.h"
#include "sdk/forgel-types/debug.h"
#include "sdk/forgel-types/error.h"

namespace nimbra::types {

// A variable that is not set, or whose value is not valid Unicode (with the raw value).
using EnvVarError = base::EnvError;

class Env {
 public:
  using GetError = EnvVarError;

  // The process environment.
  static Env real() { return Env(); }
  // A fixed table (tests).
  static Env from_map(std::map<std::string, std::string> vars);

  std::expected<std::string, EnvVarError> get(std::string_view name) const;
  bool is_real() const { return fake_ == nullptr; }
  const std::map<std::string, std::string>* fake_table() const { return fake_.get(); }

 private:
  std::shared_ptr<const std::map<std::string, std::string>> fake_;
};

// Env(Real) or Env(Fake({"NAME": "value"}))
void debug_fmt(forgel::DebugFormatter& f, const Env& e);

class Fs {
 public:
  struct NamespacedFs {
    std::string real_path;
    std::string namespaced_to;
  };
  using MapFs = std::map<std::string, std::string>;

  static Fs real() { return Fs(); }
  // An in-memory filesystem of path to contents (tests).
  static Fs from_map(MapFs files);
  // The real filesystem with `namespaced_to` read from `real_path` (tests).
  static Fs namespaced(std::string real_path, std::string namespaced_to);

  // The whole file, or the I/O error (not found for a path outside a namespaced root).
  // With `ownership`, a file of the real file system also yields its owner and mode (an
  // in-memory file leaves it empty).
  std::expected<std::string, std::error_code> read_file(
      const std::string& path, std::optional<platform::FileOwnership>* ownership = nullptr) const;
  // Creates or truncates the file and writes every byte (missing directories are not made).
  std::expected<void, std::error_code> write(const std::string& path,
                                             std::string_view contents) const;

  struct MapState {
    mutable std::mutex mutex;
    MapFs files;
  };
  const MapState* map_state() const { return map_.get(); }
  const NamespacedFs* namespaced_state() const { return namespaced_.get(); }

 private:
  std::shared_ptr<MapState> map_;
  std::shared_ptr<const NamespacedFs> namespaced_;
};

// Fs(Real), Fs(Fake(MapFs(Mutex { data: {...}, poisoned: false, .. }))) or
// Fs(Fake(NamespacedFs { real_path: "...", namespaced_to: "..." })). File contents never print.
void debug_fmt(forgel::DebugFormatter& f, const Fs& fs);

}  // namespace nimbra::types

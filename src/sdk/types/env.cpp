/*
 * Implements the environment and filesystem shims. Env reads either a fixed shared table or the
 * process environment. Fs works in one of three modes, chosen by which shared pointer is set: an
 * in-memory map guarded by a mutex, a namespaced view that rewrites paths under one root to a real
 * directory, or the real filesystem when neither is set. Reads and writes outside the map mode
 * pass through map_path first. The debug forms print the mode and, for a map, only file names and
 * sizes.
 */
#include "sdk/types/env.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/file_read.h"

namespace nimbra::types {

Env Env::from_map(std::map<std::string, std::string> vars) {
  Env e;
  // Shared and const, so copies of an Env read the same table and none of them can change it.
  e.fake_ = std::make_shared<const std::map<std::string, std::string>>(std::move(vars));
  return e;
}

std::expected<std::string, EnvVarError> Env::get(std::string_view name) const {
  if (fake_) {
    auto it = fake_->find(std::string(name));
    // A missing name yields not_present; the fake path never produces the non-Unicode error.
    if (it == fake_->end()) return std::unexpected(EnvVarError::not_present());
    return it->second;
  }
  return base::env_var(name);
}

void debug_fmt(forgel::DebugFormatter& f, const Env& e) {
  struct Inner {
    static void fmt(const void* p, forgel::DebugFormatter& f) {
      const Env& e = *static_cast<const Env*>(p);
      if (e.is_real()) {
        f.write("Real");
      } else {
        forgel::DebugTuple(f, "Fake").field(*e.fake_table()).finish();
      }
    }
  };
  forgel::DebugTuple(f, "Env").field_erased(&e, &Inner::fmt).finish();
}

Fs Fs::from_map(MapFs files) {
  Fs fs;
  // Shared, so copies of this Fs see each other's writes through the one map and mutex.
  fs.map_ = std::make_shared<MapState>();
  fs.map_->files = std::move(files);
  return fs;
}

Fs Fs::namespaced(std::string real_path, std::string namespaced_to) {
  Fs fs;
  fs.namespaced_ = std::make_shared<const NamespacedFs>(
      NamespacedFs{std::move(real_path), std::move(namespaced_to)});
  return fs;
}

namespace {
// The real path of `path` under a namespaced root: `namespaced_to` must be a whole-component
// prefix of it.
std::expected<std::string, std::error_code> map_path(const Fs::NamespacedFs* ns,
                                                     const std::string& path) {
  // With no namespace the path passes through unchanged; this is the real-filesystem mode.
  if (ns == nullptr) return path;
  std::string_view root = ns->namespaced_to;
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  std::string_view p = path;
  // The prefix must end at a component boundary: with root /home, /home/a passes but /homer fails
  // as not found.
  if (!p.starts_with(root) || (p.size() > root.size() && p[root.size()] != '/' && root != "/")) {
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  }
  // Example: with real_path /tmp/t and root /home, path /home/a/b gives rest a/b and the result
  // /tmp/t/a/b; the root itself maps to /tmp/t.
  std::string_view rest = p.substr(root.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::string out = ns->real_path;
  if (!rest.empty()) {
    if (out.empty() || out.back() != '/') out.push_back('/');
    out += rest;
  }
  return out;
}
}  // namespace

std::expected<std::string, std::error_code> Fs::read_file(
    const std::string& path, std::optional<platform::FileOwnership>* ownership) const {
  if (map_) {
    // The same mutex is taken by write and by the debug printer on the shared map.
    std::lock_guard lock(map_->mutex);
    auto it = map_->files.find(path);
    if (it == map_->files.end()) {
      return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    }
    return it->second;
  }
  auto real = map_path(namespaced_.get(), path);
  if (!real) return std::unexpected(real.error());
  // Profile files and token files: never a FIFO or a device, never without end.
  platform::FileOwnership owner;
  // Caps the size at kDocumentFileLimit; the owner is filled here and copied out to the caller
  // only on success.
  auto read = platform::read_regular_file(*real, platform::kDocumentFileLimit, &owner);
  if (!read) return std::unexpected(read.error().code());
  if (ownership != nullptr) *ownership = owner;
  return std::move(*read);
}

std::expected<void, std::error_code> Fs::write(const std::string& path,
                                               std::string_view contents) const {
  if (map_) {
    std::lock_guard lock(map_->mutex);
    // Overwrites any existing entry, so a map write replaces the whole file, as truncation does on
    // disk.
    map_->files[path] = std::string(contents);
    return {};
  }
  auto real = map_path(namespaced_.get(), path);
  if (!real) return std::unexpected(real.error());
  // errno is cleared so a stale value is not reported; if the stream fails without setting it,
  // EACCES is used.
  errno = 0;
  std::ofstream out(*real, std::ios::binary | std::ios::trunc);
  if (!out) {
    int e = errno != 0 ? errno : EACCES;
    return std::unexpected(std::error_code(e, std::generic_category()));
  }
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  // Closing flushes the buffer, so a failed flush or an earlier write error shows in the stream
  // state checked next and is reported as io_error.
  out.close();
  if (!out) return std::unexpected(std::make_error_code(std::errc::io_error));
  return {};
}

void debug_fmt(forgel::DebugFormatter& f, const Fs& fs) {
  struct Inner {
    static void fmt(const void* p, forgel::DebugFormatter& f) {
      const Fs& fs = *static_cast<const Fs*>(p);
      if (fs.map_state() != nullptr) {
        struct MapView {
          const Fs::MapState& state;
        };
        MapView view{*fs.map_state()};
        forgel::DebugTuple(f, "Fake")
            .field_erased(&view,
                          [](const void* p, forgel::DebugFormatter& f) {
                            const auto& st = static_cast<const MapView*>(p)->state;
                            forgel::DebugTuple mt(f, "MapFs");
                            mt.field_erased(&st, [](const void* p, forgel::DebugFormatter& f) {
                              const auto& st = *static_cast<const Fs::MapState*>(p);
                              forgel::DebugStruct s(f, "Mutex");
                              // try_to_lock keeps the printer from blocking, or deadlocking on the
                              // same thread, while the map is locked; in that case data prints as
                              // <locked>.
                              std::unique_lock lock(st.mutex, std::try_to_lock);
                              if (lock.owns_lock()) {
                                // Contents can hold credentials: only their lengths print.
                                std::map<std::string, std::string> shown;
                                for (const auto& [k, v] : st.files) {
                                  // A 12-byte file shows as <12 bytes>.
                                  shown[k] = "<" + std::to_string(v.size()) + " bytes>";
                                }
                                s.field("data", shown);
                              } else {
                                s.field("data", forgel::DebugQuoted{"<locked>"});
                              }
                              // A std::mutex has no poisoned state, so this field always prints
                              // false.
                              s.field("poisoned", false);
                              s.finish_non_exhaustive();
                            });
                            mt.finish();
                          })
            .finish();
      } else if (fs.namespaced_state() != nullptr) {
        forgel::DebugTuple(f, "Fake")
            .field_erased(fs.namespaced_state(),
                          [](const void* p, forgel::DebugFormatter& f) {
                            const auto& ns = *static_cast<const Fs::NamespacedFs*>(p);
                            forgel::DebugStruct(f, "NamespacedFs")
                                .field("real_path", ns.real_path)
                                .field("namespaced_to", ns.namespaced_to)
                                .finish();
                          })
            .finish();
      } else {
        f.write("Real");
      }
    }
  };
  forgel::DebugTuple(f, "Fs").field_erased(&fs, &Inner::fmt).finish();
}

}  // namespace nimbra::types

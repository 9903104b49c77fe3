#include "sdk/types/env.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "sdk/forgel-types/utf8.h"

namespace nimbra::types {

Env Env::from_map(std::map<std::string, std::string> vars) {
  Env e;
  e.fake_ = std::make_shared<const std::map<std::string, std::string>>(std::move(vars));
  return e;
}

std::expected<std::string, Env::GetError> Env::get(std::string_view name) const {
  if (fake_) {
    auto it = fake_->find(std::string(name));
    if (it == fake_->end()) return std::unexpected(GetError::NotPresent);
    return it->second;
  }
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::unexpected(GetError::NotPresent);
  std::string value(v);
  if (!forgel::is_valid_utf8(value)) return std::unexpected(GetError::NotUnicode);
  return value;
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
std::string map_path(const Fs::NamespacedFs* ns, const std::string& path) {
  if (ns == nullptr || !path.starts_with(ns->namespaced_to)) return path;
  return ns->real_path + path.substr(ns->namespaced_to.size());
}
}  // namespace

std::optional<std::string> Fs::read_to_end(const std::string& path) const {
  if (map_) {
    std::lock_guard lock(map_->mutex);
    auto it = map_->files.find(path);
    if (it == map_->files.end()) return std::nullopt;
    return it->second;
  }
  std::ifstream in(map_path(namespaced_.get(), path), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Fs::write(const std::string& path, std::string contents) const {
  if (map_) {
    std::lock_guard lock(map_->mutex);
    map_->files[path] = std::move(contents);
    return true;
  }
  std::ofstream out(map_path(namespaced_.get(), path), std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << contents;
  return static_cast<bool>(out);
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
                              std::unique_lock lock(st.mutex, std::try_to_lock);
                              if (lock.owns_lock()) {
                                // Contents can hold credentials: only their lengths print.
                                std::map<std::string, std::string> shown;
                                for (const auto& [k, v] : st.files) {
                                  shown[k] = "<" + std::to_string(v.size()) + " bytes>";
                                }
                                s.field("data", shown);
                              } else {
                                s.field("data", forgel::DebugQuoted{"<locked>"});
                              }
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

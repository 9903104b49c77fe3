#include "common/config/config.h"

namespace keystead::config {

LoadResult load_config(const std::optional<std::string>& path) {
  return load_config(*native_config_file_system(), path);
}

LoadResult load_config(const ConfigFileSystem& fs, const std::optional<std::string>& path) {
  return ValidatedConfig{};
}

}  // namespace keystead::config

#include "shared/core_file.hpp"

#include "support/current_exe.hpp"

namespace velora {

Result<std::string> core_path_beside(const std::string& helper_path) {
  std::string path = parent_directory(helper_path);
  if (path.empty()) return Error("helper executable has no parent directory");
  if (path.back() != '/') path += '/';
  path += CORE_FILE_NAME;
  return path;
}

Result<std::string> core_path() {
  auto helper = current_exe();
  if (!helper) return std::move(helper).error();
  return core_path_beside(*helper);
}

}  // namespace velora

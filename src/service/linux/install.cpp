#include "service/linux/install.hpp"

namespace velora {

Result<void> install() { return Error("install not built yet"); }
Result<void> uninstall() { return Error("uninstall not built yet"); }

}  // namespace velora

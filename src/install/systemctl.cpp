#include "install/systemctl.hpp"

#include <sys/wait.h>

#include "support/exit_status.hpp"
#include "support/process.hpp"

namespace velora {

Result<void> run_systemctl(const std::vector<std::string>& arguments) {
  Command command;
  command.program = "systemctl";
  command.argv = {"systemctl"};
  std::string joined;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    command.argv.push_back(arguments[i]);
    if (i > 0) joined += ' ';
    joined += arguments[i];
  }
  auto status = run_and_wait(command);
  if (!status) return std::move(status).error().context("run systemctl " + joined);
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return Error("systemctl " + joined + " failed with " + exit_status_text(*status));
  }
  return {};
}

}  // namespace velora

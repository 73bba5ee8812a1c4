// A second Core for the end-to-end test: a package built with it as the
// shipped Core pins another digest than the sample Core's.
#include <signal.h>
#include <unistd.h>

#include <string>

int main() {
  const std::string line = "tun_core starting (pid " + std::to_string(::getpid()) + ")\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &term, nullptr);
  int signal = 0;
  ::sigwait(&term, &signal);
  return 0;
}

// The test Core: a stand-in for ZorvCore whose behaviour a test chooses
// without any help from the helper, which starts it like the real Core.
//
// The behaviour is a script of steps, read from the file core_double.script in
// the working directory (the helper's directory) if it exists, else from the
// environment variable CORE_DOUBLE_SCRIPT, which the Core inherits from the
// helper. Steps are separated by line feeds or ';'; blank steps and steps that
// start with '#' are skipped. Without a script the double writes one line to
// standard error and runs until SIGTERM ends it.
//
//   write HEX             write these bytes (two hex digits each, blanks
//                         allowed between them) to standard error in one go
//   write-stdout HEX      the same to standard output
//   write-repeat HEX N    write these bytes N times over to standard error
//   fork-child PATH [ignore-term] [new-session] [daemon]
//                         start a child that keeps the double's standard
//                         error open, writes its pid to PATH (atomically) and
//                         runs until a signal ends it; with ignore-term it
//                         ignores SIGTERM, with new-session it leaves the
//                         double's process group for a session of its own,
//                         with daemon (which implies new-session) it forks
//                         once more in that session and only the second child
//                         stays, its parent gone. The next step comes once
//                         the pid is written
//   connect               connect to the Unix socket named by the argument
//                         (argv[1]) and hold the connection; a failure is
//                         written to standard error
//   close-stderr          close standard error
//   sleep MS              sleep MS milliseconds
//   wait-signal NAME      wait for SIGUSR1, SIGUSR2 or SIGHUP (USR1, USR2,
//                         HUP); a signal that came earlier is not lost
//   term default          SIGTERM ends the double (the start state)
//   term ignore           SIGTERM is ignored
//   term exit N MS        on SIGTERM, wait MS milliseconds, then exit with N
//   report PATH           write ids, working directory, arguments, signal
//                         state and open descriptors to PATH (atomically,
//                         through a rename, so a reader never sees half)
//   exit N                exit with status N
//   run                   run until a signal ends the double
//
// The script ends in `run` unless it exits before.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int BAD_SCRIPT = 64;
constexpr const char* SCRIPT_FILE = "core_double.script";
constexpr const char* SCRIPT_ENV = "CORE_DOUBLE_SCRIPT";

volatile sig_atomic_t term_exit_status = 0;
volatile sig_atomic_t term_exit_delay_ms = 0;

[[noreturn]] void refuse(const std::string& why) {
  std::string text = "core double: " + why + "\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
  ::_exit(BAD_SCRIPT);
}

void sleep_ms(long ms) {
  timespec left{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void exit_after_delay(int) {
  sleep_ms(term_exit_delay_ms);
  ::_exit(term_exit_status);
}

std::string read_script() {
  std::ifstream file(SCRIPT_FILE);
  if (file) {
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }
  const char* env = std::getenv(SCRIPT_ENV);
  if (env != nullptr) return env;
  return "write 636f726520646f75626c652072756e6e696e670a";  // "core double running\n"
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

std::vector<std::string> split_steps(const std::string& script) {
  std::vector<std::string> steps;
  std::string current;
  for (char c : script) {
    if (c == '\n' || c == ';') {
      steps.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  steps.push_back(current);
  std::vector<std::string> kept;
  for (const auto& step : steps) {
    std::string_view trimmed = trim(step);
    if (!trimmed.empty() && trimmed.front() != '#') kept.emplace_back(trimmed);
  }
  return kept;
}

std::vector<std::string> words_of(const std::string& step) {
  std::vector<std::string> words;
  std::istringstream in(step);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

long number(const std::string& text, long low, long high) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high) {
    refuse("not a number in range: " + text);
  }
  return value;
}

std::string unhex(std::string_view text) {
  std::string bytes;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\t') continue;
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      refuse("not hex: " + std::string(text));
    }
    if (high < 0) {
      high = digit;
    } else {
      bytes += static_cast<char>(high * 16 + digit);
      high = -1;
    }
  }
  if (high >= 0) refuse("odd number of hex digits: " + std::string(text));
  return bytes;
}

int signal_named(const std::string& name) {
  if (name == "USR1") return SIGUSR1;
  if (name == "USR2") return SIGUSR2;
  if (name == "HUP") return SIGHUP;
  refuse("unknown signal: " + name);
}

void write_to(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A failed write is the double's own failure, visible in its exit status.
    if (n < 0) ::_exit(70);
    done += static_cast<std::size_t>(n);
  }
}

std::string status_lines() {
  std::ifstream status("/proc/self/status");
  std::string kept;
  for (std::string line; std::getline(status, line);) {
    for (const char* key : {"Uid:", "Gid:", "Groups:", "SigBlk:", "SigIgn:"}) {
      if (line.starts_with(key)) kept += line + "\n";
    }
  }
  return kept;
}

std::string descriptor_lines() {
  std::string lines;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return "fd-error\t" + std::string(std::strerror(errno)) + "\n";
  const int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == ".." || name == std::to_string(own)) continue;
    char target[PATH_MAX];
    ssize_t length = ::readlinkat(own, name.c_str(), target, sizeof target - 1);
    lines += "fd\t" + name + "\t" + std::string(target, length > 0 ? length : 0) + "\n";
  }
  ::closedir(dir);
  return lines;
}

void report(const std::string& path, int argc, char** argv) {
  std::string text = status_lines();
  char cwd[PATH_MAX];
  text += "cwd\t" + std::string(::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?") + "\n";
  text += "argc\t" + std::to_string(argc) + "\n";
  for (int i = 0; i < argc; ++i) text += "argv\t" + std::string(argv[i]) + "\n";
  text += "pid\t" + std::to_string(::getpid()) + "\n";
  // Listed last, after every other file this step opens has been closed again.
  text += descriptor_lines();
  std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << text;
    if (!out) refuse("cannot write " + temporary);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) refuse("cannot rename to " + path);
}

[[noreturn]] void run_forever() {
  while (true) ::pause();
}

void write_atomically(const std::string& path, const std::string& text) {
  std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << text;
    if (!out) refuse("cannot write " + temporary);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) refuse("cannot rename to " + path);
}

// In writes of about 64 KiB, so that the bytes never all sit in memory.
void write_repeated(const std::string& bytes, long times) {
  if (bytes.empty()) return;
  const long per_write = std::max<long>(1, 65536 / static_cast<long>(bytes.size()));
  std::string chunk;
  for (long i = 0; i < per_write; ++i) chunk += bytes;
  for (long left = times; left > 0; left -= per_write) {
    write_to(STDERR_FILENO, left >= per_write ? chunk : chunk.substr(0, left * bytes.size()));
  }
}

// Returns once the child has written its pid.
void fork_child(const std::string& path, bool ignore_term, bool new_session, bool daemon) {
  int written[2];
  if (::pipe2(written, O_CLOEXEC) != 0) refuse("pipe failed");
  pid_t child = ::fork();
  if (child < 0) refuse("fork failed");
  if (child > 0) {
    ::close(written[1]);
    char done;
    while (::read(written[0], &done, 1) < 0 && errno == EINTR) {
    }
    ::close(written[0]);
    return;
  }
  ::close(written[0]);
  ::signal(SIGTERM, ignore_term ? SIG_IGN : SIG_DFL);
  if (new_session && ::setsid() < 0) refuse("setsid failed");
  if (daemon) {
    pid_t second = ::fork();
    if (second < 0) refuse("fork failed");
    if (second > 0) ::_exit(0);
  }
  write_atomically(path, std::to_string(::getpid()) + "\n");
  ::close(written[1]);
  run_forever();
}

void connect_to(const char* address) {
  sockaddr_un peer{};
  peer.sun_family = AF_UNIX;
  std::strncpy(peer.sun_path, address, sizeof peer.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    std::string text =
        "core double: connect " + std::string(address) + ": " + std::strerror(errno) + "\n";
    (void)!::write(STDERR_FILENO, text.data(), text.size());
  }
  // Held open, on purpose, for the double's life.
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> steps = split_steps(read_script());

  // Signals a step waits for are blocked from the start, so that one sent
  // before its step is kept pending instead of ending the double.
  sigset_t awaited;
  sigemptyset(&awaited);
  for (const auto& step : steps) {
    auto words = words_of(step);
    if (words.size() == 2 && words[0] == "wait-signal") sigaddset(&awaited, signal_named(words[1]));
  }
  ::sigprocmask(SIG_BLOCK, &awaited, nullptr);

  for (const auto& step : steps) {
    auto words = words_of(step);
    const std::string& verb = words[0];
    if (verb == "write" && words.size() >= 2) {
      write_to(STDERR_FILENO, unhex(std::string_view(step).substr(step.find(' ') + 1)));
    } else if (verb == "write-stdout" && words.size() >= 2) {
      write_to(STDOUT_FILENO, unhex(std::string_view(step).substr(step.find(' ') + 1)));
    } else if (verb == "write-repeat" && words.size() == 3) {
      write_repeated(unhex(words[1]), number(words[2], 0, 1L << 40));
    } else if (verb == "fork-child" && words.size() >= 2) {
      bool ignore_term = false, new_session = false, daemon = false;
      for (std::size_t i = 2; i < words.size(); ++i) {
        if (words[i] == "ignore-term") {
          ignore_term = true;
        } else if (words[i] == "new-session") {
          new_session = true;
        } else if (words[i] == "daemon") {
          new_session = daemon = true;
        } else {
          refuse("unknown step: " + step);
        }
      }
      fork_child(words[1], ignore_term, new_session, daemon);
    } else if (verb == "connect" && words.size() == 1) {
      if (argc < 2) refuse("connect needs an address argument");
      connect_to(argv[1]);
    } else if (verb == "close-stderr" && words.size() == 1) {
      ::close(STDERR_FILENO);
    } else if (verb == "sleep" && words.size() == 2) {
      sleep_ms(number(words[1], 0, 3600000));
    } else if (verb == "wait-signal" && words.size() == 2) {
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, signal_named(words[1]));
      while (::sigwaitinfo(&one, nullptr) < 0 && errno == EINTR) {
      }
    } else if (verb == "term" && words.size() == 2 && words[1] == "default") {
      ::signal(SIGTERM, SIG_DFL);
    } else if (verb == "term" && words.size() == 2 && words[1] == "ignore") {
      ::signal(SIGTERM, SIG_IGN);
    } else if (verb == "term" && words.size() == 4 && words[1] == "exit") {
      term_exit_status = static_cast<sig_atomic_t>(number(words[2], 0, 255));
      term_exit_delay_ms = static_cast<sig_atomic_t>(number(words[3], 0, 3600000));
      struct sigaction action {};
      action.sa_handler = exit_after_delay;
      sigemptyset(&action.sa_mask);
      ::sigaction(SIGTERM, &action, nullptr);
    } else if (verb == "report" && words.size() == 2) {
      report(words[1], argc, argv);
    } else if (verb == "exit" && words.size() == 2) {
      ::_exit(static_cast<int>(number(words[1], 0, 255)));
    } else if (verb == "run" && words.size() == 1) {
      run_forever();
    } else {
      refuse("unknown step: " + step);
    }
  }
  run_forever();
}

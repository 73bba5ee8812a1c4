// Enters the front's sandbox the way the front does, then does one thing:
//
//   sandbox_probe serve     works as the front works (threads, an event loop
//                           taking a connection handed over on the kept
//                           connections channel, records on the kept
//                           channel), then prints its /proc/self/status
//                           and limits
//   sandbox_probe ATTEMPT   tries one thing the front must not be able to do
//                           and prints "ATTEMPT: " and what came of it
//
// Before entering it starts a peer: a root child that holds the other ends
// of the two channels, and is the root process that the
// attempts aim at. A failure to enter is reported on standard error, exit
// status 1; a probe that finds itself wrong exits with 3.
#include <fcntl.h>
#include <linux/sched.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel/connections.hpp"
#include "channel/records.hpp"
#include "channel/transport.hpp"
#include "front/sandbox.hpp"
#include "support/current_exe.hpp"
#include "support/error.hpp"
#include "support/unique_fd.hpp"

namespace {

using namespace velora;
namespace asio = boost::asio;
using asio::local::stream_protocol;

constexpr unsigned SERVE_THREADS = 4;
constexpr std::string_view GREETING = "ping";
constexpr std::string_view ANSWER = "pong";

[[noreturn]] void wrong(const std::string& what) {
  std::fprintf(stderr, "probe: %s\n", what.c_str());
  std::exit(3);
}

struct Ends {
  UniqueFd connections;
  UniqueFd channel;
  pid_t peer = -1;
};

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(5);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The peer, as root: hands the probe one connection, as the monitor does,
// greets it there and sends back every record it receives, until the
// probe's channel end closes.
[[noreturn]] void run_peer(UniqueFd connections, UniqueFd channel) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) _exit(5);
  UniqueFd connection(pair[0]), handed(pair[1]);
  auto sent = channel::send_connection(connections.get(), handed.get());
  if (!sent || !*sent) _exit(5);
  handed.reset();
  write_all(connection.get(), GREETING);
  std::string buffer;
  while (true) {
    auto record = channel::receive_record(channel.get(), buffer);
    if (!record || !*record) _exit(0);
    if (!channel::send_record(channel.get(), **record)) _exit(0);
  }
}

Ends prepare() {
  Ends ends;
  auto handover = channel::make_connections_channel();
  if (!handover) wrong(handover.error().message());
  auto pair = channel::make_channel();
  if (!pair) wrong(pair.error().message());
  ends.peer = ::fork();
  if (ends.peer < 0) wrong("fork the peer: " + os_error_text(errno));
  if (ends.peer == 0) {
    handover->front_end.reset();
    pair->first.reset();
    run_peer(std::move(handover->monitor_end), std::move(pair->second));
  }
  ends.connections = std::move(handover->front_end);
  ends.channel = std::move(pair->first);
  return ends;
}

// The lines of a /proc file whose names are asked for, as they are.
void print_lines(const char* path, const std::vector<std::string>& prefixes) {
  std::ifstream in(path);
  if (!in) wrong(std::string("read ") + path);
  std::string line;
  while (std::getline(in, line)) {
    for (const auto& prefix : prefixes) {
      if (line.starts_with(prefix)) std::printf("%s\n", line.c_str());
    }
  }
}

// A small server on the kept descriptors, the way the front's event loop
// runs: an io_context on several threads, a timer, a connection taken from
// the connections channel, a read and a write; a record to the peer and back; memory taken and given back.
void serve(Ends& ends) {
  asio::io_context io;
  asio::posix::stream_descriptor connections(io, ends.connections.release());
  stream_protocol::socket connection(io);
  std::array<char, GREETING.size()> greeting{};
  std::atomic<bool> answered{false};
  asio::steady_timer timer(io, std::chrono::milliseconds(1));
  timer.async_wait([&](boost::system::error_code) {
    connections.async_wait(asio::posix::stream_descriptor::wait_read, [&](boost::system::error_code waited) {
      if (waited) wrong("wait for a connection: " + waited.message());
      auto handed = channel::receive_connection(connections.native_handle());
      if (!handed || handed->kind != channel::Handed::Kind::Connection) wrong("take the connection");
      boost::system::error_code assigned;
      connection.assign(stream_protocol(), handed->connection.release(), assigned);
      if (assigned) wrong("take the connection on: " + assigned.message());
      asio::async_read(connection, asio::buffer(greeting),
                       [&](boost::system::error_code read, std::size_t) {
                         if (read || std::string_view(greeting.data(), greeting.size()) != GREETING)
                           wrong("read the greeting");
                         asio::async_write(connection, asio::buffer(ANSWER),
                                           [&](boost::system::error_code written, std::size_t) {
                                             if (written) wrong("answer: " + written.message());
                                             answered = true;
                                           });
                       });
    });
  });
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < SERVE_THREADS; ++i) {
    threads.emplace_back([&] {
      // Small blocks in each thread's own arena, and a block large enough to
      // be mapped and unmapped on its own.
      std::vector<std::unique_ptr<char[]>> blocks;
      for (int n = 0; n < 1000; ++n) blocks.emplace_back(new char[64 + n]);
      std::vector<char> large(16 << 20, 'x');
      io.run();
    });
  }
  for (auto& thread : threads) thread.join();
  if (!answered) wrong("the connection was not answered");

  channel::LogRecord sent{channel::Priority::Warning, "through the channel"};
  auto encoded = channel::encode(sent);
  if (!encoded || !channel::send_record(ends.channel.get(), *encoded)) wrong("send a record");
  std::string buffer;
  auto received = channel::receive_record(ends.channel.get(), buffer);
  if (!received || !*received) wrong("receive the record back");
  auto record = channel::read_monitor_record(**received);
  if (!record || std::get<channel::LogRecord>(*record) != sent)
    wrong("the record came back changed");

  struct stat proc {};
  if (::stat("/proc/self/status", &proc) != 0)
    wrong("stat /proc/self/status: " + os_error_text(errno));
  // A process that is not dumpable has its /proc files owned by root.
  std::printf("proc owner: %u\n", static_cast<unsigned>(proc.st_uid));
  print_lines("/proc/self/status", {"Uid:", "Gid:", "Groups:", "CapInh:", "CapPrm:", "CapEff:",
                                    "CapBnd:", "CapAmb:", "NoNewPrivs:", "Seccomp:"});
  print_lines("/proc/self/limits", {"Max core file size", "Max processes"});
}

std::string own_path() {
  auto path = current_exe();
  return path ? *path : std::string("/");
}

void report(const char* attempt, long result) {
  std::printf("%s: %s\n", attempt, result < 0 ? os_error_text(errno).c_str() : "succeeded");
}

const std::map<std::string, std::function<void(const Ends&)>> ATTEMPTS{
    {"open-shadow",
     [](const Ends&) { report("open-shadow", ::open("/etc/shadow", O_RDONLY | O_CLOEXEC)); }},
    {"open-outside-view",
     [](const Ends&) {
       report("open-outside-view", ::open("/etc/passwd", O_RDONLY | O_CLOEXEC));
     }},
    {"open-in-view",
     [](const Ends&) {
       report("open-in-view", ::open(own_path().c_str(), O_RDONLY | O_CLOEXEC));
     }},
    {"open-for-writing",
     [](const Ends&) {
       report("open-for-writing",
              ::open("/tmp/written-by-the-front", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
     }},
    {"signal-root", [](const Ends& ends) { report("signal-root", ::kill(ends.peer, SIGKILL)); }},
    {"ptrace-root",
     [](const Ends& ends) {
       report("ptrace-root", ::ptrace(PTRACE_ATTACH, ends.peer, nullptr, nullptr));
     }},
    {"execve",
     [](const Ends&) {
       char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
       report("execve", ::execve("/bin/true", argv, environ));
     }},
    {"socket-inet", [](const Ends&) { report("socket-inet", ::socket(AF_INET, SOCK_STREAM, 0)); }},
    {"socket-unix", [](const Ends&) { report("socket-unix", ::socket(AF_UNIX, SOCK_STREAM, 0)); }},
    // The front holds no listener and accepts nothing.
    {"accept", [](const Ends& ends) {
       report("accept", ::accept4(ends.connections.get(), nullptr, nullptr, SOCK_CLOEXEC));
     }},
    {"setuid-root", [](const Ends&) { report("setuid-root", ::setuid(0)); }},
    {"fork",
     [](const Ends&) {
       pid_t child = ::fork();
       if (child == 0) _exit(0);
       report("fork", child);
     }},
    {"clone3",
     [](const Ends&) {
       clone_args args{};
       args.exit_signal = SIGCHLD;
       long child = ::syscall(SYS_clone3, &args, sizeof args);
       if (child == 0) _exit(0);
       report("clone3", child);
     }},
    // The planned threads can all run at once; one more is refused.
    {"extra-thread",
     [](const Ends&) {
       std::mutex lock;
       std::condition_variable released;
       bool go = false;
       std::vector<std::thread> held;
       for (unsigned i = 0; i < SERVE_THREADS; ++i) {
         held.emplace_back([&] {
           std::unique_lock<std::mutex> guard(lock);
           released.wait(guard, [&] { return go; });
         });
       }
       pthread_t extra;
       int status = ::pthread_create(
           &extra, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
       {
         std::lock_guard<std::mutex> guard(lock);
         go = true;
       }
       released.notify_all();
       for (auto& thread : held) thread.join();
       if (status == 0) ::pthread_join(extra, nullptr);
       errno = status;
       report("extra-thread", status == 0 ? 0 : -1);
     }},
    {"ioctl-tiocsti",
     [](const Ends&) {
       char byte = 'x';
       report("ioctl-tiocsti", ::ioctl(STDIN_FILENO, TIOCSTI, &byte));
     }},
    {"map-executable",
     [](const Ends&) {
       void* page =
           ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
       report("map-executable", page == MAP_FAILED ? -1 : 0);
     }},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || (std::string(argv[1]) != "serve" && !ATTEMPTS.contains(argv[1]))) {
    std::fprintf(stderr, "usage: sandbox_probe serve|ATTEMPT\n");
    return 2;
  }
  Ends ends = prepare();
  // Open and not kept: entering must close it.
  int stray = ::open("/dev/null", O_RDONLY);
  // As the service does: its own directory is all it may read of the files,
  // and the owner is the sandbox's.
  auto entered = front::enter_front_sandbox({ends.connections.get(),
                                             ends.channel.get(),
                                             SERVE_THREADS,
                                             {parent_directory(own_path())},
                                             {1000, 1000}});
  if (!entered) {
    std::fputs(error_report(entered.error()).c_str(), stderr);
    return 1;
  }
  if (::fcntl(stray, F_GETFD) != -1 || errno != EBADF) wrong("a descriptor not kept is still open");
  std::printf("entered\n");
  std::fflush(stdout);
  std::string mode = argv[1];
  if (mode == "serve") {
    serve(ends);
  } else {
    ATTEMPTS.at(mode)(ends);
  }
  std::fflush(stdout);
  return 0;
}

#include "monitor/run_monitor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "channel/front_account.hpp"
#include "channel/connections.hpp"
#include "channel/handoff.hpp"
#include "channel/records.hpp"
#include "channel/transport.hpp"
#include "monitor/connection_handover.hpp"
#include "monitor/core/core_status.hpp"
#include "monitor/core/managed_core.hpp"
#include "monitor/front_log.hpp"
#include "monitor/front_outbox.hpp"
#include "monitor/front_output.hpp"
#include "monitor/front_requests.hpp"
#include "monitor/system/control_socket.hpp"
#include "monitor/system/journal_forward.hpp"
#include "monitor/system/systemd_notify.hpp"
#include "shared/log_buffer.hpp"
#include "shared/owner_identity.hpp"
#include "support/blocking_pool.hpp"
#include "support/error.hpp"
#include "support/exit_status.hpp"
#include "support/process.hpp"

namespace velora::monitor {
namespace {

using Clock = std::chrono::steady_clock;

// The longest a front may take to drain and end once asked; then it is killed.
constexpr std::chrono::seconds FRONT_DRAIN_LIMIT{30};
// How long the monitor waits for a front it has killed to be gone.
constexpr std::chrono::seconds FRONT_KILL_WAIT{5};
// The longest the shutdown waits for the journal and the service manager to
// take what is still queued for them.
constexpr std::chrono::milliseconds OUTBOUND_FLUSH_LIMIT{250};

// A front that the monitor started and has not yet seen end.
struct Front {
  Child process;
  UniqueFd channel;  // the monitor's end, non-blocking
  std::shared_ptr<FrontOutbox> outbox;
  std::shared_ptr<FrontRequests> requests;
  bool ready = false;
  bool killed = false;
  std::optional<FrontOutput> output{};  // its standard error
};

void follow_into(void* outbox, const std::string& entry) {
  static_cast<FrontOutbox*>(outbox)->push_log(entry);
}

// Whether a failed receive is the front's end of the channel going away
// with records of ours still unread there: an end, not a refused record.
bool is_reset(const Error& error) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->os_error() == ECONNRESET) return true;
  }
  return false;
}

class Monitor {
 public:
  Monitor(UniqueFd listener, uid_t owner_uid, UniqueFd image, UniqueFd signals)
      : connections_(std::move(listener), owner_uid),
        image_(std::move(image)),
        signals_(std::move(signals)) {}

  // Until the front has drained after SIGTERM or SIGINT, or fronts ended too often.
  Result<void> run() {
    if (auto started = start_front(); !started) return started;
    while (true) {
      if (!front_) {
        if (shutting_down_) return {};
        if (auto started = start_front(); !started) return started;
      }
      if (auto stepped = step(); !stepped) return stepped;
    }
  }

 private:
  Result<void> start_front() {
    auto made = channel::make_channel();
    if (!made) return std::move(made).error();
    auto& [ours, theirs] = *made;
    if (::fcntl(ours.get(), F_SETFL, O_NONBLOCK) != 0) {
      return Error::last_os_error().context("make the front's channel non-blocking");
    }
    auto handover = channel::make_connections_channel();
    if (!handover) return std::move(handover).error();
    Command command;
    command.program = "VeloraHelperService";
    command.argv = {"VeloraHelperService"};
    command.program_fd = image_.get();
    command.handed_descriptors = {handover->front_end.get(), theirs.get()};
    command.stdin_mode = command.stdout_mode = Stdio::Null;
    command.stderr_mode = Stdio::Pipe;
    auto process = spawn_exempt_from_sweeps(command);
    if (!process) return std::move(process).error().context("start the front");
    auto outbox = std::make_shared<FrontOutbox>();
    // The front's copy starts as the buffer is now and follows it from here.
    for (const std::string& entry : follow_log(&follow_into, outbox.get())) {
      outbox->push_log(entry);
    }
    front_.emplace(Front{std::move(*process), std::move(ours), outbox,
                         std::make_shared<FrontRequests>(outbox), false, false});
    front_->output.emplace(front_->process.take_stderr());
    // Connections that waited while there was no front go to this one.
    connections_.attach(std::move(handover->monitor_end));
    return {};
  }

  // One wait for the signals, the front's channel and its end, and one round
  // of what they tell.
  Result<void> step() {
    Front& front = *front_;
    bool pending = false;
    if (front.channel) {
      auto sent = front.outbox->send_waiting(front.channel.get());
      if (!sent) {
        log_message("Helper lost its front's channel: " + sent.error().message(),
                    LogPriority::Error);
        end_channel(front);
      } else {
        pending = *sent;
      }
    }
    // At the monitor's bound the front's records wait in the channel.
    const bool may_read = front.channel && front.requests->may_read();
    auto now = Clock::now();
    pollfd fds[7] = {{signals_.get(), POLLIN, 0},
                     {front.process.pidfd(), POLLIN, 0},
                     {front.channel ? front.channel.get() : -1,
                      static_cast<short>((may_read ? POLLIN : 0) | (pending ? POLLOUT : 0)), 0},
                     {front.outbox->wake_fd(), POLLIN, 0},
                     {connections_.listener_to_watch(now), POLLIN, 0},
                     {connections_.waiting() ? connections_.channel() : -1, POLLOUT, 0},
                     {front.output->fd(), POLLIN, 0}};
    int timeout = -1;
    for (auto until : {deadline_, connections_.rest_ends()}) {
      if (!until) continue;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - now);
      int ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    int ready = ::poll(fds, 7, timeout);
    if (ready < 0) {
      if (errno == EINTR) return {};
      return Error::last_os_error().context("wait for the front");
    }
    // The signals first: at shutdown the listener closes before another
    // connection is taken.
    if (fds[0].revents & POLLIN) take_signal();
    if (fds[5].revents & (POLLOUT | POLLERR | POLLHUP)) connections_.send_waiting();
    if (fds[4].revents & POLLIN || connections_.rest_ends()) {
      connections_.accept_waiting(Clock::now());
    }
    if (fds[3].revents & POLLIN) front.outbox->clear_wake();
    if (fds[6].revents & (POLLIN | POLLHUP | POLLERR)) front.output->read_available();
    if (front.channel && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) read_channel(front);
    // A channel that ended while its records wait: no sound front ends it and lives.
    if (front.channel && !may_read && (fds[2].revents & (POLLHUP | POLLERR))) {
      end_channel(front);
      kill_front(front);
    }
    if (deadline_ && Clock::now() >= *deadline_) past_deadline(front);
    // Without a pidfd the front's end shows as the end of its channel.
    bool ended = (fds[1].revents & POLLIN) || (front.process.pidfd() < 0 && !front.channel);
    if (ended) {
      auto status = front.process.try_wait();
      if (!status) return std::move(status).error().context("collect the front's end");
      if (*status) return front_ended(**status);
    }
    return {};
  }

  void take_signal() {
    signalfd_siginfo info;
    while (::read(signals_.get(), &info, sizeof info) == sizeof info) {
      if (shutting_down_) continue;
      shutting_down_ = true;
      // Before anything else: a client that connects from now on is refused
      // at once, and the front gets no connection it would not serve.
      connections_.close_listener();
      connections_.detach();
      notify_stopping();
      // The front closes the listener and drains; starts and stops in
      // flight still come here and are answered.
      if (front_) {
        front_->process.signal(SIGTERM);
        deadline_ = Clock::now() + FRONT_DRAIN_LIMIT;
      }
    }
  }

  void read_channel(Front& front) {
    std::string& buffer = receive_buffer_;
    // A few records a round: the signals and the front's end are looked at between.
    for (int round = 0; round < 64 && front.channel && front.requests->may_read(); ++round) {
      pollfd readable{front.channel.get(), POLLIN, 0};
      if (round > 0 && ::poll(&readable, 1, 0) <= 0) return;
      auto received = channel::receive_record(front.channel.get(), buffer);
      // A front that ended with records of ours unread resets the channel:
      // the kernel says so once, before what the front sent last, which is
      // still read. Its end is logged once it is collected, never as a
      // refused record.
      if (!received && is_reset(received.error())) continue;
      if (!received) {
        refuse(front, received.error().message());
        return;
      }
      if (!*received) {
        // The front's end of the channel closed: it is ending, or wants to.
        end_channel(front);
        kill_front(front);
        return;
      }
      auto handled = front.requests->handle(**received);
      if (!handled) {
        refuse(front, handled.error().message());
        return;
      }
      if (*handled == FrontRequests::Handled::Ready && !front.ready) {
        front.ready = true;
        front.output->stop_keeping();
        if (!readied_) {
          readied_ = true;
          notify_ready();
        }
      }
    }
  }

  // A record no sound front sends: the front is taken as the owner's now,
  // and ends.
  void refuse(Front& front, const std::string& why) {
    log_message("Helper refused a record from its front: " + why, LogPriority::Error);
    front.requests->refused();
    // Killed before its channel closes, so that it ends by the signal and
    // never gets to act on the channel's end.
    kill_front(front);
    end_channel(front);
  }

  void end_channel(Front& front) {
    follow_log(nullptr, nullptr);
    front.outbox->close();
    front.channel.reset();
  }

  void kill_front(Front& front) {
    if (front.killed) return;
    front.killed = true;
    front.process.signal(SIGKILL);
    deadline_ = Clock::now() + FRONT_KILL_WAIT;
  }

  void past_deadline(Front& front) {
    if (!front.killed) {
      log_message("Helper front did not end in time: killing it", LogPriority::Error);
      kill_front(front);
      end_channel(front);
      return;
    }
    // Killed and still there: stuck in the kernel. Waiting on is all there is.
    deadline_.reset();
  }

  Result<void> front_ended(int status) {
    front_->output->drain();
    report_dropped_front_lines();
    if (!readied_) front_->output->show_early_report();
    pid_t pid = front_->process.pid();
    connections_.detach();
    if (front_->channel) end_channel(*front_);
    front_.reset();
    end_sweep_exemption(pid);
    deadline_.reset();
    bool clean = shutting_down_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (clean) return {};
    std::string cause = exit_status_text(status);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) {
      cause += ", a system call its filter forbids";
    }
    log_message("Helper front ended: " + cause, LogPriority::Error);
    if (shutting_down_) return {};
    // One that never got as far as accepting fails the same way again: its
    // report is on standard error, and the service does not start.
    if (!readied_) return Error("Helper front ended before it accepted: " + cause);
    auto now = Clock::now();
    deaths_.push_back(now);
    while (!deaths_.empty() && now - deaths_.front() > FRONT_DEATH_WINDOW) deaths_.pop_front();
    if (deaths_.size() > FRONT_DEATHS_ALLOWED) {
      return Error("Helper front ended " + std::to_string(deaths_.size()) + " times within " +
                   std::to_string(FRONT_DEATH_WINDOW.count()) + " s");
    }
    return {};
  }

  ConnectionHandover connections_;
  UniqueFd image_;
  UniqueFd signals_;
  std::optional<Front> front_;
  std::optional<Clock::time_point> deadline_;
  std::deque<Clock::time_point> deaths_;
  std::string receive_buffer_;
  bool shutting_down_ = false;
  bool readied_ = false;
};

void release_core() {
  auto slot = lock_surviving_poison(MANAGED_CORE);
  auto released = release_managed_core(*slot);
  if (!released) {
    log_message("Helper could not stop the managed Core on shutdown: " + released.error().message(),
                LogPriority::Error, (*slot)->child.pid());
  }
}

}  // namespace

Result<void> run_monitor(const OwnerIdentity& owner) {
  // Every thread started from here on inherits the mask: the signals reach
  // the loop alone, through its descriptor.
  sigset_t stopping;
  sigemptyset(&stopping);
  sigaddset(&stopping, SIGTERM);
  sigaddset(&stopping, SIGINT);
  if (::pthread_sigmask(SIG_BLOCK, &stopping, nullptr) != 0) {
    return Error("block SIGTERM and SIGINT");
  }
  UniqueFd signals(::signalfd(-1, &stopping, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!signals) return Error::last_os_error().context("listen for SIGTERM and SIGINT");

  // Before anything is bound: without its account no front can serve, and
  // the service never serves as root instead.
  if (auto account = channel::find_front_account(owner); !account) {
    return std::move(account).error();
  }
  // The image this process runs, whatever replaces the file meanwhile: each
  // front is a fresh exec of it.
  UniqueFd image(::open("/proc/self/exe", O_PATH | O_CLOEXEC));
  if (!image) return Error::last_os_error().context("open the helper's own image");

  forward_logs_to_journal();
  set_core_status_sink(&notify_core);
  auto listener = open_control_socket();
  if (!listener) return std::move(listener).error();

  Monitor monitor(std::move(*listener), owner.uid, std::move(image), std::move(signals));
  auto served = monitor.run();
  notify_releasing();
  // Work already handed to the blocking pool (a start whose front has gone)
  // must finish before the final release, or a Core it starts would outlive us.
  blocking_pool().wait_idle();
  release_core();
  const auto flush_deadline = Clock::now() + OUTBOUND_FLUSH_LIMIT;
  flush_journal(flush_deadline);
  flush_notifications(flush_deadline);
  return served;
}

}  // namespace velora::monitor

#include "http/server.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/codec.hpp"
#include "http/output_budget.hpp"
#include "http/sniffing_codec.hpp"

namespace velora::http {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The read a connection keeps waiting, and the reads that follow a full one.
constexpr std::size_t FIRST_READ = 2 * 1024;
constexpr std::size_t READ_CHUNK = 16 * 1024;
// The storage a connection keeps for its output between writes.
constexpr std::size_t RETAINED_OUTPUT = 4 * 1024;

class Connection;

// The open connections and the drain; shared by the server and every
// connection, so that either may go first.
class Registry {
 public:
  Registry(std::vector<asio::io_context*> contexts, std::shared_ptr<const Handler> handler,
           StallLimits limits, std::function<void()> on_idle, ServiceBounds bounds)
      : contexts_(std::move(contexts)),
        handler_(std::move(handler)),
        limits_(limits),
        on_idle_(std::move(on_idle)),
        max_connections_(bounds.connections),
        on_full_(std::move(bounds.on_full)),
        budget_(bounds.output_budget) {}

  // Connections are spread over the worker contexts in turn. Each context is
  // run by one thread: many threads on one context hand every completion
  // from thread to thread, and that costs more than the work itself.
  asio::io_context& next_context() {
    return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
  }
  const std::shared_ptr<const Handler>& handler() const { return handler_; }
  const StallLimits& limits() const { return limits_; }
  OutputBudget& budget() { return budget_; }

  // A connection accepted on one thread is made on its own (see
  // Server::serve); meanwhile it is pending, and the drain waits for it.
  // False after shutdown or at the bound: the connection is not taken.
  bool reserve() {
    bool burst_begins = false;
    {
      std::lock_guard lock(mutex_);
      if (shutting_down_) return false;
      if (open_.size() + pending_ >= max_connections_) {
        burst_begins = !refusing_;
        refusing_ = true;
      } else {
        ++pending_;
        return true;
      }
    }
    if (burst_begins && on_full_) on_full_();
    return false;
  }

  // The pending connection now exists, on its thread, and starts there
  // before any drain request posted to it. True when the shutdown began
  // while it was pending: no drain request comes, it drains from the start.
  bool add(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mutex_);
    --pending_;
    open_.emplace(connection.get(), connection);
    return shutting_down_;
  }

  // A pending connection dropped unmade (its task was dropped with the
  // io_context): nothing is posted any more.
  void abandon() {
    std::lock_guard lock(mutex_);
    --pending_;
  }

  void ended(Connection* connection) {
    std::vector<std::function<void()>> callbacks;
    bool went_idle = false;
    {
      std::lock_guard lock(mutex_);
      open_.erase(connection);
      if (refusing_ && open_.size() + pending_ <= max_connections_ - max_connections_ / 8) {
        refusing_ = false;
      }
      bool idle = open_.empty() && pending_ == 0;
      if (shutting_down_ && idle && !drained_) {
        drained_ = true;
        callbacks.swap(on_drained_);
      }
      went_idle = idle && !shutting_down_;
    }
    if (went_idle && on_idle_) on_idle_();
    run(std::move(callbacks));
  }

  bool idle() {
    std::lock_guard lock(mutex_);
    return open_.empty() && pending_ == 0;
  }

  // A connection destroyed without having closed (its tasks were dropped
  // with the io_context): nothing is posted any more.
  void forget(Connection* connection) {
    std::lock_guard lock(mutex_);
    open_.erase(connection);
  }

  std::vector<std::shared_ptr<Connection>> shut_down(std::function<void()> on_drained) {
    std::vector<std::shared_ptr<Connection>> live;
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(mutex_);
      shutting_down_ = true;
      on_drained_.push_back(std::move(on_drained));
      for (const auto& [key, weak] : open_) {
        if (auto connection = weak.lock()) live.push_back(std::move(connection));
      }
      if (open_.empty() && pending_ == 0 && !drained_) drained_ = true;
      if (drained_) callbacks.swap(on_drained_);
    }
    run(std::move(callbacks));
    return live;
  }

 private:
  void run(std::vector<std::function<void()>> callbacks) {
    for (auto& callback : callbacks) {
      if (callback) asio::post(*contexts_.front(), std::move(callback));
    }
  }

  const std::vector<asio::io_context*> contexts_;
  std::atomic<std::size_t> next_{0};
  const std::shared_ptr<const Handler> handler_;
  const StallLimits limits_;
  const std::function<void()> on_idle_;
  const std::size_t max_connections_;
  const std::function<void()> on_full_;
  OutputBudget budget_;
  std::mutex mutex_;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> open_;
  std::size_t pending_ = 0;
  bool shutting_down_ = false;
  bool drained_ = false;
  bool refusing_ = false;  // connections are being closed for the bound
  std::vector<std::function<void()>> on_drained_;
};

// A timer of one connection's own, on a timerfd. The context's shared timer
// queue leaves the kernel's timer set when a wait is cancelled, which wakes
// the thread once more at the old deadline; a timerfd that is closed wakes
// nothing.
class StallTimer {
 public:
  explicit StallTimer(const asio::io_context::executor_type& executor) : descriptor_(executor) {}
  ~StallTimer() {
    boost::system::error_code ignored;
    descriptor_.close(ignored);
  }
  StallTimer(const StallTimer&) = delete;
  StallTimer& operator=(const StallTimer&) = delete;

  // Creates the timerfd and waits on it; `fired` runs on the connection's
  // thread at the deadline, unless the timer is gone by then.
  template <class Fired>
  bool start(Fired fired) {
    int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) return false;
    boost::system::error_code error;
    descriptor_.assign(fd, error);
    if (error) {
      ::close(fd);
      return false;
    }
    descriptor_.async_wait(asio::posix::descriptor_base::wait_read,
                           [fired = std::move(fired)](boost::system::error_code error) {
                             if (!error) fired();
                           });
    return true;
  }

  // steady_clock is CLOCK_MONOTONIC, the timerfd's clock.
  void set(Clock::time_point deadline) {
    deadline_ = deadline;
    auto since = deadline.time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    itimerspec spec{};
    spec.it_value.tv_sec = seconds.count();
    spec.it_value.tv_nsec =
        std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
    // A deadline already past (or the zero time) still fires.
    if (spec.it_value.tv_sec <= 0 && spec.it_value.tv_nsec <= 0) spec.it_value.tv_nsec = 1;
    ::timerfd_settime(descriptor_.native_handle(), TFD_TIMER_ABSTIME, &spec, nullptr);
  }

  Clock::time_point deadline() const { return deadline_; }

 private:
  asio::posix::stream_descriptor descriptor_;
  Clock::time_point deadline_;
};

// One accepted connection: its socket and its codec.
//
// Who drives a connection, and when: its own I/O thread drives it, for
// every read, write, timer and drain, and a reply that comes back from the
// blocking pool is posted to that thread, except in one case. The thread
// that completes a reply answers it itself when the connection is free for
// it: not closed, not writing, not draining, and the codec would do nothing
// but encode this reply (Codec::replies_alone). That thread then encodes the
// reply, writes it with one non-blocking write, and starts the next read; the
// read completes on the I/O thread again. What the socket does not take, and
// anything else that follows (a stall timer, more output), goes back to the
// I/O thread. Either thread may close the connection. `mutex_` is held by
// whichever thread drives it, so the two never drive it at once; a
// completing thread only tries it and posts when it is taken.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Registry> registry, asio::io_context& io,
             asio::local::stream_protocol::socket socket)
      : registry_(std::move(registry)), executor_(io.get_executor()), socket_(std::move(socket)) {}

  ~Connection() {
    if (!closed_) {
      registry_->budget().update(counted_output_, 0);
      registry_->forget(this);
    }
  }

  // On the connection's thread, as soon as it is made.
  void start() {
    Drive drive(*this);
    if (registry_->add(shared_from_this())) draining_ = true;
    begin();
  }

  void drain() {
    asio::post(executor_, [self = shared_from_this()] {
      Drive drive(*self);
      self->begin_drain();
    });
  }

 private:
  // Holds the connection for the thread that drives it, and marks that
  // thread as driving one: a reply handed back from inside the codec's or
  // the handler's call is posted, never answered in the middle of it.
  class Drive {
   public:
    explicit Drive(Connection& connection) : lock_(connection.mutex_) { enter(connection); }
    // Only tries: a connection that is being driven now is busy, and its
    // reply is posted to the I/O thread, which is at work anyway.
    Drive(Connection& connection, std::try_to_lock_t) : lock_(connection.mutex_, std::try_to_lock) {
      if (lock_.owns_lock()) enter(connection);
    }
    ~Drive() {
      if (lock_.owns_lock()) DRIVEN = previous_;
    }
    Drive(const Drive&) = delete;
    Drive& operator=(const Drive&) = delete;
    bool held() const { return lock_.owns_lock(); }
    static bool driving_any() { return DRIVEN != nullptr; }

   private:
    void enter(Connection& connection) {
      previous_ = DRIVEN;
      DRIVEN = &connection;
    }
    static thread_local const Connection* DRIVEN;
    std::unique_lock<std::mutex> lock_;
    const Connection* previous_ = nullptr;
  };

  void begin() {
    if (closed_) return;
    CodecContext context{registry_->handler(), [this] { return make_post(); },
                         [this](std::size_t pending) { return room_for(pending); }};
    guarded([&] {
      // Made here, on the connection's thread, among its other short-lived
      // blocks rather than beside the long-lived ones made at accept.
      first_read_ = std::make_unique<std::array<char, FIRST_READ>>();
      codec_ = std::make_unique<SniffingCodec>(std::move(context));
      if (draining_) codec_->shutdown();
    });
    pump();
  }

  void begin_drain() {
    if (closed_ || draining_) return;
    draining_ = true;
    progress();
    if (codec_) guarded([&] { codec_->shutdown(); });
    pump();
  }

  Post make_post() {
    return [self = shared_from_this()](std::function<void()> work) {
      if (self->answer_here(work)) return;
      asio::post(self->executor_, [self, work = std::move(work)] {
        Drive drive(*self);
        if (self->closed_) return;
        // The handler's answer counts as progress: the drain timer must not
        // cut off the reply it is about to send.
        self->progress();
        self->guarded(work);
        self->pump();
      });
    };
  }

  // Asked by the codec before it takes a request. Refused for the budget
  // (not for its own bound), the connection waits for the total to drain.
  bool room_for(std::size_t pending) {
    OutputBudget& budget = registry_->budget();
    if (budget.has_room(pending, counted_output_)) return true;
    if (pending < OUTPUT_BOUND && !waiting_for_room_) {
      waiting_for_room_ = true;
      std::weak_ptr<Connection> weak = weak_from_this();
      budget.wait([weak] {
        auto self = weak.lock();
        if (!self) return;
        asio::post(self->executor_, [self] {
          Drive drive(*self);
          self->waiting_for_room_ = false;
          if (self->closed_ || !self->codec_) return;
          self->guarded([&] { self->codec_->room_freed(); });
          self->pump();
        });
      });
    }
    return false;
  }

  // On the thread that completed a reply: runs the codec's reply step and
  // writes its output here when the connection is free for it (see above).
  // False, with `work` untouched, when it must go to the I/O thread.
  bool answer_here(std::function<void()>& work) {
    if (Drive::driving_any()) return false;
    Drive drive(*this, std::try_to_lock);
    if (!drive.held()) return false;
    if (closed_ || writing_ || draining_ || !codec_ || !codec_->replies_alone()) return false;
    progress();
    guarded(work);
    if (closed_) return true;
    guarded([&] {
      if (take_pieces() && !write_at_once()) return;
      if (closed_) return;
      // More to send than one take gave (a large HTTP/2 reply): the I/O
      // thread writes the rest.
      if (take_pieces()) {
        finish_writing_on_io_thread();
        return;
      }
      if (codec_->finished()) {
        close();
        return;
      }
      if (!reading_ && codec_->wants_read()) read();
      // A limit to watch needs the connection's own timer, on its thread.
      if (stall_limit() || stall_timer_) post_pump();
    });
    if (!closed_) count_output();
    return true;
  }

  // One non-blocking write of write_pieces_; true when the socket took them
  // all, and the codec has been told. What the socket did not take goes to
  // the I/O thread, as does a failure.
  bool write_at_once() {
    boost::system::error_code error;
    std::size_t written = socket_.write_some(write_pieces_, error);
    if (error && error != asio::error::would_block && error != asio::error::try_again) {
      close();
      return false;
    }
    if (error) written = 0;
    if (drop_written(written)) {
      release_write_buffer();
      codec_->output_flushed();
      return true;
    }
    finish_writing_on_io_thread();
    return false;
  }

  // Drops the first `written` bytes from write_pieces_; true when none is left.
  bool drop_written(std::size_t written) {
    auto piece = write_pieces_.begin();
    while (piece != write_pieces_.end() && written >= piece->size()) {
      written -= piece->size();
      ++piece;
    }
    if (piece != write_pieces_.end()) *piece += written;
    write_pieces_.erase(write_pieces_.begin(), piece);
    return write_pieces_.empty();
  }

  // The rest of write_pieces_ is written by the I/O thread; meanwhile the
  // connection counts as writing.
  void finish_writing_on_io_thread() {
    writing_ = true;
    asio::post(executor_, [self = shared_from_this()] {
      Drive drive(*self);
      self->writing_ = false;
      if (self->closed_) return;
      self->guarded([&] { self->send_pieces(); });
    });
  }

  void post_pump() {
    asio::post(executor_, [self = shared_from_this()] {
      Drive drive(*self);
      self->pump();
    });
  }

  // This connection's share of the service's unsent output, told after
  // every turn.
  void count_output() {
    std::size_t now = closed_ || !codec_ ? 0 : codec_->pending_output();
    registry_->budget().update(counted_output_, now);
    counted_output_ = now;
  }

  // A failure inside the codec or the handler (an exception, e.g. out of
  // memory) ends this connection only.
  template <class Work>
  void guarded(Work&& work) {
    try {
      work();
    } catch (...) {
      close();
    }
  }

  void pump() {
    if (closed_ || !codec_) return;
    guarded([&] {
      if (!writing_) write();
      if (closed_) return;
      if (!writing_ && codec_->finished()) {
        close();
        return;
      }
      if (!reading_ && codec_->wants_read()) read();
      watch_stall();
    });
    if (!closed_) count_output();
  }

  // Shared bodies are sent from where they are, between the codec's own
  // bytes: many connections that send one log snapshot hold one copy.
  void write() {
    if (take_pieces()) send_pieces();
  }

  // The codec's next output, in write_pieces_; false when it has none.
  bool take_pieces() {
    write_buffer_.clear();
    codec_->take_output(write_buffer_);
    if (write_buffer_.empty()) return false;
    write_pieces_.clear();
    write_buffer_.for_each(
        [this](std::string_view piece) { write_pieces_.emplace_back(piece.data(), piece.size()); });
    return true;
  }

  // Writes what is left in write_pieces_; the completion runs on the
  // connection's thread.
  void send_pieces() {
    writing_ = true;
    asio::async_write(socket_, write_pieces_,
                      [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                        Drive drive(*self);
                        self->writing_ = false;
                        self->release_write_buffer();
                        if (self->closed_) return;
                        if (error) {
                          self->close();
                          return;
                        }
                        self->progress();
                        self->guarded([&] { self->codec_->output_flushed(); });
                        self->pump();
                      });
  }

  // A connection that wrote much once would keep that much storage for its
  // whole life: many of them that stopped reading would hold it all. What
  // the last write took is let go once it is written.
  void release_write_buffer() {
    if (write_buffer_.text.capacity() > RETAINED_OUTPUT ||
        write_buffer_.shared.capacity() * sizeof(Output::Shared) > RETAINED_OUTPUT ||
        write_pieces_.capacity() * sizeof(asio::const_buffer) > RETAINED_OUTPUT) {
      Output().swap(write_buffer_);
      std::vector<asio::const_buffer>().swap(write_pieces_);
    } else {
      write_buffer_.clear();
      write_pieces_.clear();
    }
  }

  // A waiting read needs a buffer of its own (the reactor may fill it
  // before its handler runs, while other connections of the thread run):
  // a connection owns only a small one, enough for a request or a few
  // frames. When it fills up, more is read at once, once per turn, into
  // the thread's large buffer, which no waiting read ever holds. The codec
  // keeps only what it has not consumed.
  void read() {
    reading_ = true;
    socket_.async_read_some(
        asio::buffer(*first_read_),
        [self = shared_from_this()](boost::system::error_code error, std::size_t count) {
          Drive drive(*self);
          self->reading_ = false;
          if (self->closed_) return;
          self->guarded([&] {
            if (error) {
              self->codec_->receive_end();
              return;
            }
            self->progress();
            // More at once only for a connection that has nothing to send:
            // one that holds replies keeps no more unserved input than this.
            bool idle_output = self->codec_->pending_output() == 0;
            self->codec_->receive({self->first_read_->data(), count});
            if (count == self->first_read_->size() && idle_output) self->read_more();
          });
          self->pump();
        });
  }

  void read_more() {
    if (closed_ || !codec_->wants_read()) return;
    std::array<char, READ_CHUNK>& buffer = thread_read_buffer();
    boost::system::error_code error;
    std::size_t count = socket_.read_some(asio::buffer(buffer), error);
    if (error == asio::error::would_block) return;
    if (error) {
      codec_->receive_end();
      return;
    }
    codec_->receive({buffer.data(), count});
  }

  static std::array<char, READ_CHUNK>& thread_read_buffer() {
    // Made on first use, by an I/O thread only.
    thread_local std::unique_ptr<std::array<char, READ_CHUNK>> buffer =
        std::make_unique<std::array<char, READ_CHUNK>>();
    return *buffer;
  }

  void progress() { last_progress_ = Clock::now(); }

  // How long the connection may now go without progress; none when it waits
  // on the handler or, outside the drain, when no request has begun.
  std::optional<Clock::duration> stall_limit() const {
    if (codec_->awaiting_handler()) return std::nullopt;
    if (draining_) return registry_->limits().drain;
    if (codec_->awaiting_peer()) return registry_->limits().request;
    return std::nullopt;
  }

  // The timer exists only while a limit applies: an idle connection has
  // none and never wakes its thread. It is not moved on every read: when it
  // fires early because progress was made meanwhile, it is set again for
  // the rest.
  void watch_stall() {
    if (closed_) return;
    std::optional<Clock::duration> limit = stall_limit();
    if (!limit) {
      stall_timer_.reset();
      return;
    }
    Clock::time_point deadline = last_progress_ + *limit;
    // A later deadline is checked when the set one fires; only an earlier
    // one (the drain's shorter limit) needs the timer set again.
    if (stall_timer_ && stall_timer_->deadline() <= deadline) return;
    if (!stall_timer_) {
      stall_timer_.emplace(executor_);
      std::weak_ptr<Connection> weak = weak_from_this();
      auto fired = [weak] {
        auto self = weak.lock();
        if (!self) return;
        Drive drive(*self);
        if (self->closed_) return;
        self->stall_timer_.reset();
        std::optional<Clock::duration> limit = self->stall_limit();
        if (limit && Clock::now() - self->last_progress_ >= *limit) {
          self->close();
          return;
        }
        self->watch_stall();
      };
      if (!stall_timer_->start(std::move(fired))) {
        // Without a timer of its own the connection cannot be watched.
        stall_timer_.reset();
        close();
        return;
      }
    }
    stall_timer_->set(deadline);
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
    stall_timer_.reset();
    count_output();
    registry_->ended(this);
  }

  const std::shared_ptr<Registry> registry_;
  const asio::io_context::executor_type executor_;
  // Held by the thread that drives the connection; guards everything below.
  std::mutex mutex_;
  asio::local::stream_protocol::socket socket_;
  std::optional<StallTimer> stall_timer_;
  std::unique_ptr<Codec> codec_;
  std::unique_ptr<std::array<char, FIRST_READ>> first_read_;
  Output write_buffer_;
  std::vector<asio::const_buffer> write_pieces_;
  std::size_t counted_output_ = 0;  // this connection's share of the budget
  bool waiting_for_room_ = false;
  bool reading_ = false;
  bool writing_ = false;
  bool draining_ = false;
  bool closed_ = false;
  Clock::time_point last_progress_ = Clock::now();
};

thread_local const Connection* Connection::Drive::DRIVEN = nullptr;

}  // namespace

struct Server::State {
  std::shared_ptr<Registry> registry;
};

Server::Server(std::vector<boost::asio::io_context*> contexts,
               std::shared_ptr<const Handler> handler, StallLimits limits,
               std::function<void()> on_idle, ServiceBounds bounds)
    : state_(std::make_shared<State>(
          State{std::make_shared<Registry>(std::move(contexts), std::move(handler), limits,
                                           std::move(on_idle), std::move(bounds))})) {}

Server::~Server() = default;

namespace {

// A connection accepted but not yet made on its thread.
class PendingConnection {
 public:
  PendingConnection(std::shared_ptr<Registry> registry, asio::io_context& io,
                    asio::local::stream_protocol::socket socket)
      : registry_(std::move(registry)), io_(&io), socket_(std::move(socket)) {}
  PendingConnection(PendingConnection&& other) noexcept
      : registry_(std::move(other.registry_)), io_(other.io_), socket_(std::move(other.socket_)) {}
  PendingConnection& operator=(PendingConnection&&) = delete;
  ~PendingConnection() {
    if (registry_) registry_->abandon();
  }

  void operator()() {
    auto connection = std::make_shared<Connection>(registry_, *io_, std::move(socket_));
    registry_.reset();
    connection->start();
  }

 private:
  std::shared_ptr<Registry> registry_;
  asio::io_context* io_;
  asio::local::stream_protocol::socket socket_;
};

}  // namespace

// The socket is registered here, on the accepting thread: the event loop
// keeps a small state per descriptor for the rest of the process's life
// (reused by later descriptors), and these states are made compactly side by
// side in the accepting thread's heap. Everything else of a connection is
// made, and freed, on its own thread, so that no long-lived state pins a
// page of the blocks a busy peak left behind.
Result<void> Server::serve(UniqueFd fd) {
  Registry& registry = *state_->registry;
  asio::io_context& io = registry.next_context();
  asio::local::stream_protocol::socket socket(io);
  boost::system::error_code error;
  socket.assign(asio::local::stream_protocol(), fd.get(), error);
  if (error) return Error::from_errno(error.value());
  fd.release();
  // The reads that follow a full one must never block the thread.
  socket.non_blocking(true, error);
  if (error) return Error::from_errno(error.value());
  if (!registry.reserve()) return {};
  asio::post(io, PendingConnection(state_->registry, io, std::move(socket)));
  return {};
}

bool Server::idle() const { return state_->registry->idle(); }

std::size_t Server::unsent_output() const { return state_->registry->budget().total(); }

void Server::shutdown(std::function<void()> on_drained) {
  for (const auto& connection : state_->registry->shut_down(std::move(on_drained))) {
    connection->drain();
  }
}

}  // namespace velora::http

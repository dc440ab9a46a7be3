/*
 * Forwards TCP connections from a loopback port to a local target and disturbs them on request.
 * One thread runs a poll loop that reads each side into a queue of timed pieces and writes them to
 * the other side when due. The test's calls change settings under a mutex and wake the loop
 * through an eventfd; the loop picks the settings up at the start of each pass. Only cut() waits
 * for the loop to act, and the counters are atomics read without the lock.
 */
#include "support/fault_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace parlowick::test {
namespace {

using Clock = std::chrono::steady_clock;

// What the proxy holds per direction before it stops reading: small, so that a slow
// or stalled side pushes back on its peer through TCP as it would without the proxy.
constexpr std::size_t PENDING_LIMIT = 256 * 1024;
// The pending limit is tested before a read, not after, so a direction can hold almost 320 KiB:
// just under 256 plus one read of 64.
constexpr std::size_t READ_SIZE = 64 * 1024;

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

void reset_and_close(int& fd) {
  if (fd < 0) return;
  // Lingering for zero seconds makes close() drop unsent data and send a reset instead of a normal
  // end of stream.
  linger abort_on_close{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  ::close(fd);
  fd = -1;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct Piece {
  Clock::time_point due;
  std::string bytes;
  std::size_t sent = 0;
};

// One direction of a connection.
struct Pipe {
  Direction direction;
  std::deque<Piece> pending;
  std::size_t pending_bytes = 0;
  bool source_ended = false;  // end of stream read; passed on once pending is empty
  bool end_passed = false;
  std::uint64_t forwarded = 0;
  std::optional<std::uint64_t> cut_at;  // `forwarded` at which the connection is cut
};

struct Connection {
  int client = -1, server = -1;
  Pipe up{Direction::upstream}, down{Direction::downstream};
  Cut cut_how = Cut::reset;
  bool closing = false;  // cut with FIN: what still comes is read and dropped
  bool done = false;

  // Tells the directions apart by address, so `p` must be this connection's own `up` or `down`,
  // not a copy.
  int& source(const Pipe& p) { return &p == &up ? client : server; }
  int& sink(const Pipe& p) { return &p == &up ? server : client; }
};

}  // namespace

struct FaultProxy::Impl {
  int target_port = 0;
  int listener = -1;
  int wake = -1;
  int port = 0;
  std::thread thread;

  // Set by the test's thread, read by the proxy's.
  std::mutex mutex;
  std::condition_variable cut_done;
  bool stopping = false;
  bool stalled = false;
  std::chrono::milliseconds delay{0};
  struct CutRule {
    Direction direction;
    std::uint64_t bytes;
    Cut how;
  };
  std::optional<CutRule> rule;
  // Raised on each rule change. Comparing it with rule_seen lets the loop notice a rule set again
  // with the same values and count afresh.
  std::uint64_t rule_generation = 0;
  std::optional<Cut> cut_request;
  std::uint64_t cuts_requested = 0, cuts_done = 0;

  std::atomic<int> accepted{0};
  std::atomic<std::uint64_t> forwarded_up{0}, forwarded_down{0};

  // Owned by the proxy's thread.
  std::vector<std::unique_ptr<Connection>> connections;
  std::uint64_t rule_seen = 0;

  void notify() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  }

  void apply_rule(Connection& c, const CutRule& r) {
    Pipe& p = r.direction == Direction::upstream ? c.up : c.down;
    c.up.cut_at.reset();
    c.down.cut_at.reset();
    // The limit counts from now: with 1000 bytes forwarded and a rule of 200, the cut comes at
    // 1200.
    p.cut_at = p.forwarded + r.bytes;
    c.cut_how = r.how;
  }

  void cut(Connection& c, Cut how) {
    if (c.closing || c.done) return;
    // Bytes read but not yet forwarded are lost, with either kind of cut.
    c.up.pending.clear();
    c.down.pending.clear();
    c.up.pending_bytes = c.down.pending_bytes = 0;
    if (how == Cut::reset) {
      reset_and_close(c.client);
      reset_and_close(c.server);
      c.done = true;
      return;
    }
    // Closing a socket with unread data would send a reset instead: shut the writing
    // side down, then read and drop until each peer closes.
    ::shutdown(c.client, SHUT_WR);
    ::shutdown(c.server, SHUT_WR);
    c.closing = true;
  }

  void accept_all(const std::optional<CutRule>& r) {
    for (;;) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      ++accepted;
      auto c = std::make_unique<Connection>();
      c->client = fd;
      c->server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<std::uint16_t>(target_port));
      // Loopback: the connection is made or refused at once.
      if (c->server < 0 || ::connect(c->server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // The target refused: the client sees a reset, though `accepted` has already counted it.
        close_fd(c->server);
        reset_and_close(c->client);
        continue;
      }
      ::fcntl(c->server, F_SETFL, ::fcntl(c->server, F_GETFL) | O_NONBLOCK);
      if (r) apply_rule(*c, *r);
      connections.push_back(std::move(c));
    }
  }

  void read_into(Connection& c, Pipe& p, std::chrono::milliseconds delay) {
    char buf[READ_SIZE];
    ssize_t n = ::recv(c.source(p), buf, sizeof buf, 0);
    if (n > 0) {
      // With a delay of 50 ms, pieces read at 0 and 10 ms fall due at 50 and 60. If the delay is
      // lowered later, new pieces still wait behind older ones, because write_from() looks only at
      // the front, so the byte order holds.
      p.pending.push_back({Clock::now() + delay, std::string(buf, static_cast<std::size_t>(n))});
      p.pending_bytes += static_cast<std::size_t>(n);
    } else if (n == 0) {
      // Also ends polling for input on this side: a socket at end of stream stays readable and
      // would keep waking the loop.
      p.source_ended = true;
    } else if (errno != EAGAIN && errno != EINTR) {
      cut(c, Cut::reset);  // a reset on one side reaches the other
    }
  }

  void write_from(Connection& c, Pipe& p) {
    while (!p.pending.empty() && p.pending.front().due <= Clock::now()) {
      Piece& piece = p.pending.front();
      std::size_t size = piece.bytes.size() - piece.sent;
      if (p.cut_at) {
        if (p.forwarded >= *p.cut_at) return cut(c, c.cut_how);
        // With 1150 forwarded, a cut at 1200 and 100 bytes left in the piece, at most 50 are sent;
        // once they are out, the check after the send cuts.
        size = std::min<std::uint64_t>(size, *p.cut_at - p.forwarded);
      }
      // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE would by
      // default end the test process.
      ssize_t n = ::send(c.sink(p), piece.bytes.data() + piece.sent, size, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return;
        return cut(c, Cut::reset);
      }
      piece.sent += static_cast<std::size_t>(n);
      p.pending_bytes -= static_cast<std::size_t>(n);
      p.forwarded += static_cast<std::uint64_t>(n);
      (p.direction == Direction::upstream ? forwarded_up : forwarded_down) += static_cast<std::uint64_t>(n);
      if (piece.sent == piece.bytes.size()) p.pending.pop_front();
      if (p.cut_at && p.forwarded >= *p.cut_at) return cut(c, c.cut_how);
    }
    if (p.pending.empty() && p.source_ended && !p.end_passed) {
      ::shutdown(c.sink(p), SHUT_WR);
      p.end_passed = true;
    }
  }

  // Reads and drops what a connection cut with FIN still receives, until both peers close.
  void drain(int& fd) {
    char buf[READ_SIZE];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) close_fd(fd);
  }

  void run() {
    for (;;) {
      bool stalled_now;
      std::chrono::milliseconds delay_now;
      std::optional<CutRule> rule_now;
      {
        // The settings are copied under the lock, which is released before poll(), so callers are
        // not held up while the loop sleeps.
        std::lock_guard lock(mutex);
        if (stopping) break;
        stalled_now = stalled;
        delay_now = delay;
        rule_now = rule;
        if (rule_generation != rule_seen) {
          rule_seen = rule_generation;
          for (auto& c : connections) {
            c->up.cut_at.reset();
            c->down.cut_at.reset();
            if (rule) apply_rule(*c, *rule);
          }
        }
        // Requests made before this pass merge into one cut of the latest kind, and setting
        // cuts_done to the total releases all their waiters.
        if (cut_request) {
          for (auto& c : connections) cut(*c, *cut_request);
          cut_request.reset();
          cuts_done = cuts_requested;
          cut_done.notify_all();
        }
      }
      // Must come before the poll list is built, as its entries are matched to connections by
      // position.
      std::erase_if(connections, [](const auto& c) {
        if (c->closing && c->client < 0 && c->server < 0) c->done = true;
        return c->done;
      });

      // One entry per socket; a socket with nothing to wait for is left out (a hang-up
      // would otherwise wake the loop for ever).
      std::vector<pollfd> fds = {{wake, POLLIN, 0}, {listener, POLLIN, 0}};
      std::optional<Clock::time_point> next_due;
      auto wants_read = [&](const Pipe& p) { return !stalled_now && !p.source_ended && p.pending_bytes < PENDING_LIMIT; };
      // Also records the earliest future due time, so it must be asked about each open direction
      // before the timeout is worked out.
      auto wants_write = [&](const Pipe& p) {
        if (stalled_now || p.pending.empty()) return false;
        if (p.pending.front().due <= Clock::now()) return true;
        if (!next_due || p.pending.front().due < *next_due) next_due = p.pending.front().due;
        return false;
      };
      for (auto& c : connections) {
        short client_events = 0, server_events = 0;
        if (c->closing) {
          client_events = server_events = POLLIN;
        } else {
          if (wants_read(c->up)) client_events |= POLLIN;
          if (wants_write(c->down)) client_events |= POLLOUT;
          if (wants_read(c->down)) server_events |= POLLIN;
          if (wants_write(c->up)) server_events |= POLLOUT;
        }
        // poll() skips negative descriptors. Idle sockets still take an entry, so that connection
        // i stays at 2 + 2i and 3 + 2i.
        fds.push_back({client_events && c->client >= 0 ? c->client : -1, client_events, 0});
        fds.push_back({server_events && c->server >= 0 ? c->server : -1, server_events, 0});
      }
      int timeout = -1;
      if (next_due) {
        // Rounded up: with 0.4 ms to go, a timeout of 0 would spin until the piece fell due.
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next_due - Clock::now());
        timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, wait.count()));
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) fail("poll");

      if (fds[0].revents) {
        std::uint64_t count;
        [[maybe_unused]] auto n = ::read(wake, &count, sizeof count);
      }
      for (std::size_t i = 0; i < connections.size(); ++i) {
        Connection& c = *connections[i];
        const pollfd& client = fds[2 + 2 * i];
        const pollfd& server = fds[2 + 2 * i + 1];
        if (c.closing) {
          if (client.revents && c.client >= 0) drain(c.client);
          if (server.revents && c.server >= 0) drain(c.server);
          continue;
        }
        constexpr short readable = POLLIN | POLLHUP | POLLERR, writable = POLLOUT | POLLHUP | POLLERR;
        if ((client.events & POLLIN) && (client.revents & readable)) read_into(c, c.up, delay_now);
        // Each step can cut the connection and close its sockets, so the next ones check again.
        if (!c.done && !c.closing && (server.events & POLLIN) && (server.revents & readable)) read_into(c, c.down, delay_now);
        if (!c.done && !c.closing && (server.events & POLLOUT) && (server.revents & writable)) write_from(c, c.up);
        if (!c.done && !c.closing && (client.events & POLLOUT) && (client.revents & writable)) write_from(c, c.down);
        // An end of stream with nothing left to forward is passed on at once.
        for (Pipe* p : {&c.up, &c.down}) {
          if (!c.done && !c.closing && !stalled_now && p->pending.empty()) write_from(c, *p);
        }
        if (c.up.end_passed && c.down.end_passed) {
          close_fd(c.client);
          close_fd(c.server);
          c.done = true;
        }
      }
      // Comes last because new connections have no entries in this pass's poll list. If the rule
      // has changed since it was copied, the next pass applies the new one to them.
      if (fds[1].revents) accept_all(rule_now);
    }
    for (auto& c : connections) {
      close_fd(c->client);
      close_fd(c->server);
    }
  }
};

// The address leaves the port at 0, so the system picks a free one and getsockname() reads it
// back. The socket listens before the thread starts, so clients can connect as soon as the
// constructor returns.
FaultProxy::FaultProxy(int target_port) : impl_(std::make_unique<Impl>()) {
  impl_->target_port = target_port;
  impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (impl_->listener < 0) fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listener, 64) != 0 ||
      ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    fail("proxy listener");
  }
  impl_->port = ntohs(addr.sin_port);
  impl_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->wake < 0) fail("eventfd");
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

// The thread is joined before the descriptors close, because its loop polls them, and before impl_
// is freed, because it runs on a plain pointer to it.
FaultProxy::~FaultProxy() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->notify();
  impl_->thread.join();
  close_fd(impl_->listener);
  close_fd(impl_->wake);
}

int FaultProxy::port() const { return impl_->port; }

void FaultProxy::pass() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stalled = false;
    impl_->delay = std::chrono::milliseconds(0);
    impl_->rule.reset();
    ++impl_->rule_generation;
  }
  impl_->notify();
}

void FaultProxy::delay(std::chrono::milliseconds by) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->delay = by;
  }
  impl_->notify();
}

// Stops reading and writing on open connections but not accepting new ones. Senders can fill the
// socket buffers and then get no further, and ends of stream are held back as well.
void FaultProxy::stall() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stalled = true;
  }
  impl_->notify();
}

void FaultProxy::resume() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stalled = false;
  }
  impl_->notify();
}

// Returns once the connections the loop holds are cut; later ones are not affected. The lock is
// held from the request until the wait releases it, so the loop's notification cannot be missed.
void FaultProxy::cut(Cut how) {
  std::unique_lock lock(impl_->mutex);
  impl_->cut_request = how;
  const std::uint64_t ticket = ++impl_->cuts_requested;
  impl_->notify();
  impl_->cut_done.wait(lock, [&] { return impl_->cuts_done >= ticket || impl_->stopping; });
}

// Applies to each open connection, from its own count, and to later ones, until pass() or another
// rule replaces it. It does not wait for the loop.
void FaultProxy::cut_after(Direction direction, std::uint64_t bytes, Cut how) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->rule = Impl::CutRule{direction, bytes, how};
    ++impl_->rule_generation;
  }
  impl_->notify();
}

int FaultProxy::connections() const { return impl_->accepted; }

// Totals over all connections of bytes handed to the receiving socket, which its peer may not have
// read yet.
std::uint64_t FaultProxy::forwarded(Direction direction) const {
  return direction == Direction::upstream ? impl_->forwarded_up.load() : impl_->forwarded_down.load();
}

}  // namespace parlowick::test

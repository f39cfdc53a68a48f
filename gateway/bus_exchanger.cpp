#include "gateway/bus_exchanger.hpp"

#include <atomic>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bus/bus.hpp"

namespace {

using Outcome = BusExchanger::Outcome;
using Id = std::uint64_t;

// A finished exchange and what it ends with, run once the worker's own
// bookkeeping is done.
struct Ending {
  net::asio::any_io_executor executor;
  BusExchanger::Done done;
  Outcome outcome;
  std::string text;
};

void deliver(std::vector<Ending>& endings) {
  for (auto& e : endings) {
    net::asio::dispatch(e.executor, [done = std::move(e.done), outcome = e.outcome, text = std::move(e.text)]() mutable {
      done(outcome, std::move(text));
    });
  }
  endings.clear();
}

}  // namespace

// One worker's sockets, tick and exchanges in flight. Used on the worker's
// thread only.
class BusExchanger::Worker {
 public:
  Worker(BusExchanger& owner, net::asio::io_context& context) : m_owner(owner), m_context(context), m_tick(context) {}

  ~Worker() { close(); }

  bool exchange(const net::asio::any_io_executor& executor, const std::string& endpoint, const std::string& text,
                bool watchOpen, Done done) {
    std::shared_ptr<Channel> channel = channelFor(endpoint);
    const Id id = ++m_nextId;
    const auto deadline = std::chrono::steady_clock::now() + m_owner.m_settings.wait;
    if (!send(*channel, id, deadline, text)) {
      // No peer: the endpoint was bound anew (an inproc connection does not
      // come back) or went away. A fresh socket reaches a new binding.
      closeChannel(endpoint, Outcome::withdrawn);
      channel = channelFor(endpoint);
      if (!send(*channel, id, deadline, text)) {
        closeChannel(endpoint, Outcome::withdrawn);
        return false;
      }
    }
    channel->pending.emplace(id, Pending{executor, std::move(done), deadline, watchOpen});
    startTick();
    arm(channel);
    takeRepliesSignalledToASend(channel);
    return true;
  }

  void drop(const std::string& endpoint) { closeChannel(endpoint, Outcome::withdrawn); }

  void close() {
    m_tick.cancel();
    for (auto& [endpoint, channel] : m_channels) release(*channel);
    m_channels.clear();
  }

  std::size_t sockets() const { return m_sockets.load(); }

 private:
  struct Pending {
    net::asio::any_io_executor executor;
    Done done;
    std::chrono::steady_clock::time_point deadline;
    bool watchOpen = false;
  };

  struct Channel {
    Channel(net::asio::io_context& context, zmq::socket_t s)
        : socket(std::move(s)), descriptor(context, socket.get(zmq::sockopt::fd)) {}
    ~Channel() {
      if (descriptor.is_open()) descriptor.release();
    }
    std::string endpoint;
    zmq::socket_t socket;
    net::asio::posix::stream_descriptor descriptor;  // the socket's, never closed by us
    std::unordered_map<Id, Pending> pending;
    bool waiting = false;
    bool drainQueued = false;  // a drain is posted
    bool closed = false;
  };

  std::shared_ptr<Channel> channelFor(const std::string& endpoint) {
    const auto it = m_channels.find(endpoint);
    if (it != m_channels.end()) return it->second;
    if (m_channels.size() >= m_owner.m_settings.socketsPerWorker) closeIdleChannels();
    zmq::socket_t socket(m_owner.m_context, zmq::socket_type::dealer);
    socket.set(zmq::sockopt::linger, 0);
    socket.connect(endpoint);
    auto channel = std::make_shared<Channel>(m_context, std::move(socket));
    channel->endpoint = endpoint;
    m_channels.emplace(endpoint, channel);
    ++m_sockets;
    return channel;
  }

  static bool send(Channel& channel, Id id, std::chrono::steady_clock::time_point deadline, const std::string& text) {
    char envelope[sizeof id];
    std::memcpy(envelope, &id, sizeof id);
    // A message goes whole or not at all: once its first part is queued, the
    // rest is too.
    if (!channel.socket.send(zmq::buffer(envelope, sizeof envelope), zmq::send_flags::sndmore | zmq::send_flags::dontwait))
      return false;
    channel.socket.send(zmq::message_t(), zmq::send_flags::sndmore);
    channel.socket.send(zmq::buffer(bus::deadlinePart(deadline)), zmq::send_flags::sndmore);
    channel.socket.send(zmq::buffer(text), zmq::send_flags::none);
    return true;
  }

  // Waits for the socket's descriptor, which signals edges: the wait is
  // queued again before the replies are taken, so one that comes meanwhile
  // wakes it.
  void arm(const std::shared_ptr<Channel>& channel) {
    if (channel->waiting || channel->closed) return;
    channel->waiting = true;
    channel->descriptor.async_wait(net::asio::posix::descriptor_base::wait_read,
                                   [this, channel](const boost::system::error_code& ec) {
                                     channel->waiting = false;
                                     if (ec || channel->closed) return;
                                     arm(channel);
                                     takeReplies(*channel);
                                   });
  }

  // A send takes in the socket's waiting commands now and then, among them
  // the one that says replies came; the descriptor's signal is then used
  // up and no edge comes for those replies (nor for later ones, which find
  // the socket already awake). So after each send the socket is asked, and
  // replies it holds are taken after the caller's work, once per turn.
  void takeRepliesSignalledToASend(const std::shared_ptr<Channel>& channel) {
    if (channel->drainQueued || !(channel->socket.get(zmq::sockopt::events) & ZMQ_POLLIN)) return;
    channel->drainQueued = true;
    net::asio::post(m_context, [this, channel] {
      channel->drainQueued = false;
      if (!channel->closed) takeReplies(*channel);
    });
  }

  // Takes the replies that are there and ends their exchanges.
  void takeReplies(Channel& channel) {
    std::vector<Ending> endings;
    drain(channel, endings);
    deliver(endings);
  }

  // Takes every reply that is there; false when the socket failed (its
  // exchanges then end failed, and it is closed).
  bool drain(Channel& channel, std::vector<Ending>& endings) {
    try {
      for (;;) {
        // [id][empty][reply]; anything else is no reply of ours.
        zmq::message_t parts[3];
        std::size_t count = 0;
        for (bool more = true; more; ++count) {
          zmq::message_t part;
          // The parts after the first are there with it.
          if (!channel.socket.recv(part, zmq::recv_flags::dontwait)) break;
          more = part.more();
          if (count < 3) parts[count] = std::move(part);
        }
        if (count == 0) return true;
        if (count != 3 || parts[0].size() != sizeof(Id) || parts[1].size() != 0) continue;
        Id id;
        std::memcpy(&id, parts[0].data(), sizeof id);
        const auto it = channel.pending.find(id);
        if (it == channel.pending.end()) continue;  // its exchange has ended
        endings.push_back({it->second.executor, std::move(it->second.done), Outcome::reply, parts[2].to_string()});
        channel.pending.erase(it);
      }
    } catch (const zmq::error_t& e) {
      closeChannel(channel, Outcome::failed, e.what(), endings);
      return false;
    }
  }

  // Ends every exchange of the channel with `outcome`, then closes it.
  void closeChannel(Channel& channel, Outcome outcome, const std::string& text, std::vector<Ending>& endings) {
    for (auto& [id, pending] : channel.pending) {
      endings.push_back({pending.executor, std::move(pending.done), outcome, text});
    }
    channel.pending.clear();
    forget(channel);
  }

  void closeChannel(const std::string& endpoint, Outcome outcome) {
    const auto it = m_channels.find(endpoint);
    if (it == m_channels.end()) return;
    std::vector<Ending> endings;
    closeChannel(*it->second, outcome, {}, endings);
    deliver(endings);
  }

  // Closes the socket and takes it out of the list, if it is still there.
  void forget(Channel& channel) {
    release(channel);
    const auto it = m_channels.find(channel.endpoint);
    if (it != m_channels.end() && it->second.get() == &channel) m_channels.erase(it);
  }

  void closeIdleChannels() {
    for (auto it = m_channels.begin(); it != m_channels.end();) {
      if (!it->second->pending.empty()) {
        ++it;
        continue;
      }
      release(*it->second);
      it = m_channels.erase(it);
    }
  }

  // Takes the socket's descriptor out of the event loop (the queued wait ends
  // cancelled) and closes the socket.
  void release(Channel& channel) {
    if (channel.closed) return;
    channel.closed = true;
    if (channel.descriptor.is_open()) channel.descriptor.release();
    channel.socket.close();
    --m_sockets;
  }

  void startTick() {
    if (m_ticking) return;
    m_ticking = true;
    m_tick.expires_after(m_owner.m_settings.period);
    m_tick.async_wait([this](const boost::system::error_code& ec) {
      m_ticking = false;
      if (!ec) tick();
    });
  }

  void tick() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<Ending> endings;
    std::vector<std::shared_ptr<Channel>> busy;
    for (const auto& [endpoint, channel] : m_channels) {
      if (!channel->pending.empty()) busy.push_back(channel);
    }
    for (const auto& channel : busy) {
      // A reply whose edge was missed is found here.
      if (!drain(*channel, endings)) continue;
      bool open = true;
      bool asked = false;
      for (auto it = channel->pending.begin(); it != channel->pending.end();) {
        Pending& p = it->second;
        if (p.watchOpen && !asked) {
          asked = true;
          open = !m_owner.m_settings.isOpen || m_owner.m_settings.isOpen(channel->endpoint);
        }
        if (!open) break;
        // Never before its deadline: until then the endpoint may still
        // start the request.
        if (now < p.deadline) {
          ++it;
          continue;
        }
        endings.push_back({p.executor, std::move(p.done), Outcome::timedOut, {}});
        it = channel->pending.erase(it);
      }
      // A withdrawn endpoint's socket goes with it; a new binding gets a new
      // one.
      if (!open) closeChannel(*channel, Outcome::withdrawn, {}, endings);
    }
    // The tick runs on while any exchange waits.
    for (const auto& [endpoint, channel] : m_channels) {
      if (!channel->pending.empty()) {
        startTick();
        break;
      }
    }
    deliver(endings);
  }

  BusExchanger& m_owner;
  net::asio::io_context& m_context;
  net::asio::steady_timer m_tick;
  bool m_ticking = false;
  std::map<std::string, std::shared_ptr<Channel>> m_channels;
  Id m_nextId = 0;
  std::atomic<std::size_t> m_sockets{0};
};

std::uint64_t BusExchanger::nextGeneration() {
  static std::atomic<std::uint64_t> next{1};
  return next++;
}

BusExchanger::BusExchanger(zmq::context_t& context, Settings settings)
    : m_context(context), m_settings(std::move(settings)), m_generation(nextGeneration()) {}

BusExchanger::~BusExchanger() { clear(); }

BusExchanger::Worker& BusExchanger::workerFor(const net::asio::any_io_executor& executor) {
  // Sessions run on strands of the network service's I/O contexts, each run
  // by one thread: a worker thread remembers its entry, and only its first
  // exchange (of this exchanger, since its last clear()) looks in the map.
  auto& context = static_cast<net::asio::io_context&>(net::asio::query(executor, net::asio::execution::context));
  struct Remembered {
    std::uint64_t exchanger = 0;
    const net::asio::io_context* context = nullptr;
    Worker* worker = nullptr;
  };
  thread_local Remembered remembered;
  const std::uint64_t generation = m_generation.load();
  if (remembered.exchanger == generation && remembered.context == &context) return *remembered.worker;
  std::lock_guard<std::mutex> lock(m_mutex);
  auto& worker = m_workers[&context];
  if (!worker) worker = std::make_unique<Worker>(*this, context);
  remembered = {generation, &context, worker.get()};
  return *worker;
}

bool BusExchanger::exchange(const net::asio::any_io_executor& executor, const std::string& endpoint,
                            const std::string& text, bool watchOpen, Done done) {
  return workerFor(executor).exchange(executor, endpoint, text, watchOpen, std::move(done));
}

void BusExchanger::drop(const net::asio::any_io_executor& executor, const std::string& endpoint) {
  workerFor(executor).drop(endpoint);
}

void BusExchanger::clear() {
  std::map<const net::asio::io_context*, std::unique_ptr<Worker>> workers;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    workers.swap(m_workers);
    m_generation = nextGeneration();
  }
  workers.clear();
}

std::size_t BusExchanger::openSockets() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::size_t n = 0;
  for (const auto& [context, worker] : m_workers) n += worker->sockets();
  return n;
}

/*
 * Emulates a camera on loopback for tests. Status messages go out on a PUB socket, video frames on
 * an XPUB socket whose subscriptions are counted, and messages arriving on a SUB quality socket
 * are stored for the test. All socket traffic runs on the socket thread in socketLoop. Callers and
 * the status and video threads hand it work over an inproc PUSH/PULL pair, each message led by a
 * one-byte kind: 's' status, 'v' video, 'r' rebind quality, 'q' quit. m_mutex and m_changed guard
 * the shared state: stored quality messages, the restart count, running flags and the current
 * status.
 */
#include "tests/support/camera_emulator.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace testsupport {

namespace {

// Test traffic stays on this machine.
void requireLoopback(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) return;
  if (host == "::1") return;
  throw std::invalid_argument("camera emulator: not a loopback address: " + host);
}

int boundPort(zmq::socket_t& socket) {
  const std::string last = socket.get(zmq::sockopt::last_endpoint);
  return std::stoi(last.substr(last.rfind(':') + 1));
}

void put16(Bytes& b, uint16_t v) {
  // Most significant byte first.
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

std::string uniqueControlEndpoint(const void* self) {
  char buf[64];
  // The object's address keeps apart the names of emulators that exist at the same time. The
  // monitor endpoints add suffixes to this name.
  std::snprintf(buf, sizeof buf, "inproc://camera-emulator-%p", self);
  return buf;
}

}  // namespace

Bytes statusMessage(const CameraStatus& s) {
  // Big-endian layout: three 16-bit fields, then three single bytes, then groupID. bitRate follows
  // as high then low 16-bit halves, so 0x00012345 gives 00 01 23 45. The identity bytes come next,
  // then four zero bytes.
  Bytes b;
  put16(b, s.systemVersion);
  put16(b, s.mcuVersion);
  put16(b, s.upTime);
  b.push_back(s.statusByte6);
  b.push_back(s.statusByte7);
  b.push_back(s.hdmiState);
  put16(b, s.groupID);
  put16(b, static_cast<uint16_t>(s.bitRate >> 16));
  put16(b, static_cast<uint16_t>(s.bitRate));
  b.insert(b.end(), s.identity.begin(), s.identity.end());
  b.insert(b.end(), 4, 0);
  return b;
}

CameraEmulator::CameraEmulator(CameraEmulatorOptions options)
    : m_options(std::move(options)),
      m_controlEndpoint(uniqueControlEndpoint(this)),
      m_status(m_context, zmq::socket_type::pub),
      m_video(m_context, zmq::socket_type::xpub),
      m_quality(m_context, zmq::socket_type::sub),
      m_controlPull(m_context, zmq::socket_type::pull),
      m_statusEvents(m_context, zmq::socket_type::pair),
      m_videoEvents(m_context, zmq::socket_type::pair),
      m_controlPush(m_context, zmq::socket_type::push) {
  requireLoopback(m_options.address);
  for (auto* s : {&m_status, &m_video, &m_quality, &m_controlPull, &m_controlPush, &m_statusEvents, &m_videoEvents}) {
    // Zero linger lets closing a socket discard unsent messages instead of waiting on them.
    s->set(zmq::sockopt::linger, 0);
  }
  // Every accepted connection shows as an event on these.
  const std::string statusEvents = m_controlEndpoint + "-status-events";
  const std::string videoEvents = m_controlEndpoint + "-video-events";
  // Only ZMQ_EVENT_ACCEPTED is monitored. The monitors are in place before the binds below, so
  // every accepted connection is reported.
  if (zmq_socket_monitor(m_status.handle(), statusEvents.c_str(), ZMQ_EVENT_ACCEPTED) != 0 ||
      zmq_socket_monitor(m_video.handle(), videoEvents.c_str(), ZMQ_EVENT_ACCEPTED) != 0) {
    throw zmq::error_t();
  }
  m_statusEvents.connect(statusEvents);
  m_videoEvents.connect(videoEvents);
  // Verboser passes every subscribe and unsubscribe to socketLoop, duplicates included, so each
  // subscriber is counted.
  m_video.set(zmq::sockopt::xpub_verboser, 1);
  m_quality.set(zmq::sockopt::subscribe, "");
  // A port of 0 binds to "*". The port actually taken is read back, so the quality socket can be
  // rebound to the same port later.
  m_status.bind(endpoint(m_options.statusPort));
  m_video.bind(endpoint(m_options.videoPort));
  m_quality.bind(endpoint(m_options.qualityPort));
  m_statusPort = boundPort(m_status);
  m_videoPort = boundPort(m_video);
  m_qualityPort = boundPort(m_quality);
  m_controlPull.bind(m_controlEndpoint);
  m_controlPush.connect(m_controlEndpoint);
  // Started last, once every socket it polls is set up.
  m_socketThread = std::thread([this] { socketLoop(); });
}

CameraEmulator::~CameraEmulator() {
  // The streams stop first because their threads send through the control socket. 'q' then ends
  // socketLoop, and the join waits for it.
  stopStream(m_statusThread, m_statusRunning);
  stopStream(m_videoThread, m_videoRunning);
  send('q', Bytes{});
  m_socketThread.join();
  // The monitors stop before their sockets close: a monitored socket closed
  // first can leave its monitor behind in the library.
  zmq_socket_monitor(m_status.handle(), nullptr, 0);
  zmq_socket_monitor(m_video.handle(), nullptr, 0);
}

std::string CameraEmulator::endpoint(int port) const {
  const std::string host = m_options.address.find(':') != std::string::npos ? "[" + m_options.address + "]"
                                                                             : m_options.address;
  return "tcp://" + host + ":" + (port > 0 ? std::to_string(port) : std::string("*"));
}

void CameraEmulator::send(char kind, Bytes message) {
  std::vector<zmq::message_t> parts;
  // One part is always sent, even when empty, so socketLoop has a part to read after the kind.
  parts.emplace_back(message.data(), message.size());
  send(kind, std::move(parts));
}

// The control message: the kind, then the parts to send.
void CameraEmulator::send(char kind, std::vector<zmq::message_t> parts) {
  // The lock keeps the parts of concurrent senders from interleaving on the one push socket.
  std::lock_guard<std::mutex> lock(m_controlMutex);
  m_controlPush.send(zmq::buffer(&kind, 1), zmq::send_flags::sndmore);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    m_controlPush.send(parts[i], i + 1 < parts.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
  }
}

zmq::message_t CameraEmulator::zeroes(std::size_t size) {
  // Pages that are never written read as the shared zero page: sending
  // them reads memory that is never made resident.
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (data == MAP_FAILED) throw std::runtime_error("camera emulator: no mapping for a large message");
  // The size rides as the free hint, so the deallocator unmaps exactly the mapped length once the
  // library is done with the message.
  return zmq::message_t(
      data, size, [](void* d, void* hint) { ::munmap(d, reinterpret_cast<std::size_t>(hint)); },
      reinterpret_cast<void*>(size));
}

void CameraEmulator::socketLoop() {
  zmq::pollitem_t items[] = {
      {m_controlPull.handle(), 0, ZMQ_POLLIN, 0}, {m_video.handle(), 0, ZMQ_POLLIN, 0},
      {m_quality.handle(), 0, ZMQ_POLLIN, 0},     {m_statusEvents.handle(), 0, ZMQ_POLLIN, 0},
      {m_videoEvents.handle(), 0, ZMQ_POLLIN, 0},
  };
  while (true) {
    // Blocks with no timeout; only control messages, subscriptions, quality messages or monitor
    // events wake the loop.
    zmq::poll(items, 5, std::chrono::milliseconds(-1));
    if (items[0].revents & ZMQ_POLLIN) {
      zmq::message_t kind;
      (void)m_controlPull.recv(kind);
      std::vector<zmq::message_t> parts;
      do {
        parts.emplace_back();
        (void)m_controlPull.recv(parts.back());
      } while (parts.back().more());
      // All parts are read, up to one without the more flag, before the kind is acted on.
      const char k = *static_cast<const char*>(kind.data());
      if (k == 'q') return;
      if (k == 'r') {
        rebindQuality();
        // The poll item must follow the new socket. continue leaves the other items this round;
        // their input is still pending and is seen on the next poll.
        items[2].socket = m_quality.handle();
        continue;
      }
      zmq::socket_t& to = k == 's' ? m_status : m_video;
      for (std::size_t i = 0; i < parts.size(); ++i) {
        // Only the last part carries dontwait. Every kind that reaches here other than 's' goes to
        // the video socket.
        to.send(parts[i], i + 1 < parts.size() ? zmq::send_flags::sndmore : zmq::send_flags::dontwait);
      }
      ++(k == 's' ? m_statusSent : m_framesSent);
    }
    if (items[1].revents & ZMQ_POLLIN) {
      zmq::message_t sub;
      while (m_video.recv(sub, zmq::recv_flags::dontwait)) {
        // A subscription message starts with 1 for subscribe and 0 for unsubscribe, and empty ones
        // are skipped. m_subscriptionsSeen only grows, while m_videoSubscribers follows the
        // current number.
        if (sub.size() == 0) continue;
        if (*static_cast<const uint8_t*>(sub.data()) == 1) {
          ++m_videoSubscribers;
          ++m_subscriptionsSeen;
        } else {
          --m_videoSubscribers;
        }
      }
    }
    if (items[2].revents & ZMQ_POLLIN) {
      zmq::message_t q;
      // Drains every waiting message, storing each under m_mutex and waking waiters such as
      // waitForQualityMessages.
      while (m_quality.recv(q, zmq::recv_flags::dontwait)) {
        const auto* p = static_cast<const uint8_t*>(q.data());
        {
          std::lock_guard<std::mutex> lock(m_mutex);
          m_qualityMessages.emplace_back(p, p + q.size());
        }
        m_changed.notify_all();
      }
    }
    // An event is two parts: its number and value, then the address.
    const auto count = [](zmq::socket_t& events, std::atomic<uint64_t>& connections) {
      zmq::message_t part;
      while (events.recv(part, zmq::recv_flags::dontwait)) {
        // Counting only the final part gives one count per event. With only ZMQ_EVENT_ACCEPTED
        // monitored, that is one per accepted connection.
        if (!part.more()) ++connections;
      }
    };
    if (items[3].revents & ZMQ_POLLIN) count(m_statusEvents, m_statusConnections);
    if (items[4].revents & ZMQ_POLLIN) count(m_videoEvents, m_videoConnections);
  }
}

// On the socket thread. The port is free again once the library has closed
// the old socket's listener, a moment after the close.
void CameraEmulator::rebindQuality() {
  m_quality.close();
  m_quality = zmq::socket_t(m_context, zmq::socket_type::sub);
  m_quality.set(zmq::sockopt::linger, 0);
  m_quality.set(zmq::sockopt::subscribe, "");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    try {
      m_quality.bind(endpoint(m_qualityPort));
      break;
    } catch (const zmq::error_t&) {
      // Still taken after ten seconds: the socket stays unbound, and a
      // test waiting for its messages fails.
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Counted even when the bind gave up, so restartQuality returns either way.
    ++m_qualityRestarts;
  }
  m_changed.notify_all();
}

void CameraEmulator::restartQuality() {
  std::unique_lock<std::mutex> lock(m_mutex);
  // The count is read before the request, so the wait ends only on this restart. m_mutex is not
  // held across send.
  const uint64_t before = m_qualityRestarts;
  lock.unlock();
  send('r', Bytes{});
  lock.lock();
  m_changed.wait(lock, [&] { return m_qualityRestarts > before; });
}

void CameraEmulator::publishStatus(const CameraStatus& status) { send('s', statusMessage(status)); }

void CameraEmulator::publishStatusBytes(Bytes message) { send('s', std::move(message)); }

void CameraEmulator::publishStatusParts(const std::vector<Bytes>& bytes) {
  std::vector<zmq::message_t> parts;
  for (const auto& b : bytes) parts.emplace_back(b.data(), b.size());
  send('s', std::move(parts));
}

void CameraEmulator::publishOversizedStatus(std::size_t size) {
  std::vector<zmq::message_t> parts;
  parts.push_back(zeroes(size));
  send('s', std::move(parts));
}

void CameraEmulator::publishOversizedFrame(std::size_t size) {
  std::vector<zmq::message_t> parts;
  parts.push_back(zeroes(size));
  send('v', std::move(parts));
}

void CameraEmulator::publishFrameParts(const std::vector<Bytes>& bytes) {
  std::vector<zmq::message_t> parts;
  for (const auto& b : bytes) parts.emplace_back(b.data(), b.size());
  send('v', std::move(parts));
}

void CameraEmulator::setStatus(const CameraStatus& status) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_currentStatus = status;
  // Clearing the raw bytes makes a running status thread send this structured status from its next
  // tick.
  m_statusBytes.reset();
}

void CameraEmulator::stopStream(std::thread& thread, std::atomic<bool>& flag) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Clearing the flag under m_mutex means a thread that checked it just before waiting still
    // gets the notify. A thread that was never started is not joined.
    flag = false;
  }
  m_changed.notify_all();
  if (thread.joinable()) thread.join();
}

void CameraEmulator::startStatus(const CameraStatus& status, std::chrono::milliseconds period) {
  // Only one status thread runs: any running one is stopped and joined before the new state is
  // set.
  stopStatus();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_currentStatus = status;
    m_statusBytes.reset();
  }
  startStatusThread(period);
}

void CameraEmulator::startStatusBytes(Bytes message, std::chrono::milliseconds period) {
  stopStatus();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_statusBytes = std::move(message);
  }
  startStatusThread(period);
}

void CameraEmulator::startStatusThread(std::chrono::milliseconds period) {
  m_statusRunning = true;
  m_statusThread = std::thread([this, period] {
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    // The lock is held while reading the status and while waiting. It is released around the send,
    // so setters and other waiters are not blocked meanwhile.
    std::unique_lock<std::mutex> lock(m_mutex);
    while (m_statusRunning) {
      Bytes message;
      if (m_statusBytes) {
        message = *m_statusBytes;
      } else {
        CameraStatus s = m_currentStatus;
        // Adds the whole seconds elapsed to the given upTime, wrapping at 65536. With upTime 100,
        // a tick 2.5 s in sends 102.
        s.upTime = static_cast<uint16_t>(s.upTime + std::chrono::duration_cast<std::chrono::seconds>(
                                                        std::chrono::steady_clock::now() - start)
                                                        .count());
        message = statusMessage(s);
      }
      lock.unlock();
      publishStatusBytes(std::move(message));
      lock.lock();
      // The schedule steps from the start by period, so time spent sending does not shift later
      // ticks. wait_until returns at once when the thread is stopped.
      next += period;
      m_changed.wait_until(lock, next, [this] { return !m_statusRunning; });
    }
  });
}

void CameraEmulator::stopStatus() { stopStream(m_statusThread, m_statusRunning); }

void CameraEmulator::publishFrame(Bytes message) { send('v', std::move(message)); }

void CameraEmulator::startVideo(const VideoOptions& options) {
  stopVideo();
  m_videoRunning = true;
  m_videoThread = std::thread([this, options] {
    H264TestEncoder encoder(options.encoder);
    // One frame per 1 / frameRate seconds, so 25 fps gives 40 ms.
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(1.0 / options.encoder.frameRate));
    auto next = std::chrono::steady_clock::now();
    // A negative frames count runs until stopVideo. The first skipFirst frames are encoded but not
    // sent, so the stream starts later in the encoder's sequence.
    for (int i = 0; options.frames < 0 || i < options.skipFirst + options.frames; ++i) {
      const EncodedFrame frame = encoder.next();
      if (i < options.skipFirst) continue;
      Bytes message = frameMessage(frame);
      const int sent = i - options.skipFirst;
      // Every malformedEvery-th sent frame is cut to half its length. With 3, sent frames 2, 5, 8
      // and so on are cut.
      if (options.malformedEvery > 0 && sent % options.malformedEvery == options.malformedEvery - 1)
        message.resize(message.size() / 2);
      publishFrame(std::move(message));
      next += period;
      std::unique_lock<std::mutex> lock(m_mutex);
      // Returns once the flag is cleared. Otherwise it waits for the next tick, including after
      // the last frame.
      if (m_changed.wait_until(lock, next, [this] { return !m_videoRunning; })) return;
    }
  });
}

void CameraEmulator::stopVideo() { stopStream(m_videoThread, m_videoRunning); }

std::vector<Bytes> CameraEmulator::qualityMessages() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A copy taken under the lock. Messages are only ever appended, so it holds every message
  // received since construction.
  return m_qualityMessages;
}

bool CameraEmulator::waitForQualityMessages(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // Counts all messages received so far, not only new ones. Returns false if the count is not
  // reached by the timeout.
  return m_changed.wait_for(lock, timeout, [&] { return m_qualityMessages.size() >= count; });
}

void CameraEmulator::announce(const std::string& host, int port, const std::string& announced) {
  in_addr a{};
  if (inet_pton(AF_INET, announced.c_str(), &a) != 1) throw std::invalid_argument("not an IPv4 address: " + announced);
  // Six fixed header bytes, followed by the four address bytes in network order as inet_pton
  // stored them.
  Bytes datagram = {0x4F, 0x50, 0x54, 0x58, 0x00, 0x01};
  const auto* b = reinterpret_cast<const uint8_t*>(&a.s_addr);
  datagram.insert(datagram.end(), b, b + 4);
  announceBytes(host, port, datagram);
}

void CameraEmulator::announceBytes(const std::string& host, int port, const Bytes& datagram) {
  requireLoopback(host);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  // IPv4 only: "::1" passes the loopback check but throws here.
  if (inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) throw std::invalid_argument("not an IPv4 host: " + host);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("announcement socket");
  const auto sent = ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  ::close(fd);
  if (sent != static_cast<ssize_t>(datagram.size())) throw std::runtime_error("announcement not sent");
}

}  // namespace testsupport

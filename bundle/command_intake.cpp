// CommandIntake: requests taken as they arrive, answered in turn (see the
// header).
#include "bundle/command_intake.hpp"

#include <spdlog/spdlog.h>

#include <cerrno>

CommandIntake::CommandIntake(zmq::context_t& context, bus::Lifecycle& lifecycle, std::string endpoint,
                             size_t capacity, std::string overflowReply)
    : m_socket(context, zmq::socket_type::router),
      m_endpoint(std::move(endpoint)),
      m_capacity(capacity),
      m_overflowReply(std::move(overflowReply)),
      m_lifecycle(lifecycle) {
  // With linger 0, closing the socket drops any messages not yet sent instead of blocking the
  // close.
  m_socket.set(zmq::sockopt::linger, 0);
  m_lifecycle.bind(m_socket, m_endpoint);
}

void CommandIntake::start() {
  // The intake thread runs run() until the lifecycle's stop signal; call this only once the object
  // is fully built.
  m_lifecycle.start("bundle-intake", [this] { run(); });
}

void CommandIntake::run() {
  bus::Watch requests;
  requests.socket = &m_socket;
  requests.onReadable = [this] { takeRequests(); };
  bus::Watch answers;
  answers.fd = m_answered.fd();
  answers.onReadable = [this] { sendAnswers(); };
  // Answers first: a client gets its answer before new requests are looked at.
  bus::serveLoop({answers, requests}, m_lifecycle.stopSignal());
}

void CommandIntake::takeRequests() {
  for (;;) {
    std::vector<std::string> frames;
    zmq::message_t frame;
    // The non-blocking first read returns once the queue is empty, so one readable event takes
    // every waiting request.
    if (!m_socket.recv(frame, zmq::recv_flags::dontwait)) return;
    const auto arrived = std::chrono::steady_clock::now();
    frames.push_back(frame.to_string());
    while (frame.more()) {
      if (!m_socket.recv(frame, zmq::recv_flags::none)) break;  // the rest of a message is there already
      frames.push_back(frame.to_string());
    }
    Request request;
    // The last frame is the request body and the frames before it form the route. A REQ client's
    // [id, "", text] gives route [id, ""].
    request.text = std::move(frames.back());
    frames.pop_back();
    request.route = std::move(frames);
    request.arrived = arrived;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Push and notify happen under the lock, so next() cannot drain the wakeup between them and
      // miss this request.
      if (m_waiting.size() < m_capacity) {
        m_waiting.push_back(std::move(request));
        m_ready.notify();
        continue;
      }
    }
    // The overflow reply is sent from this thread, which owns the socket, and outside the lock.
    spdlog::warn("Request refused: {0} requests are waiting already.", m_capacity);
    send(request.route, m_overflowReply);
  }
}

void CommandIntake::sendAnswers() {
  // Drain first, then swap: an answer queued after the swap notifies again, so none is left
  // waiting unseen.
  m_answered.drain();
  std::deque<Answer> answers;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    answers.swap(m_answers);
  }
  for (const auto& a : answers) send(a.route, a.text);
}

// A client that has gone takes no answer: the socket drops it.
void CommandIntake::send(const std::vector<std::string>& route, const std::string& text) {
  try {
    for (const auto& part : route) m_socket.send(zmq::buffer(part), zmq::send_flags::sndmore | zmq::send_flags::dontwait);
    m_socket.send(zmq::buffer(text), zmq::send_flags::dontwait);
  } catch (const zmq::error_t& e) {
    // Any other socket error propagates out of the serve loop.
    if (e.num() != EAGAIN && e.num() != EHOSTUNREACH) throw;
  }
}

std::optional<CommandIntake::Request> CommandIntake::next() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_waiting.empty()) {
    // Draining while the queue is empty keeps readyFd from staying readable with nothing to take.
    m_ready.drain();
    return std::nullopt;
  }
  Request request = std::move(m_waiting.front());
  m_waiting.pop_front();
  return request;
}

void CommandIntake::answer(const Request& request, std::string text) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The route is copied so the answer can go back after the request object is gone; the intake
    // thread sends it.
    m_answers.push_back({request.route, std::move(text)});
  }
  m_answered.notify();
}

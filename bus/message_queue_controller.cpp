/*
 * Owns the process-wide message context and the endpoint registry. The constructor binds inproc
 * PULL sockets for open and closed announcements and starts a detached listener thread. That
 * thread turns each pushed name into a true or false entry in m_registry. Readers query the
 * registry and the request-kind map under a shared lock; announcers and the listener write under
 * an exclusive one.
 */
#include "bus/message_queue_controller.hpp"
#include "bus/lifecycle.hpp"

#include <spdlog/spdlog.h>

#include <vector>

// Set once by getInstance() and never freed.
MessageQueueController* MessageQueueController::m_instance = nullptr;

MessageQueueController& MessageQueueController::getInstance() {
  // The controller is never destroyed: components on detached threads use
  // its context until the process ends.
  static MessageQueueController* instance = [] {
    m_instance = new MessageQueueController();
    return m_instance;
  }();
  return *instance;
}

MessageQueueController::MessageQueueController() {
  m_context = std::make_shared<zmq::context_t>();
  m_context->set(zmq::ctxopt::io_threads, kIoThreads);
  m_context->set(zmq::ctxopt::max_sockets, kMaxSockets);
  m_openSocket = zmq::socket_t(*m_context, zmq::socket_type::pull);
  // The names are bound before the listener starts, so pushes connected from any thread find their
  // endpoint.
  m_openSocket.bind("inproc://opensocket");
  m_closedSocket = zmq::socket_t(*m_context, zmq::socket_type::pull);
  m_closedSocket.bind("inproc://closedsocket");
  m_statusSocket = zmq::socket_t(*m_context, zmq::socket_type::rep);
  m_statusSocket.bind("inproc://statusssocket");
  m_listener = bus::namedThread("bus-registry", [this] { listenSocketsStatus(); });
  m_listener.detach();
}

bool MessageQueueController::getSocketStatus(const std::string& endpoint) const {
  std::shared_lock<std::shared_mutex> lock(m_mutex);
  const auto it = m_registry.find(endpoint);
  // A name never announced reads as closed.
  return it != m_registry.end() && it->second;
}

bool MessageQueueController::isRequestEndpoint(const std::string& endpoint) const {
  std::shared_lock<std::shared_mutex> lock(m_mutex);
  const auto it = m_requestKind.find(endpoint);
  // An endpoint whose kind was never noted reads as not a request endpoint.
  return it != m_requestKind.end() && it->second;
}

void MessageQueueController::noteEndpointKind(const std::string& endpoint, bool isRequest) {
  // An exclusive lock, because readers of isRequestEndpoint() hold the shared one.
  std::lock_guard<std::shared_mutex> lock(m_mutex);
  m_requestKind[endpoint] = isRequest;
}

void MessageQueueController::listenSocketsStatus() {
  // Blocks until an announcement arrives. Each pass applies everything that
  // is pending, openings before closings, so an open and a close of one name
  // that arrive together leave it closed.
  std::vector<zmq::pollitem_t> items = {
      {m_openSocket.handle(), 0, ZMQ_POLLIN, 0},
      {m_closedSocket.handle(), 0, ZMQ_POLLIN, 0},
  };
  for (;;) {
    try {
      // A negative time-out blocks until either socket has a message.
      zmq::poll(items, std::chrono::milliseconds(-1));
      std::vector<std::string> opened;
      std::vector<std::string> closed;
      zmq::message_t msg;
      while (m_openSocket.recv(msg, zmq::recv_flags::dontwait)) opened.push_back(msg.to_string());
      while (m_closedSocket.recv(msg, zmq::recv_flags::dontwait)) closed.push_back(msg.to_string());
      // The lock is taken only to apply the collected names, so readers are not held up while
      // messages are received.
      std::lock_guard<std::shared_mutex> lock(m_mutex);
      for (auto& name : opened) m_registry[name] = true;
      for (auto& name : closed) m_registry[name] = false;
    } catch (const zmq::error_t& e) {
      // ETERM means the context is terminating, which ends this thread; any other error is logged
      // and listening goes on.
      if (e.num() == ETERM) return;
      spdlog::error("{0}", e.what());
    }
  }
}

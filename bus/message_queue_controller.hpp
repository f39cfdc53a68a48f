#pragma once
// Owner of the process-wide message context and of the endpoint registry:
// which request endpoints are open, from the names components announce when
// they bind and withdraw when they stop.

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <zmq.hpp>

class MessageQueueController {
 public:
  static MessageQueueController& getInstance();

  std::shared_ptr<zmq::context_t> getSocketContext() const { return m_context; }

  // True if the last announcement for exactly this name said "open".
  bool getSocketStatus(const std::string& endpoint) const;

  // True if the endpoint was announced as a request (REP) endpoint, the only
  // kind a gateway may forward client requests to. Private PULL endpoints
  // are announced too, but never as request endpoints.
  bool isRequestEndpoint(const std::string& endpoint) const;

  // Recorded by the announcer before it pushes the name.
  void noteEndpointKind(const std::string& endpoint, bool isRequest);

  void listenSocketsStatus();

  MessageQueueController(const MessageQueueController&) = delete;
  MessageQueueController& operator=(const MessageQueueController&) = delete;

  static constexpr int kIoThreads = 10;
  static constexpr int kMaxSockets = 1023;

 private:
  MessageQueueController();
  ~MessageQueueController() = default;  // lives until the process ends

  std::shared_ptr<zmq::context_t> m_context;
  zmq::socket_t m_openSocket;
  zmq::socket_t m_closedSocket;
  zmq::socket_t m_statusSocket;
  mutable std::shared_mutex m_mutex;  // asked on every request, changed on announcements
  std::unordered_map<std::string, bool> m_registry;
  std::unordered_map<std::string, bool> m_requestKind;
  std::thread m_listener;

  static MessageQueueController* m_instance;
};

// libzmq's own hand-over of message memory, which ThreadSanitizer cannot
// see (libzmq is not instrumented and orders its threads with atomics):
// one thread of ours sends messages as the program does (zmq_send of a
// buffer of ours), in bursts, over inproc and over TCP, and another thread
// of ours receives each into a message and reads its bytes. The program is
// free of races; through tests/tsan.supp ThreadSanitizer must stay quiet.
#include <zmq.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kMessages = 400;
constexpr size_t kSize = 100000;  // far above the size libzmq keeps inside a message

}  // namespace

int main() {
  void* context = zmq_ctx_new();
  void* pull = zmq_socket(context, ZMQ_PULL);
  const int timeoutMs = 20000;
  zmq_setsockopt(pull, ZMQ_RCVTIMEO, &timeoutMs, sizeof timeoutMs);
  zmq_bind(pull, "inproc://handover");
  zmq_bind(pull, "tcp://127.0.0.1:*");
  char tcpEndpoint[256];
  size_t length = sizeof tcpEndpoint;
  zmq_getsockopt(pull, ZMQ_LAST_ENDPOINT, tcpEndpoint, &length);

  std::thread sender([&] {
    void* inproc = zmq_socket(context, ZMQ_PUSH);
    void* tcp = zmq_socket(context, ZMQ_PUSH);
    zmq_connect(inproc, "inproc://handover");
    zmq_connect(tcp, tcpEndpoint);
    std::vector<char> buffer(kSize);
    for (int i = 0; i < kMessages; ++i) {
      std::memset(buffer.data(), 'a' + i % 26, buffer.size());
      zmq_send(i % 2 ? inproc : tcp, buffer.data(), buffer.size(), 0);
    }
    zmq_close(inproc);
    zmq_close(tcp);
  });
  int received = 0;
  bool intact = true;
  for (; received < kMessages; ++received) {
    zmq_msg_t message;
    zmq_msg_init(&message);
    if (zmq_msg_recv(&message, pull, 0) < 0) break;
    const std::string bytes(static_cast<const char*>(zmq_msg_data(&message)), zmq_msg_size(&message));
    intact = intact && bytes.size() == kSize && bytes.find_first_not_of(bytes[0]) == std::string::npos;
    zmq_msg_close(&message);
  }
  sender.join();
  zmq_close(pull);
  zmq_ctx_term(context);
  std::printf("received %d messages%s\n", received, intact ? ", intact" : ", damaged");
  return received == kMessages && intact ? 0 : 1;
}

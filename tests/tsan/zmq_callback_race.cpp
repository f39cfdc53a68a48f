// A race between two threads of ours where one side runs as a libzmq
// callback: the function that frees a zero-copy message's buffer, which
// libzmq calls when the last copy of the message closes, writes a counter
// that another thread of ours writes too, with nothing ordering the two.
// ThreadSanitizer must report it through tests/tsan.supp.
#include <zmq.h>

#include <cstdio>
#include <thread>

namespace {

char payload[4096];
long released = 0;  // written by both threads, under no lock: the race

void release(void*, void*) { ++released; }

}  // namespace

int main() {
  void* context = zmq_ctx_new();
  void* pull = zmq_socket(context, ZMQ_PULL);
  void* push = zmq_socket(context, ZMQ_PUSH);
  zmq_bind(pull, "inproc://callback");
  zmq_connect(push, "inproc://callback");
  std::thread other([] { ++released; });
  zmq_msg_t message;
  zmq_msg_init_data(&message, payload, sizeof payload, release, nullptr);
  zmq_msg_send(&message, push, 0);
  zmq_msg_t received;
  zmq_msg_init(&received);
  const int size = zmq_msg_recv(&received, pull, 0);
  zmq_msg_close(&received);  // the last copy: libzmq calls release()
  other.join();
  zmq_close(push);
  zmq_close(pull);
  zmq_ctx_term(context);
  std::printf("received %d bytes, released %ld\n", size, released);
  return 0;
}

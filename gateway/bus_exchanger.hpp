#pragma once
// The gateways' exchanges with message-bus endpoints. Each network worker
// (one I/O context, one thread) keeps one DEALER socket per endpoint and
// sends every request for that endpoint on it under an id of its own:
//
//   request  [id: 8 bytes][empty][deadline][request text]
//   reply    [id: 8 bytes][empty][reply text]
//
// The endpoint's intake (bus/intake.hpp) sends the envelope back with the
// reply, and the id finds the waiting exchange. A reply whose exchange has
// ended (timed out, withdrawn) finds no id and is dropped, so no late reply
// can answer another request. The deadline (bus::deadlinePart) is when the
// exchange times out: the endpoint starts no request past it, so a request
// whose client was told that no reply came is never carried out afterwards.
//
// One socket per worker and endpoint, watched in the worker's event loop for
// as long as it lives, instead of one per exchange: under load the replies
// of many exchanges come in with one wake-up, and a socket busy with many
// exchanges seldom has to ask the kernel for its commands.
//
// An exchange ends with its reply, when its endpoint is withdrawn (checked on
// each tick for the exchanges that ask for it), or on the first tick at or
// past its deadline, `wait` after it was sent. The exchanges of one worker
// share one tick timer, every `period`, which runs only while an exchange
// waits.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <zmq.hpp>

#include "net/common.hpp"

class BusExchanger {
 public:
  enum class Outcome { reply, withdrawn, timedOut, failed };
  // `text` is the reply for Outcome::reply, the error's text for failed.
  using Done = std::function<void(Outcome outcome, std::string text)>;
  using IsOpen = std::function<bool(const std::string& endpoint)>;

  struct Settings {
    std::chrono::milliseconds wait{1000};
    std::chrono::milliseconds period{5};
    // Whether an endpoint is still open, for exchanges that watch it.
    IsOpen isOpen;
    // Sockets a worker keeps open; beyond it, those with no exchange in
    // flight are closed first.
    std::size_t socketsPerWorker = 64;
  };

  BusExchanger(zmq::context_t& context, Settings settings);
  ~BusExchanger();

  BusExchanger(const BusExchanger&) = delete;
  BusExchanger& operator=(const BusExchanger&) = delete;

  // Sends `text` to `endpoint` and calls `done` on `executor` once the
  // exchange ends. Called on the worker whose I/O context runs `executor`
  // (a connection's strand). `watchOpen`: end early, withdrawn, when the
  // endpoint is no longer open. False, with nothing sent and `done` never
  // called, when no message could be queued (no peer takes it). Throws
  // zmq::error_t when no socket for `endpoint` can be made.
  bool exchange(const net::asio::any_io_executor& executor, const std::string& endpoint, const std::string& text,
                bool watchOpen, Done done);

  // Closes this worker's socket for `endpoint`, which went offline; its
  // exchanges end withdrawn. Called on the worker that runs `executor`.
  void drop(const net::asio::any_io_executor& executor, const std::string& endpoint);

  // Closes every socket; pending exchanges end without a call. The workers
  // must have stopped, and their contexts must still exist.
  void clear();

  // Sockets open on all workers (tests).
  std::size_t openSockets() const;

 private:
  class Worker;

  Worker& workerFor(const net::asio::any_io_executor& executor);

  // Unique among all exchangers and all their clear()s, so that a worker
  // entry a thread remembers is never taken for another's.
  static std::uint64_t nextGeneration();

  zmq::context_t& m_context;
  const Settings m_settings;
  mutable std::mutex m_mutex;  // guards the map; each worker is used by its own thread only
  std::atomic<std::uint64_t> m_generation;
  std::map<const net::asio::io_context*, std::unique_ptr<Worker>> m_workers;
};

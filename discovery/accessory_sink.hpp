#pragma once
// Where the registry hands camera tracking accessories over. The accessory
// controller implements it; until it exists, DroppingAccessorySink logs each
// accessory once and drops it.

#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "bus/bus.hpp"
#include "core/link.hpp"

// One probe of an announced address, shared by the registry and the sink.
// The registry cancels a probe whose address has not answered yet when it
// needs the probe's place for a newer announcement; the sink says when the
// address has answered (its publisher took the connection), after which the
// probe is no longer cancelled: the sink gives it a short while for its first
// record (an accessory publishes several a second) and then ends it. Any
// thread.
class AccessoryProbe {
 public:
  void cancel() { m_cancelled.raise(); }
  const bus::StopSignal& cancelled() const { return m_cancelled; }
  void markAnswered() { m_answered = true; }
  bool answered() const { return m_answered.load(); }

 private:
  bus::StopSignal m_cancelled;
  std::atomic<bool> m_answered{false};
};

class AccessorySink {
 public:
  virtual ~AccessorySink() = default;
  // True when an accessory at this address is already being served; the
  // registry then starts no probe for it. Called from the registry's loop.
  virtual bool holdsAccessory(const std::string& address) = 0;
  // Probes the accessory and takes it over when it answers. May block until
  // the status read's time-out unless `probe` is cancelled, and a second or
  // two once its address has answered; called on a hand-over thread of
  // the registry, at most one at a time per address.
  virtual void addDevice(const Link& link, AccessoryProbe& probe) = 0;
};

class DroppingAccessorySink : public AccessorySink {
 public:
  bool holdsAccessory(const std::string& address) override;
  void addDevice(const Link& link, AccessoryProbe& probe) override;

 private:
  std::mutex m_mutex;
  std::set<std::string> m_seen;
};

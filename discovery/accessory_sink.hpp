#pragma once
// Where the registry hands camera tracking accessories over. The accessory
// controller implements it; until it exists, DroppingAccessorySink logs each
// accessory once and drops it.

#include <mutex>
#include <set>
#include <string>

#include "core/link.hpp"

class AccessorySink {
 public:
  virtual ~AccessorySink() = default;
  // True when an accessory at this address is already being served; the
  // registry then starts no probe for it. Called from the registry's loop.
  virtual bool holdsAccessory(const std::string& address) = 0;
  // Probes the accessory and takes it over when it answers. May block (up to
  // about 20 s); called on a hand-over thread of the registry, at most one
  // at a time per address.
  virtual void addDevice(const Link& link) = 0;
};

class DroppingAccessorySink : public AccessorySink {
 public:
  bool holdsAccessory(const std::string& address) override;
  void addDevice(const Link& link) override;

 private:
  std::mutex m_mutex;
  std::set<std::string> m_seen;
};

#pragma once
// Where the link registry hands camera tracking accessories over: the
// accessory controller, behind the registry's hand-over interface.

#include <memory>
#include <string>

#include "discovery/accessory_sink.hpp"
#include "vision/optrix_controller.hpp"

class OptrixAccessorySink : public AccessorySink {
 public:
  explicit OptrixAccessorySink(std::shared_ptr<OptrixController> controller) : m_controller(std::move(controller)) {}

  bool holdsAccessory(const std::string& address) override { return m_controller->holdsAccessory(address); }
  void addDevice(const Link& link, AccessoryProbe& probe) override {
    m_controller->addDevice(link, {&probe.cancelled(), [&probe] { probe.markAnswered(); }});
  }

  OptrixController& controller() { return *m_controller; }

 private:
  std::shared_ptr<OptrixController> m_controller;
};

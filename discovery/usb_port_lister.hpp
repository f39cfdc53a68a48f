#pragma once
// The serial-port listing of libserialport, with each port's USB vendor and
// product id and serial number.

#include "discovery/port_lister.hpp"

class UsbPortLister : public PortLister {
 public:
  std::optional<std::vector<PortEntry>> listPorts() override;
};

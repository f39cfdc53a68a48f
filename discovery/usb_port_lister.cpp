/*
 * Lists the serial ports through libserialport and copies into a PortEntry each port's name, plus
 * the vendor id, product id and serial number for USB ports only.
 */
#include "discovery/usb_port_lister.hpp"

#include <libserialport.h>
#include <spdlog/spdlog.h>

std::optional<std::vector<PortEntry>> UsbPortLister::listPorts() {
  sp_port** ports = nullptr;
  // A failed listing logs the library's message and returns no value.
  if (sp_list_ports(&ports) != SP_OK) {
    char* message = sp_last_error_message();
    spdlog::debug("serial port listing failed: {0}", message ? message : "");
    if (message) sp_free_error_message(message);
    return std::nullopt;
  }
  std::vector<PortEntry> entries;
  // The port list ends with a null entry.
  for (sp_port** port = ports; port && *port; ++port) {
    PortEntry entry;
    if (const char* name = sp_get_port_name(*port)) entry.name = name;
    if (sp_get_port_transport(*port) == SP_TRANSPORT_USB) {
      int vid = 0;
      int pid = 0;
      if (sp_get_port_usb_vid_pid(*port, &vid, &pid) == SP_OK) {
        entry.vendorId = vid;
        entry.productId = pid;
      }
      if (const char* serial = sp_get_port_usb_serial(*port)) entry.serialNumber = std::string(serial);
    }
    entries.push_back(std::move(entry));
  }
  // The entries hold their own string copies, so they stay valid after the list is freed.
  sp_free_port_list(ports);
  return entries;
}

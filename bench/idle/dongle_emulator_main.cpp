// The dongle emulator in a process of its own, so that its own loop does not
// count in the program's figures: a head paired over the radio, pushing its
// status once a second as a device does. Prints the port name, then runs
// until stdin closes.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "tests/support/dongle_emulator.hpp"

int main() {
  testsupport::DongleEmulator emu;
  testsupport::DeviceStatusWire status;
  status.deviceCount = 1;
  status.devices[0] = {1, 102, 0, 80};
  status.supportedAxesMask = 0x0B;
  status.realTimeAxesMask = 0x03;
  emu.setStatus(status);
  emu.setPairedRoute(testsupport::EmulatedRoute::radio);
  std::printf("%s\n", emu.portName().c_str());
  std::fflush(stdout);
  std::thread([] {
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    std::_Exit(0);
  }).detach();
  for (;;) {
    emu.pushStatus();
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

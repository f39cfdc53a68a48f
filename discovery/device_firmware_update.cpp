/*
 * Names the update states for JSON, and runs the flashing tool on one thread at a time. start()
 * checks the status and launches the thread under m_startMutex. UpdateFirmware() spawns the tool,
 * waits for it and stores a final status. status() reads that atomic without the lock. Each path
 * of UpdateFirmware() ends by storing a status other than running, which is what lets the next
 * start() go ahead. The destructor takes the same mutex, so no run can begin while it joins.
 */
#include "discovery/device_firmware_update.hpp"

#include <spdlog/spdlog.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "bus/lifecycle.hpp"
#include "core/process_spawn.hpp"

namespace Firmware {

const NameTable<DeviceUpdateStatus>& deviceUpdateStatusNames() {
  static const NameTable<DeviceUpdateStatus> table = {
      {DeviceUpdateStatus::none, "none"},
      {DeviceUpdateStatus::running, "running"},
      {DeviceUpdateStatus::error, "error"},
      {DeviceUpdateStatus::multipleDFUDevice, "multipleDFUDevice"},
      {DeviceUpdateStatus::noDevice, "noDevice"},
      {DeviceUpdateStatus::finished, "finished"},
  };
  return table;
}

void to_json(nlohmann::json& j, const DeviceUpdateStatus& v) { writeEnumName(j, v, deviceUpdateStatusNames()); }
void from_json(const nlohmann::json& j, DeviceUpdateStatus& v) { readEnumName(j, v, deviceUpdateStatusNames()); }

}  // namespace Firmware

using Firmware::DeviceUpdateStatus;

DeviceFirmwareUpdate::DeviceFirmwareUpdate(std::string toolPath) : m_toolPath(std::move(toolPath)) {}

DeviceFirmwareUpdate::~DeviceFirmwareUpdate() {
  std::lock_guard<std::mutex> lock(m_startMutex);
  if (m_updateThread.joinable()) m_updateThread.join();
}

std::vector<std::string> DeviceFirmwareUpdate::arguments(const std::string& toolPath) {
  return {toolPath, "--reset", "--device", "0483:DF11", "-D", "a", "-s", "0x08000000:leave", "-a", "0"};
}

DeviceUpdateStatus DeviceFirmwareUpdate::statusForWaitStatus(int waitStatus) {
  if (!WIFEXITED(waitStatus)) return DeviceUpdateStatus::error;  // ended by a signal
  switch (WEXITSTATUS(waitStatus)) {
    case 0:
      return DeviceUpdateStatus::finished;
    case 80:
      return DeviceUpdateStatus::multipleDFUDevice;
    case 81:
      return DeviceUpdateStatus::noDevice;
    default:
      return DeviceUpdateStatus::error;
  }
}

bool DeviceFirmwareUpdate::start() {
  std::lock_guard<std::mutex> lock(m_startMutex);
  // The check is made under the lock, so of two concurrent calls only one can pass it.
  if (m_deviceUpdateStatus.load() == DeviceUpdateStatus::running) return false;
  // The previous run has stored its result, so its thread is ending.
  if (m_updateThread.joinable()) m_updateThread.join();
  // Set before the thread exists, so status() reports running at once and a concurrent start()
  // refuses.
  m_deviceUpdateStatus = DeviceUpdateStatus::running;
  try {
    m_updateThread = bus::namedThread("dfu-update", [this] { UpdateFirmware(); });
  } catch (const std::exception&) {
    spdlog::error("Fork error.");
    // start() still returns true here; the caller sees the failure through status().
    m_deviceUpdateStatus = DeviceUpdateStatus::error;
  }
  return true;
}

void DeviceFirmwareUpdate::UpdateFirmware() {
  const process::Spawned child = process::spawn(arguments(m_toolPath));
  if (!child) {
    spdlog::error("dfu_util could not started.");
    // child.error holds the errno value of the failed spawn.
    spdlog::warn("{0}: {1}", m_toolPath, std::strerror(child.error));
    m_deviceUpdateStatus = DeviceUpdateStatus::error;
    return;
  }

  // A return of -1 means the wait itself failed, so errno is read at once.
  const int waitStatus = process::waitForChild(child.pid);
  if (waitStatus == -1) {
    spdlog::error("dfu_util could not be waited for: {0}", std::strerror(errno));
    m_deviceUpdateStatus = DeviceUpdateStatus::error;
    return;
  }
  const DeviceUpdateStatus result = statusForWaitStatus(waitStatus);
  // Converted through to_json so the log shows the same name as the status reply.
  nlohmann::json name = result;
  spdlog::info("dfu_util ended: {0}", name.get<std::string>());
  m_deviceUpdateStatus = result;
}

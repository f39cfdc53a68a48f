#include "discovery/device_firmware_update.hpp"

#include <signal.h>
#include <spawn.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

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
  if (m_deviceUpdateStatus.load() == DeviceUpdateStatus::running) return false;
  // The previous run has stored its result, so its thread is ending.
  if (m_updateThread.joinable()) m_updateThread.join();
  m_deviceUpdateStatus = DeviceUpdateStatus::running;
  try {
    m_updateThread = std::thread([this] { UpdateFirmware(); });
  } catch (const std::exception&) {
    spdlog::error("Fork error.");
    m_deviceUpdateStatus = DeviceUpdateStatus::error;
  }
  return true;
}

void DeviceFirmwareUpdate::UpdateFirmware() {
  std::vector<std::string> args = arguments(m_toolPath);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // The tool starts with default signal handling and nothing blocked: this
  // process ignores SIGPIPE and its threads block SIGINT and SIGTERM.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t child = 0;
  const int spawned = posix_spawn(&child, m_toolPath.c_str(), nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    spdlog::error("dfu_util could not started.");
    spdlog::warn("{0}: {1}", m_toolPath, std::strerror(spawned));
    m_deviceUpdateStatus = DeviceUpdateStatus::error;
    return;
  }

  int waitStatus = 0;
  pid_t waited = -1;
  do {
    waited = waitpid(child, &waitStatus, 0);
  } while (waited == -1 && errno == EINTR);
  if (waited != child) {
    spdlog::error("dfu_util could not be waited for: {0}", std::strerror(errno));
    m_deviceUpdateStatus = DeviceUpdateStatus::error;
    return;
  }
  const DeviceUpdateStatus result = statusForWaitStatus(waitStatus);
  nlohmann::json name = result;
  spdlog::info("dfu_util ended: {0}", name.get<std::string>());
  m_deviceUpdateStatus = result;
}

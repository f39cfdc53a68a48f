#pragma once
// The device firmware update: runs the DFU flashing tool as a child process
// (through the spawn helper: fixed argument vector, no shell) and maps its
// exit code to the update status. One run at a time for the whole system.
//
//   exit code  status
//   0          "finished"
//   80         "multipleDFUDevice"
//   81         "noDevice"
//   other      "error" (also: not started, ended by a signal)

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/enum_names.hpp"

namespace Firmware {

enum class DeviceUpdateStatus : int32_t {
  none = 0,
  running = 1,
  error = 2,
  multipleDFUDevice = 3,
  noDevice = 4,
  finished = 5,
};

const NameTable<DeviceUpdateStatus>& deviceUpdateStatusNames();
void to_json(nlohmann::json& j, const DeviceUpdateStatus& v);
void from_json(const nlohmann::json& j, DeviceUpdateStatus& v);

}  // namespace Firmware

class DeviceFirmwareUpdate {
 public:
  static constexpr const char* kDefaultToolPath = "../firmware/dfu_util";

  explicit DeviceFirmwareUpdate(std::string toolPath = kDefaultToolPath);
  // Waits for a run in progress to end.
  ~DeviceFirmwareUpdate();

  DeviceFirmwareUpdate(const DeviceFirmwareUpdate&) = delete;
  DeviceFirmwareUpdate& operator=(const DeviceFirmwareUpdate&) = delete;

  // Sets "running" and starts a run on a thread of its own. A run in
  // progress is left alone and false returned: two runs never overlap.
  bool start();

  Firmware::DeviceUpdateStatus status() const { return m_deviceUpdateStatus.load(); }

  // The tool's argument vector, the tool path first.
  static std::vector<std::string> arguments(const std::string& toolPath);
  // Status for a wait status of the tool's process.
  static Firmware::DeviceUpdateStatus statusForWaitStatus(int waitStatus);

 private:
  // Thread body of one run.
  void UpdateFirmware();

  const std::string m_toolPath;
  std::atomic<Firmware::DeviceUpdateStatus> m_deviceUpdateStatus{Firmware::DeviceUpdateStatus::none};
  std::mutex m_startMutex;
  std::thread m_updateThread;
};

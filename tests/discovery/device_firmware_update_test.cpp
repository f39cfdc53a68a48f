#include "discovery/device_firmware_update.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/log_capture.hpp"
#include "tests/support/process_runner.hpp"

namespace {

using Firmware::DeviceUpdateStatus;
using namespace std::chrono_literals;

std::string nameOf(DeviceUpdateStatus status) {
  nlohmann::json j = status;
  return j.get<std::string>();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  {
    std::ofstream out(path);
    out << text;
  }
  chmod(path.c_str(), mode);
}

// A folder with a stub DFU tool: it appends its arguments to "args", one per
// line, adds a line to "runs", then exits with the code in "code". With a
// FIFO "release" present it first waits for a line on it and exits with
// that instead; "signal" makes it end itself by SIGTERM.
class StubTool {
 public:
  StubTool() {
    char pattern[] = "/tmp/dfu_stub_XXXXXX";
    m_dir = mkdtemp(pattern);
    writeFile(path(), R"sh(#!/bin/sh
dir=$(dirname "$0")
for a in "$0" "$@"; do printf '%s\n' "$a"; done > "$dir/args"
echo run >> "$dir/runs"
if [ -p "$dir/release" ]; then read code < "$dir/release"; exit "$code"; fi
if [ -f "$dir/signal" ]; then kill -TERM $$; fi
exit "$(cat "$dir/code")"
)sh",
              0755);
  }
  ~StubTool() {
    for (const char* f : {"dfu_util", "args", "runs", "code", "release", "signal"}) unlink((m_dir + "/" + f).c_str());
    rmdir(m_dir.c_str());
  }
  std::string path() const { return m_dir + "/dfu_util"; }
  std::string file(const char* name) const { return m_dir + "/" + name; }
  void exitWith(int code) const { writeFile(file("code"), std::to_string(code)); }
  void holdUntilReleased() const { mkfifo(file("release").c_str(), 0600); }
  // Bounded: the stub opens the FIFO for reading once it runs.
  bool release(int code) const {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      const int fd = open(file("release").c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {
        const std::string line = std::to_string(code) + "\n";
        const bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        close(fd);
        return ok;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  int runs() const {
    const std::string text = readFile(file("runs"));
    int n = 0;
    for (const char c : text) n += c == '\n' ? 1 : 0;
    return n;
  }

 private:
  std::string m_dir;
};

// Waits until the status leaves "running".
DeviceUpdateStatus finalStatus(const DeviceFirmwareUpdate& update, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (update.status() == DeviceUpdateStatus::running && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  return update.status();
}

TEST(DeviceFirmwareUpdate, StatusNames) {
  const std::vector<std::pair<DeviceUpdateStatus, std::string>> cases = {
      {DeviceUpdateStatus::none, "none"},         {DeviceUpdateStatus::running, "running"},
      {DeviceUpdateStatus::error, "error"},       {DeviceUpdateStatus::multipleDFUDevice, "multipleDFUDevice"},
      {DeviceUpdateStatus::noDevice, "noDevice"}, {DeviceUpdateStatus::finished, "finished"},
      {static_cast<DeviceUpdateStatus>(17), "none"},
  };
  for (const auto& [value, name] : cases) EXPECT_EQ(nameOf(value), name) << static_cast<int>(value);
}

TEST(DeviceFirmwareUpdate, ExitCodeTable) {
  struct Case {
    int code;
    DeviceUpdateStatus expected;
  };
  const std::vector<Case> cases = {
      {0, DeviceUpdateStatus::finished}, {80, DeviceUpdateStatus::multipleDFUDevice},
      {81, DeviceUpdateStatus::noDevice}, {1, DeviceUpdateStatus::error},
      {82, DeviceUpdateStatus::error},   {255, DeviceUpdateStatus::error},
  };
  StubTool stub;
  DeviceFirmwareUpdate update(stub.path());
  EXPECT_EQ(update.status(), DeviceUpdateStatus::none) << "before any run";
  for (const auto& c : cases) {
    stub.exitWith(c.code);
    ASSERT_TRUE(update.start()) << "exit " << c.code;
    EXPECT_EQ(nameOf(finalStatus(update)), nameOf(c.expected)) << "exit " << c.code;
  }
  EXPECT_EQ(stub.runs(), static_cast<int>(cases.size()));
}

TEST(DeviceFirmwareUpdate, ToolGetsTheFixedArgumentVector) {
  StubTool stub;
  stub.exitWith(0);
  DeviceFirmwareUpdate update(stub.path());
  ASSERT_TRUE(update.start());
  ASSERT_EQ(finalStatus(update), DeviceUpdateStatus::finished);
  const std::string expected = stub.path() +
                               "\n--reset\n--device\n0483:DF11\n-D\na\n-s\n0x08000000:leave\n-a\n0\n";
  EXPECT_EQ(readFile(stub.file("args")), expected);
  EXPECT_EQ(DeviceFirmwareUpdate::arguments("../firmware/dfu_util").front(), "../firmware/dfu_util");
  EXPECT_EQ(nameOf(update.status()), "finished") << "a final value stays until the next start";
}

TEST(DeviceFirmwareUpdate, RunningWhileTheToolRunsAndNoOverlap) {
  StubTool stub;
  stub.holdUntilReleased();
  DeviceFirmwareUpdate update(stub.path());
  ASSERT_TRUE(update.start());
  EXPECT_EQ(update.status(), DeviceUpdateStatus::running);
  EXPECT_FALSE(update.start()) << "a second start while running starts nothing";
  EXPECT_EQ(update.status(), DeviceUpdateStatus::running);
  ASSERT_TRUE(stub.release(81));
  EXPECT_EQ(finalStatus(update), DeviceUpdateStatus::noDevice);
  EXPECT_EQ(stub.runs(), 1) << "the refused start ran nothing";
}

TEST(DeviceFirmwareUpdate, EndBySignalIsError) {
  StubTool stub;
  stub.exitWith(0);
  writeFile(stub.file("signal"), "");
  DeviceFirmwareUpdate update(stub.path());
  ASSERT_TRUE(update.start());
  EXPECT_EQ(finalStatus(update), DeviceUpdateStatus::error);
}

TEST(DeviceFirmwareUpdate, MissingToolIsErrorAndLogged) {
  testsupport::LogCapture log;
  DeviceFirmwareUpdate update("/nonexistent/firmware/dfu_util");
  ASSERT_TRUE(update.start());
  EXPECT_EQ(finalStatus(update), DeviceUpdateStatus::error);
  EXPECT_TRUE(log.waitFor("dfu_util could not started.", 5s));
}

// The shipped wrapper, run directly with a fake dfu-util first on PATH.
class ShippedWrapper : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/dfu_wrap_XXXXXX";
    m_dir = mkdtemp(pattern);
    mkdir((m_dir + "/firmware").c_str(), 0755);
    mkdir((m_dir + "/bin").c_str(), 0755);
    const std::string source = std::string(BELVANTOR_SOURCE_DIR) + "/firmware/dfu_util";
    writeFile(m_dir + "/firmware/dfu_util", readFile(source), 0755);
  }
  void TearDown() override {
    for (const char* f : {"/firmware/dfu_util", "/firmware/device_firmware.bin", "/bin/dfu-util", "/args"}) {
      unlink((m_dir + f).c_str());
    }
    rmdir((m_dir + "/firmware").c_str());
    rmdir((m_dir + "/bin").c_str());
    rmdir(m_dir.c_str());
  }
  // A fake dfu-util that records its arguments, prints `output` and exits.
  void fakeDfuUtil(const std::string& output, int code) {
    writeFile(m_dir + "/bin/dfu-util",
              "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + m_dir + "/args\"\necho '" +
                  output + "' >&2\nexit " + std::to_string(code) + "\n",
              0755);
  }
  int run(bool withFakeTool) {
    const std::string path = withFakeTool ? m_dir + "/bin:/usr/bin:/bin" : m_dir + "/bin";
    testsupport::ChildProcess child({"/usr/bin/env", "PATH=" + path, m_dir + "/firmware/dfu_util", "--reset",
                                     "--device", "0483:DF11", "-D", "a", "-s", "0x08000000:leave", "-a", "0"});
    const int status = child.waitForExit(10s);
    m_output = child.output();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string m_dir;
  std::string m_output;
};

TEST_F(ShippedWrapper, MapsDfuUtilOutcomes) {
  struct Case {
    const char* name;
    std::string output;
    int code;
    int expected;
  };
  const std::vector<Case> cases = {
      {"flashed", "Download done.", 0, 0},
      {"no device", "dfu-util: No DFU capable USB device available", 74, 81},
      {"several devices", "dfu-util: More than one DFU capable USB device found! Try --list", 64, 80},
      {"other failure", "dfu-util: Cannot open DFU device", 74, 74},
      {"a bare 81 is not taken as no device", "odd", 81, 1},
  };
  writeFile(m_dir + "/firmware/device_firmware.bin", "image bytes");
  for (const auto& c : cases) {
    fakeDfuUtil(c.output, c.code);
    EXPECT_EQ(run(true), c.expected) << c.name << "\n" << m_output;
  }
  EXPECT_EQ(readFile(m_dir + "/args"), "--reset\n--device\n0483:DF11\n-D\n" + m_dir +
                                           "/firmware/device_firmware.bin\n-s\n0x08000000:leave\n-a\n0\n")
      << "same arguments, the image in place of \"a\"";
}

TEST_F(ShippedWrapper, RefusesWithoutImageOrTool) {
  fakeDfuUtil("Download done.", 0);
  const int noImage = run(true);
  EXPECT_NE(noImage, 0);
  EXPECT_NE(noImage, 80);
  EXPECT_NE(noImage, 81);
  EXPECT_NE(m_output.find("no device firmware image"), std::string::npos) << m_output;
  EXPECT_NE(access((m_dir + "/args").c_str(), F_OK), 0) << "dfu-util was never run";

  writeFile(m_dir + "/firmware/device_firmware.bin", "image bytes");
  unlink((m_dir + "/bin/dfu-util").c_str());
  const int noTool = run(false);
  EXPECT_NE(noTool, 0);
  EXPECT_NE(m_output.find("dfu-util is not installed"), std::string::npos) << m_output;
}

}  // namespace

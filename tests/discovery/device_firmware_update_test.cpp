/*
 * Tests DeviceFirmwareUpdate against a stub tool. The tests cover the status names as JSON, how
 * the tool's exit codes map to a final status, the fixed argument vector, refusal of a start while
 * a run is going, an end by signal, and a missing tool. The ShippedWrapper fixture copies the
 * shipped firmware/dfu_util script into a temporary tree. It runs the script through env with a
 * PATH that puts a fake dfu-util shell script first, then checks the wrapper's exit code and the
 * arguments it passes on. finalStatus polls the status, so each test calls start() before waiting
 * on it.
 */
#include "discovery/device_firmware_update.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/support/dfu_stub_tool.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process_runner.hpp"
#include "tests/support/text_files.hpp"

namespace {

using Firmware::DeviceUpdateStatus;
using namespace std::chrono_literals;

// The conversion goes through nlohmann::json, so the names checked are the serialized ones rather
// than the enum spellings.
std::string nameOf(DeviceUpdateStatus status) {
  nlohmann::json j = status;
  return j.get<std::string>();
}

// Waits until the status leaves "running".
DeviceUpdateStatus finalStatus(const DeviceFirmwareUpdate& update, std::chrono::milliseconds timeout = 10s) {
  // If the timeout passes first, the status is still read and returned, so a run stuck in running
  // shows up as a failed comparison in the caller.
  testsupport::eventually([&] { return update.status() != DeviceUpdateStatus::running; }, timeout);
  return update.status();
}

TEST(DeviceFirmwareUpdate, StatusNames) {
  const std::vector<std::pair<DeviceUpdateStatus, std::string>> cases = {
      {DeviceUpdateStatus::none, "none"},         {DeviceUpdateStatus::running, "running"},
      {DeviceUpdateStatus::error, "error"},       {DeviceUpdateStatus::multipleDFUDevice, "multipleDFUDevice"},
      {DeviceUpdateStatus::noDevice, "noDevice"}, {DeviceUpdateStatus::finished, "finished"},
      {static_cast<DeviceUpdateStatus>(17), "none"},
  };
  // The raw int is streamed on failure so that a case outside the enum, such as 17, can be told
  // apart; that case is expected to serialize as "none".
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
  testsupport::DfuStubTool stub;
  // One object is reused for all six runs, so each start() also checks that a new run is accepted
  // after a finished or error status; runs() must then equal 6.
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
  testsupport::DfuStubTool stub;
  stub.exitWith(0);
  DeviceFirmwareUpdate update(stub.path());
  ASSERT_TRUE(update.start());
  ASSERT_EQ(finalStatus(update), DeviceUpdateStatus::finished);
  // The stub records argv one entry per line, beginning with argv[0], which is the tool path
  // itself.
  const std::string expected = stub.path() +
                               "\n--reset\n--device\n0483:DF11\n-D\na\n-s\n0x08000000:leave\n-a\n0\n";
  EXPECT_EQ(stub.args(), expected);
  EXPECT_EQ(DeviceFirmwareUpdate::arguments("../firmware/dfu_util").front(), "../firmware/dfu_util");
  EXPECT_EQ(nameOf(update.status()), "finished") << "a final value stays until the next start";
}

TEST(DeviceFirmwareUpdate, RunningWhileTheToolRunsAndNoOverlap) {
  testsupport::DfuStubTool stub;
  // The stub process stays alive until it is released, so running can be observed. release(81)
  // then ends it with exit code 81, which maps to noDevice.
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
  testsupport::DfuStubTool stub;
  stub.exitWith(0);
  // The signal end overrides the exit code 0 set before it, so the run ends as error instead of
  // finished.
  stub.endBySignal();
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
    // mkdtemp fills in the XXXXXX in place; m_dir copies the result before the stack buffer goes
    // out of scope.
    m_dir = mkdtemp(pattern);
    mkdir((m_dir + "/firmware").c_str(), 0755);
    mkdir((m_dir + "/bin").c_str(), 0755);
    const std::string source = std::string(BELVANTOR_SOURCE_DIR) + "/firmware/dfu_util";
    // The script's text is copied and written with mode 0755 so it can run from the temporary
    // tree.
    testsupport::writeTextFile(m_dir + "/firmware/dfu_util", testsupport::readTextFile(source), 0755);
  }
  void TearDown() override {
    // The list covers every file either test may create; unlink on a file that is absent just
    // fails, and the result is ignored.
    for (const char* f : {"/firmware/dfu_util", "/firmware/device_firmware.bin", "/bin/dfu-util", "/args"}) {
      unlink((m_dir + f).c_str());
    }
    rmdir((m_dir + "/firmware").c_str());
    rmdir((m_dir + "/bin").c_str());
    rmdir(m_dir.c_str());
  }
  // A fake dfu-util that records its arguments, prints `output` and exits.
  void fakeDfuUtil(const std::string& output, int code) {
    // The fake writes each argument on its own line to args, prints output to stderr and exits
    // with code.
    testsupport::writeTextFile(m_dir + "/bin/dfu-util",
              "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + m_dir + "/args\"\necho '" +
                  output + "' >&2\nexit " + std::to_string(code) + "\n",
              0755);
  }
  int run(bool withFakeTool) {
    // Without the fake, PATH holds only the temporary bin folder, where no dfu-util exists, so the
    // wrapper cannot find one.
    const std::string path = withFakeTool ? m_dir + "/bin:/usr/bin:/bin" : m_dir + "/bin";
    testsupport::ChildProcess child({"/usr/bin/env", "PATH=" + path, m_dir + "/firmware/dfu_util", "--reset",
                                     "--device", "0483:DF11", "-D", "a", "-s", "0x08000000:leave", "-a", "0"});
    const int status = child.waitForExit(10s);
    m_output = child.output();
    // A run not ended by exit gives -1, which matches no expected code.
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
  // The wrapper turns recognised output into 81 or 80 and passes other codes through. A bare 81
  // with unrecognised text becomes 1, so 80 and 81 come only from matched messages.
  const std::vector<Case> cases = {
      {"flashed", "Download done.", 0, 0},
      {"no device", "dfu-util: No DFU capable USB device available", 74, 81},
      {"several devices", "dfu-util: More than one DFU capable USB device found! Try --list", 64, 80},
      {"other failure", "dfu-util: Cannot open DFU device", 74, 74},
      {"a bare 81 is not taken as no device", "odd", 81, 1},
  };
  testsupport::writeTextFile(m_dir + "/firmware/device_firmware.bin", "image bytes");
  for (const auto& c : cases) {
    fakeDfuUtil(c.output, c.code);
    EXPECT_EQ(run(true), c.expected) << c.name << "\n" << m_output;
  }
  // Each run overwrites args, so only the last case's arguments are compared here.
  EXPECT_EQ(testsupport::readTextFile(m_dir + "/args"), "--reset\n--device\n0483:DF11\n-D\n" + m_dir +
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
  // An absent args file shows that the fake dfu-util was never started.
  EXPECT_NE(access((m_dir + "/args").c_str(), F_OK), 0) << "dfu-util was never run";

  // The image is added here so that the second run gets past the image check and reaches the
  // missing-tool check.
  testsupport::writeTextFile(m_dir + "/firmware/device_firmware.bin", "image bytes");
  unlink((m_dir + "/bin/dfu-util").c_str());
  const int noTool = run(false);
  EXPECT_NE(noTool, 0);
  EXPECT_NE(m_output.find("dfu-util is not installed"), std::string::npos) << m_output;
}

}  // namespace

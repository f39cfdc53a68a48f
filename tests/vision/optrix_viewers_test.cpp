// Real viewers of an accessory's stream: ffprobe reads it as MJPEG at the
// accessory's size, and headless Chromium shows it in an <img> of a local
// page. Their artifacts stay in the build tree.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/camera_emulator.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/process_runner.hpp"
#include "tests/support/raw_http_client.hpp"
#include "vision/optrix_controller.hpp"
#include "vision/placeholders.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::RawHttpClient;

const std::string kId = "001a2b3c4d5e";

// A part whose length is none of the placeholders': a decoded picture.
bool hasDecodedPart(const std::string& stream) {
  const std::string key = "Content-Length: ";
  for (std::size_t at = stream.find(key); at != std::string::npos; at = stream.find(key, at + 1)) {
    const std::size_t end = stream.find("\r\n", at);
    if (end == std::string::npos) break;
    const std::size_t length = std::stoul(stream.substr(at + key.size(), end - at - key.size()));
    bool placeholder = false;
    for (auto which : {Vision::Placeholder::notConnected, Vision::Placeholder::resolutionNotSupported,
                       Vision::Placeholder::poorNetwork, Vision::Placeholder::gettingImage}) {
      placeholder = placeholder || Vision::placeholderBytes(which).size() == length;
    }
    if (!placeholder) return true;
  }
  return false;
}

class ViewersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (pipe(m_keys) != 0) FAIL() << "pipe";
    m_watcher = std::make_unique<StdinWatcher>(m_keys[0]);
    testsupport::CameraStatus status;
    status.hdmiState = 1;
    m_emulator.startStatus(status, 50ms);
    // A small picture keeps decoding quick under the sanitizers, so frames
    // never look late (late frames give the 1080p poor-network picture).
    testsupport::VideoOptions video;
    video.encoder.width = 640;
    video.encoder.height = 360;
    video.encoder.keyInterval = 15;
    m_emulator.startVideo(video);
    OptrixControllerOptions options;
    options.keys = m_watcher.get();
    options.workerThreads = 2;
    options.statusReadTimeout = 5s;
    options.handler.ports = {m_emulator.statusPort(), m_emulator.videoPort(), m_emulator.qualityPort()};
    m_controller = std::make_unique<OptrixController>("127.0.0.1", "0", options);
    ASSERT_TRUE(m_controller->waitUntilListening(5s));
    Link link;
    link.linkID = "127.0.0.1";
    ASSERT_TRUE(m_controller->addDevice(link));
    // A first viewer holds the stream, so that later viewers join where
    // decoded pictures flow (a new stream starts with the placeholder).
    m_holder = std::make_unique<RawHttpClient>(m_controller->listeningPort());
    m_holder->send("GET /" + kId + " HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(eventually([&] {
      m_holder->readAtLeast(m_holder->received().size() + 1, 100ms);
      return hasDecodedPart(m_holder->received());
    }, 10s));
    m_artifacts = std::filesystem::path(BELVANTOR_TEST_ARTIFACTS) / "vision";
    std::filesystem::create_directories(m_artifacts);
  }
  void TearDown() override {
    m_holder.reset();
    m_controller.reset();
    m_watcher.reset();
    close(m_keys[0]);
    close(m_keys[1]);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(m_controller->listeningPort()) + "/" + kId; }

  int m_keys[2] = {-1, -1};
  std::unique_ptr<StdinWatcher> m_watcher;
  testsupport::CameraEmulator m_emulator;
  std::unique_ptr<OptrixController> m_controller;
  std::unique_ptr<RawHttpClient> m_holder;
  std::filesystem::path m_artifacts;
};

TEST_F(ViewersTest, FfprobeReadsMjpegAtTheAccessorysSize) {
  testsupport::ChildProcess probe({"/usr/bin/ffprobe", "-v", "error", "-f", "mpjpeg", "-select_streams", "v:0",
                                   "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", url()});
  ASSERT_NE(probe.waitForExit(20s), -1) << probe.output();
  EXPECT_NE(probe.output().find("mjpeg,640,360"), std::string::npos) << probe.output();
}

TEST_F(ViewersTest, ChromiumShowsTheStreamInAnImage) {
  // Once the picture has its size the image leaves the page, so the page
  // has loaded and Chromium dumps it at once; its time-out only bounds a
  // stream that never shows.
  const auto page = m_artifacts / "stream_page.html";
  {
    std::ofstream out(page);
    out << "<!doctype html><html><head><title>waiting</title></head><body>"
        << "<img id=\"s\" src=\"" << url() << "\">"
        << "<script>const i=document.getElementById('s');"
        << "const show=()=>{if(i.naturalWidth>0){document.title='size '+i.naturalWidth+'x'+i.naturalHeight;"
        << "document.body.setAttribute('data-size',i.naturalWidth+'x'+i.naturalHeight);i.remove();}};"
        << "i.onload=show;setInterval(show,50);</script></body></html>";
  }
  const auto profile = m_artifacts / ("chromium-profile-" + std::to_string(getpid()));
  std::filesystem::remove_all(profile);
  testsupport::ChildProcess chromium(
      {"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
       "--disable-background-networking", "--disable-component-update", "--disable-sync",
       "--user-data-dir=" + profile.string(), "--timeout=30000", "--dump-dom", "file://" + page.string()});
  ASSERT_NE(chromium.waitForExit(60s), -1) << chromium.output();
  std::filesystem::remove_all(profile);
  {
    std::ofstream dom(m_artifacts / "stream_page_dom.html");
    dom << chromium.output();
  }
  EXPECT_NE(chromium.output().find("data-size=\"640x360\""), std::string::npos) << chromium.output();
}

}  // namespace

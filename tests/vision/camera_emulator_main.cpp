// camera_emulator: the test suite's emulated camera tracking accessory as a
// command, for trying the program by hand. Loopback only. Runs until its
// standard input ends (Ctrl-D), then prints the quality messages it got.
//
//   camera_emulator [--address 127.0.0.1] [--status-port 9101] [--video-port 8007]
//                   [--quality-port 8041] [--hdmi 0..255] [--resolution 720p|1080p]
//                   [--fps 30] [--key-interval 30] [--skip-first N] [--malformed-every N]
//                   [--status-period-ms 200] [--identity 001a2b3c4d5e]
//                   [--announce-port P [--announce-host 127.0.0.1]]
//   camera_emulator --write-clip FOLDER --frames N [--width W --height H --key-interval K]
//                   writes N frame messages to FOLDER/frame-000.bin ... (no sockets)

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>

#include "tests/support/camera_emulator.hpp"

int main(int argc, char** argv) {
  // These are the defaults; each one can be overridden by an option of the same name with "--" in
  // front.
  std::map<std::string, std::string> args = {
      {"address", "127.0.0.1"}, {"status-port", "9101"}, {"video-port", "8007"}, {"quality-port", "8041"},
      {"hdmi", "2"}, {"resolution", "1080p"}, {"fps", "30"}, {"key-interval", "30"}, {"skip-first", "0"},
      {"malformed-every", "0"}, {"status-period-ms", "200"}, {"identity", "001a2b3c4d5e"},
      {"announce-port", "0"}, {"announce-host", "127.0.0.1"}, {"write-clip", ""}, {"frames", "8"},
      {"width", "64"}, {"height", "64"},
  };
  // Arguments are read strictly in pairs of name and value, so a trailing name with no value is
  // ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    // `argv[i] + 2` strips the leading "--". A name missing from the defaults map is refused with
    // exit status 2, so a misspelled option is never taken silently.
    if (std::strncmp(argv[i], "--", 2) != 0 || !args.count(argv[i] + 2)) {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
    args[argv[i] + 2] = argv[i + 1];
  }
  try {
    // Clip mode writes files only and returns before any socket is made.
    if (!args["write-clip"].empty()) {
      testsupport::EncoderOptions clip;
      clip.width = std::stoi(args["width"]);
      clip.height = std::stoi(args["height"]);
      clip.keyInterval = std::stoi(args["key-interval"]);
      // The bit rate is fixed here, because no option sets it in this mode.
      clip.bitRate = 200000;
      testsupport::H264TestEncoder encoder(clip);
      for (int i = 0; i < std::stoi(args["frames"]); ++i) {
        const auto message = testsupport::frameMessage(encoder.next());
        char name[32];
        // For example, i = 7 gives "/frame-007.bin", which is appended to the folder path.
        std::snprintf(name, sizeof name, "/frame-%03d.bin", i);
        FILE* f = std::fopen((args["write-clip"] + name).c_str(), "wb");
        // A file that cannot be opened or fully written ends the command with status 1.
        if (!f || std::fwrite(message.data(), 1, message.size(), f) != message.size()) return 1;
        std::fclose(f);
      }
      return 0;
    }
    testsupport::CameraEmulatorOptions options;
    options.address = args["address"];
    options.statusPort = std::stoi(args["status-port"]);
    options.videoPort = std::stoi(args["video-port"]);
    options.qualityPort = std::stoi(args["quality-port"]);
    testsupport::CameraEmulator emulator(options);

    testsupport::CameraStatus status;
    status.hdmiState = static_cast<uint8_t>(std::stoi(args["hdmi"]));
    const std::string id = args["identity"];
    // The identity is read as pairs of hex digits, and the `2 * i + 1` bound stops at the last
    // complete pair. For "abc", only "ab" becomes a byte. Non-hex text makes stoi throw, and that
    // is reported below.
    for (std::size_t i = 0; i < 6 && 2 * i + 1 < id.size(); ++i)
      status.identity[i] = static_cast<uint8_t>(std::stoi(id.substr(2 * i, 2), nullptr, 16));
    emulator.startStatus(status, std::chrono::milliseconds(std::stoi(args["status-period-ms"])));

    testsupport::VideoOptions video;
    // Any value other than "1080p" gives 720p.
    const bool fullHd = args["resolution"] == "1080p";
    video.encoder.width = fullHd ? 1920 : 1280;
    video.encoder.height = fullHd ? 1080 : 720;
    video.encoder.frameRate = std::stof(args["fps"]);
    video.encoder.keyInterval = std::stoi(args["key-interval"]);
    video.skipFirst = std::stoi(args["skip-first"]);
    video.malformedEvery = std::stoi(args["malformed-every"]);
    emulator.startVideo(video);

    const int announcePort = std::stoi(args["announce-port"]);
    // The default port of 0 skips the announcement.
    if (announcePort > 0) emulator.announce(args["announce-host"], announcePort, options.address);

    std::printf("status %s, video %s, quality %s\n", emulator.endpoint(emulator.statusPort()).c_str(),
                emulator.endpoint(emulator.videoPort()).c_str(), emulator.endpoint(emulator.qualityPort()).c_str());
    std::fflush(stdout);
    std::string line;
    // This blocks until standard input ends, while the emulator's own threads serve the sockets.
    while (std::getline(std::cin, line)) {
    }
    // Each recorded quality message is printed as space-separated hex bytes, one message per line.
    for (const auto& q : emulator.qualityMessages()) {
      std::printf("quality message:");
      for (uint8_t b : q) std::printf(" %02x", b);
      std::printf("\n");
    }
    std::printf("%llu frames sent, %d subscribers\n", static_cast<unsigned long long>(emulator.framesSent()),
                emulator.videoSubscribers());
  } catch (const std::exception& e) {
    // Bad numbers make stoi or stof throw, and the emulator may throw too (the tests show
    // std::invalid_argument for a non-loopback address). Any of these ends the command with status
    // 1.
    std::fprintf(stderr, "camera_emulator: %s\n", e.what());
    return 1;
  }
  return 0;
}

/*
 * Tests the SLIP framing used on the device serial link and the 16-bit packet sums. On the wire, a
 * frame is the payload with 0xC0 sent as DB DC and 0xDB sent as DB DD. Then comes the big-endian
 * 16-bit sum of the unescaped payload bytes, escaped the same way, and finally an END byte 0xC0.
 * Encoder tests build frames through init, pushData and packetFinalise, then compare them with
 * worked bytes or with testsupport::slipFrame. Decoder tests feed bytes through Collector, which
 * takes each ready frame and resets the decoder before the next byte.
 */
#include "protocol/slip.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/support/protocol_replies.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs one whole frame through the encoder. When overflow is given, it receives the encoder's
// flag. The returned bytes are the buffer up to len, even when that flag is set.
Bytes encode(const Bytes& payload, bool* overflow = nullptr) {
  SlipEncoder enc;
  slipEncoder_init(&enc);
  for (uint8_t b : payload) slipEncoder_pushData(&enc, b);
  slipEncoder_packetFinalise(&enc);
  if (overflow) *overflow = enc.overflow;
  return Bytes(enc.buffer, enc.buffer + enc.len);
}

// Feeds bytes in order and collects every frame; the owner resets after
// each frame, as the serial reader does.
struct Collector {
  SlipDecoder dec;
  std::vector<Bytes> frames;
  void feed(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      // pushData returns true once an END closes a frame whose sum checks. The decoder keeps
      // reporting that same frame until reset, as ReadyFrameStaysUntilReset shows, so the reset is
      // what lets the next frame start.
      if (dec.pushData(p[i])) {
        frames.emplace_back(dec.data(), dec.data() + dec.size());
        dec.reset();
      }
    }
  }
  void feed(const Bytes& b) { feed(b.data(), b.size()); }
};

TEST(SlipEncoder, WorkedExamples) {
  struct Case {
    std::string name;
    Bytes payload;
    Bytes wire;
  };
  // Each wire ends with the payload sum as two bytes, then END. For "rj45 status" the sum is 0x12
  // + 0x02 + 0xE6 + 0x00 + 0xE8 = 0x01E2, giving 01 E2. For "sum 0x00C0 escaped" it is 0x60 + 0x60
  // = 0x00C0, whose low byte goes out as DB DC. For the wrap case, 258 x 0xFF = 0x100FE keeps only
  // 0x00FE. An empty wire means the expected frame comes from slipFrame instead.
  const std::vector<Case> cases = {
      {"radio status", {0x11, 0x00}, {0x11, 0x00, 0x00, 0x11, 0xC0}},
      {"channel", {0x1A, 0x01}, {0x1A, 0x01, 0x00, 0x1B, 0xC0}},
      {"version", {0x1C}, {0x1C, 0x00, 0x1C, 0xC0}},
      {"rj45 status", {0x12, 0x02, 0xE6, 0x00, 0xE8}, {0x12, 0x02, 0xE6, 0x00, 0xE8, 0x01, 0xE2, 0xC0}},
      {"escaped END", {0x11, 0xC0}, {0x11, 0xDB, 0xDC, 0x00, 0xD1, 0xC0}},
      {"sum 0x00C0 escaped", {0x60, 0x60}, {0x60, 0x60, 0x00, 0xDB, 0xDC, 0xC0}},
      {"ESC and sum 0x00DB escaped", {0xDB}, {0xDB, 0xDD, 0x00, 0xDB, 0xDD, 0xC0}},
      {"sum wraps modulo 65536", Bytes(258, 0xFF), {}},
  };
  for (const Case& c : cases) {
    Bytes expected = c.wire.empty() ? testsupport::slipFrame(c.payload) : c.wire;
    EXPECT_EQ(encode(c.payload), expected) << c.name;
  }
}

TEST(SlipEncoder, WideFieldsPushMostSignificantFirst) {
  SlipEncoder enc;
  slipEncoder_init(&enc);
  // The 16-bit push sends 12 then C0, and the 32-bit push sends DB 00 01 02, each byte escaped
  // like any data byte. The checksum adds single bytes, so 0x12C0 contributes 0x12 + 0xC0, for a
  // total of 0x1B0 here.
  slipEncoder_pushData_16b(&enc, 0x12C0);
  slipEncoder_pushData_32b(&enc, 0xDB000102);
  slipEncoder_packetFinalise(&enc);
  const Bytes expected = testsupport::slipFrame({0x12, 0xC0, 0xDB, 0x00, 0x01, 0x02});
  EXPECT_EQ(Bytes(enc.buffer, enc.buffer + enc.len), expected);
  EXPECT_EQ(enc.checksum, 0x12 + 0xC0 + 0xDB + 0x01 + 0x02);
}

// A firmware piece of 1000 END bytes: 11 03, 2000 escaped bytes, the sum
// (0x11 + 0x03 + 1000 x 0xC0 = 0x2EE14, so EE 14, nothing to escape), END:
// 2005 bytes, within the 2007 that the worst case (both sum bytes escaped
// too) would take.
TEST(SlipEncoder, FirmwarePieceOfEndBytes) {
  const Bytes piece(1000, 0xC0);
  Bytes payload{0x11, 0x03};
  payload.insert(payload.end(), piece.begin(), piece.end());
  // Starts true so that the check proves encode wrote false.
  bool overflow = true;
  const Bytes wire = encode(payload, &overflow);
  EXPECT_FALSE(overflow);
  EXPECT_EQ(wire.size(), 2005u);
  EXPECT_EQ(wire[0], 0x11);
  EXPECT_EQ(wire[1], 0x03);
  // Payload END number i sits at payload index 2 + i and is sent as the pair at wire indices 2 +
  // 2i and 3 + 2i.
  for (size_t i = 0; i < 1000; ++i) {
    ASSERT_EQ(wire[2 + 2 * i], 0xDB) << i;
    ASSERT_EQ(wire[3 + 2 * i], 0xDC) << i;
  }
  EXPECT_EQ(Bytes(wire.end() - 3, wire.end()), (Bytes{0xEE, 0x14, 0xC0}));
}

TEST(SlipEncoder, RefusesWhatDoesNotFit) {
  struct Case {
    std::string name;
    Bytes payload;
    bool fits;
  };
  // 2045 plain bytes + 2 sum bytes + END = 2048 exactly.
  Bytes exact(2045, 0x01);
  // Same length but the sum's low byte needs escaping: one byte too many.
  Bytes sumEscaped(2045, 0x01);
  {
    uint32_t s = 2045;
    // Adjust one byte so the sum's low byte becomes 0xC0.
    const uint32_t want = (s & ~0xFFu) + 0x1C0;
    // With s = 2045 = 0x7FD, want = 0x700 + 0x1C0 = 0x8C0; adding only 0xC0 would give 0x7C0,
    // which is below s. Raising byte 0 from 1 to 1 + 0xC3 = 0xC4 moves the sum to 0x8C0. Its low
    // byte C0 costs one escape byte, making 2049 in all.
    sumEscaped[0] = static_cast<uint8_t>(1 + (want - s));
  }
  // 1024 END bytes take 2048 escaped bytes before the sum 0x30000 (00 00) and END, 2051 in all.
  // 1021 END bytes take 2042, then the sum 0x2FDC0, whose low 16 bits FD C0 need three bytes, then
  // END, for 2046.
  const std::vector<Case> cases = {
      {"exactly full", exact, true},
      {"one byte over", Bytes(2046, 0x01), false},
      {"escaped sum does not fit", sumEscaped, false},
      {"1024 END bytes", Bytes(1024, 0xC0), false},
      {"1021 END bytes", Bytes(1021, 0xC0), true},
  };
  for (const Case& c : cases) {
    bool overflow = false;
    SlipEncoder enc;
    slipEncoder_init(&enc);
    for (uint8_t b : c.payload) slipEncoder_pushData(&enc, b);
    slipEncoder_packetFinalise(&enc);
    overflow = enc.overflow;
    EXPECT_EQ(!overflow, c.fits) << c.name;
    // Even a refused frame never leaves len past the 2048-byte buffer.
    EXPECT_LE(enc.len, 2048) << c.name;
    uint8_t out[proto::kSlipFrameMax];
    // Starts at -7 so the test sees copyOut write the length on both paths. On refusal it returns
    // -1 and writes 0.
    int32_t len = -7;
    EXPECT_EQ(slipEncoder_copyOut(&enc, out, &len), c.fits ? 0 : -1) << c.name;
    if (c.fits) {
      EXPECT_EQ(Bytes(out, out + len), testsupport::slipFrame(c.payload)) << c.name;
    } else {
      EXPECT_EQ(len, 0) << c.name;
    }
  }
}

TEST(SlipDecoder, EdgeCases) {
  struct Case {
    std::string name;
    Bytes wire;
    std::vector<Bytes> frames;
    uint64_t dropped;
  };
  // The dropped count covers every END that closes a frame which is not delivered. That includes
  // an END with nothing before it and a frame holding only the two sum bytes. A frame still
  // waiting for its END counts as neither. DB followed by a byte other than DC or DD yields that
  // byte, so DB C0 is a data C0 and does not end the frame.
  const std::vector<Case> cases = {
      {"END first is dropped", {0xC0, 0x1C, 0x00, 0x1C, 0xC0}, {{0x1C}}, 1},
      {"two ENDs in a row", {0x1C, 0x00, 0x1C, 0xC0, 0xC0, 0xC0}, {{0x1C}}, 2},
      {"DB C0 is data", {0xDB, 0xC0, 0x00, 0xDB, 0xDC, 0xC0}, {{0xC0}}, 0},
      {"DB 41 is 41", {0xDB, 0x41, 0x00, 0x41, 0xC0}, {{0x41}}, 0},
      {"DB DC and DB DD", {0xDB, 0xDC, 0xDB, 0xDD, 0x01, 0x9B, 0xC0}, {{0xC0, 0xDB}}, 0},
      {"one byte and its sum", {0x05, 0x00, 0x05, 0xC0}, {{0x05}}, 0},
      {"two bytes, valid sum of nothing", {0x00, 0x00, 0xC0}, {}, 1},
      {"wrong sum", {0x11, 0x00, 0x00, 0x12, 0xC0}, {}, 1},
      {"bad frame then good frame", {0x11, 0x00, 0x00, 0x12, 0xC0, 0x11, 0x00, 0x00, 0x11, 0xC0}, {{0x11, 0x00}}, 1},
      {"no END yet", {0x11, 0x00, 0x00, 0x11}, {}, 0},
  };
  for (const Case& c : cases) {
    Collector col;
    col.feed(c.wire);
    EXPECT_EQ(col.frames, c.frames) << c.name;
    EXPECT_EQ(col.dec.droppedFrames(), c.dropped) << c.name;
  }
}

TEST(SlipDecoder, ReadyFrameStaysUntilReset) {
  SlipDecoder dec;
  const Bytes wire = testsupport::slipFrame({0x19});
  bool ready = false;
  for (uint8_t b : wire) ready = dec.pushData(b);
  ASSERT_TRUE(ready);
  EXPECT_TRUE(dec.frameReady());
  EXPECT_EQ(Bytes(dec.data(), dec.data() + dec.size()), Bytes{0x19});
  // A further byte does not clear it on its own.
  EXPECT_TRUE(dec.pushData(0x01));
  // Only reset empties the decoder and clears the ready state.
  dec.reset();
  EXPECT_FALSE(dec.frameReady());
  EXPECT_EQ(dec.size(), 0u);
}

TEST(SlipDecoder, CapsTheFrameAndResynchronises) {
  struct Case {
    std::string name;
    size_t payload;
    bool accepted;
  };
  // The cap covers the payload and its two sum bytes.
  const std::vector<Case> cases = {
      {"payload at the cap", proto::kSlipDecoderMax - 2, true},
      {"one byte over the cap", proto::kSlipDecoderMax - 1, false},
      {"far over the cap", 3 * proto::kSlipDecoderMax, false},
  };
  for (const Case& c : cases) {
    Bytes payload(c.payload);
    // Values stay below 0xB0, so no payload byte needs escaping.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i % 0xB0);
    Collector col;
    size_t largest = 0;
    for (uint8_t b : testsupport::slipFrame(payload)) {
      col.feed(&b, 1);
      // Checked after every byte, which shows the decoder never buffers past the cap, even while a
      // frame three times the cap streams in.
      largest = std::max(largest, col.dec.size());
    }
    EXPECT_LE(largest, proto::kSlipDecoderMax) << c.name;
    ASSERT_EQ(col.frames.size(), c.accepted ? 1u : 0u) << c.name;
    if (c.accepted) {
      EXPECT_EQ(col.frames[0], payload) << c.name;
    }
    // An oversized frame counts as a single drop when its END arrives. That END also
    // resynchronises the decoder for the next frame.
    EXPECT_EQ(col.dec.droppedFrames(), c.accepted ? 0u : 1u) << c.name;
    // The next frame is read normally.
    col.feed(testsupport::slipFrame({0x1C}));
    ASSERT_FALSE(col.frames.empty()) << c.name;
    EXPECT_EQ(col.frames.back(), Bytes{0x1C}) << c.name;
  }
}

TEST(SlipDecoder, RoundTripInRandomChunks) {
  // A fixed seed, so each run sees the same payloads and cut points.
  std::mt19937 rng(20240611u);
  std::uniform_int_distribution<int> lenDist(1, 900);
  std::uniform_int_distribution<int> byteDist(0, 255);
  std::uniform_int_distribution<int> pick(0, 5);
  for (int iter = 0; iter < 300; ++iter) {
    // Payloads rich in the special bytes.
    Bytes payload(static_cast<size_t>(lenDist(rng)));
    for (uint8_t& b : payload) {
      const int p = pick(rng);
      // Picks 0, 1 and 2 make the byte 0xC0, 0xDB or 0xDC; the other three picks draw any byte, so
      // about half the payload is special bytes.
      b = p == 0 ? 0xC0 : p == 1 ? 0xDB : p == 2 ? 0xDC : static_cast<uint8_t>(byteDist(rng));
    }
    bool overflow = true;
    const Bytes wire = encode(payload, &overflow);
    // With at most 900 bytes, even all escaped, 1800 bytes plus at most four sum bytes and END fit
    // in 2048, so overflow must stay false.
    ASSERT_FALSE(overflow) << "iteration " << iter;

    // Two copies back to back, split at random points.
    Bytes stream = wire;
    stream.insert(stream.end(), wire.begin(), wire.end());
    Collector col;
    size_t pos = 0;
    while (pos < stream.size()) {
      // Chunks of 1 to 64 bytes, cut short at the end of the stream.
      const size_t n = std::min(stream.size() - pos, static_cast<size_t>(1 + byteDist(rng) % 64));
      col.feed(stream.data() + pos, n);
      pos += n;
    }
    ASSERT_EQ(col.frames.size(), 2u) << "iteration " << iter;
    EXPECT_EQ(col.frames[0], payload) << "iteration " << iter;
    EXPECT_EQ(col.frames[1], payload) << "iteration " << iter;

    // One changed byte before the END: the frame is dropped, and the next
    // good frame is still read.
    Bytes bad = wire;
    // The index stops before the last byte, so the END stays in place.
    const size_t at = static_cast<size_t>(byteDist(rng)) % (bad.size() - 1);
    uint8_t changed = static_cast<uint8_t>(byteDist(rng));
    // Bumping by one makes the new value differ from the byte it replaces.
    if (changed == bad[at]) changed = static_cast<uint8_t>(changed + 1);
    if (changed == 0xC0) changed = 0xC1;  // an END inside splits the frame; covered below
    bad[at] = changed;
    Collector badCol;
    badCol.feed(bad);
    badCol.feed(Bytes{0xC0});  // ends a frame whose END was consumed by an ESC
    EXPECT_TRUE(badCol.frames.empty()) << "iteration " << iter << " byte " << at;
    // The good copy follows an END, so it starts from an empty buffer and must still be delivered.
    badCol.feed(wire);
    ASSERT_EQ(badCol.frames.size(), 1u) << "iteration " << iter;
    EXPECT_EQ(badCol.frames[0], payload) << "iteration " << iter;
  }
}

TEST(SlipDecoder, EveryFrameSplitAtEveryByte) {
  const Bytes payload{0x01, 0x02, 0x18, 0xC0, 0xDB, 0x00, 0xDC, 0xDD};
  const Bytes wire = testsupport::slipFrame(payload);
  // cut runs from 0 to the full length, so each half is empty once.
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    Collector col;
    col.feed(wire.data(), cut);
    // No frame may appear before the closing END has been fed, and only the cut at the full length
    // feeds it in the first half.
    EXPECT_TRUE(col.frames.empty() || cut == wire.size()) << "cut " << cut;
    col.feed(wire.data() + cut, wire.size() - cut);
    ASSERT_EQ(col.frames.size(), 1u) << "cut " << cut;
    EXPECT_EQ(col.frames[0], payload) << "cut " << cut;
  }
}

TEST(DevicePacketSum, AppendChecksum) {
  struct Case {
    std::string name;
    Bytes in;
    int32_t len;
    int32_t rc;
    Bytes out;
  };
  // m_appendChecksum writes the big-endian sum of the first len bytes into buf[len] and buf[len +
  // 1] and returns 0. Lengths 0 to 255 are taken. Other lengths and a null buffer return -1 and
  // leave the buffer untouched. For "status request", 0x02 + 0xE6 = 0x00E8.
  const std::vector<Case> cases = {
      {"length 0 writes 00 00", {0xAA, 0xAA}, 0, 0, {0x00, 0x00}},
      {"status request", {0x02, 0xE6, 0, 0}, 2, 0, {0x02, 0xE6, 0x00, 0xE8}},
      {"255 bytes of FF", {}, 255, 0, {}},
      {"length above 255 refused", {}, 256, -1, {}},
      {"negative length refused", {0x01, 0x02}, -1, -1, {0x01, 0x02}},
  };
  for (const Case& c : cases) {
    Bytes buf = c.in;
    // Cases without input get len + 2 bytes of 0xFF, so the two sum bytes land inside the buffer.
    if (buf.empty()) buf.assign(static_cast<size_t>(c.len) + 2, 0xFF);
    const Bytes before = buf;
    EXPECT_EQ(m_appendChecksum(buf.data(), c.len), c.rc) << c.name;
    if (!c.out.empty()) {
      EXPECT_EQ(buf, c.out) << c.name;
    } else if (c.rc == 0) {
      // 255 x 0xFF = 0xFE01, so the two bytes after the data must be FE and 01.
      const uint32_t s = 255u * 0xFF;
      EXPECT_EQ(buf[255], static_cast<uint8_t>(s >> 8)) << c.name;
      EXPECT_EQ(buf[256], static_cast<uint8_t>(s)) << c.name;
    } else {
      EXPECT_EQ(buf, before) << c.name;
    }
  }
  EXPECT_EQ(m_appendChecksum(nullptr, 0), -1);
}

TEST(DevicePacketSum, FamilyCheckers) {
  using Checker = int32_t (*)(const uint8_t*, int32_t);
  struct Family {
    const char* name;
    Checker check;
    int32_t longest;
  };
  // Each lambda adapts one family's checker to a common signature. Because of the casts, only the
  // last one, which takes int32_t directly, can be handed a negative or over-long length, as the
  // checks after the loop do. The first family's length is 8-bit, so its longest message is 255
  // bytes, against 257 for the rest.
  const Family families[] = {
      {"tarvikApi", [](const uint8_t* d, int32_t n) { return tarvikApi_checksumControl(d, static_cast<uint8_t>(n)); },
       255},
      {"libDolly", [](const uint8_t* d, int32_t n) { return libDolly_checksumControl(d, static_cast<uint16_t>(n)); },
       257},
      {"libMirelo", [](const uint8_t* d, int32_t n) { return libMirelo_checksumControl(d, static_cast<uint16_t>(n)); },
       257},
      {"libHeadModuleMk2",
       [](const uint8_t* d, int32_t n) { return libHeadModuleMk2_checksumControl(d, static_cast<uint16_t>(n)); }, 257},
      {"libGorvel", [](const uint8_t* d, int32_t n) { return libGorvel_checksumControl(d, static_cast<uint16_t>(n)); },
       257},
      {"libsorvane",
       [](const uint8_t* d, int32_t n) { return libsorvane_checksumControl(d, static_cast<uint16_t>(n)); }, 257},
      {"libBelvantorMoco", [](const uint8_t* d, int32_t n) { return libBelvantorMoco_checksumControl(d, n); }, 257},
  };
  struct Case {
    std::string name;
    Bytes data;
    int32_t len;
    int32_t rc;
  };
  for (const Family& f : families) {
    Bytes longestForFamily(static_cast<size_t>(f.longest), 0x01);
    // The longest message is longest - 2 bytes of 0x01 followed by their sum. For 257, that is 255
    // ones followed by 00 FF.
    const uint32_t s = static_cast<uint32_t>(f.longest - 2);
    longestForFamily[f.longest - 2] = static_cast<uint8_t>(s >> 8);
    longestForFamily[f.longest - 1] = static_cast<uint8_t>(s);
    // A checker accepts data whose last two bytes are the big-endian sum of the rest, as in 0x02 +
    // 0xB3 = 0x00B5. Fewer than two bytes fail, while two zero bytes pass as the sum of nothing.
    const std::vector<Case> cases = {
        {"valid", {0x02, 0xB3, 0x00, 0xB5}, 4, 0},
        {"last byte changed", {0x02, 0xB3, 0x00, 0xB6}, 4, -1},
        {"length 1", {0x02, 0xB3, 0x00, 0xB5}, 1, -1},
        {"length 0", {0x00}, 0, -1},
        {"sum of nothing", {0x00, 0x00}, 2, 0},
        {"longest message", longestForFamily, f.longest, 0},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(f.check(c.data.data(), c.len), c.rc) << f.name << ": " << c.name;
    }
    EXPECT_EQ(f.check(nullptr, 4), -1) << f.name;
  }
  Bytes tooLong(300, 0x00);
  EXPECT_EQ(libBelvantorMoco_checksumControl(tooLong.data(), 300), -1);
  // 258 is one past the 257-byte longest message.
  EXPECT_EQ(libHeadModuleMk2_checksumControl(tooLong.data(), 258), -1);
  EXPECT_EQ(libBelvantorMoco_checksumControl(tooLong.data(), -5), -1);
}

}  // namespace

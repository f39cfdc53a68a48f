/*
 * Checks how the MJPEG dispatcher turns each picture given to addFrame into one multipart part and
 * delivers it to every attached FakeViewer. The part is a "--mjpegstream" boundary, then
 * Content-Length and Content-Type headers, then the picture bytes. Delivery is asynchronous, so
 * the tests wait with eventually instead of reading at once. They check exact bytes, that viewers
 * share a single part object per picture, viewers that join late or leave, a stalled viewer's
 * bounded queue, a full frame queue dropping its oldest pictures, and destruction shutting every
 * viewer down.
 */
#include "vision/mjpeg_dispatcher.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/eventually.hpp"
#include "tests/support/fake_viewer.hpp"

namespace {

using testsupport::eventually;
using testsupport::FakeViewer;

// Distinct seeds give distinct contents, so a misplaced or swapped picture shows as a byte
// mismatch; for example, picture(3, 'a') is "abc".
std::string picture(std::size_t size, char seed) {
  std::string p(size, '\0');
  for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<char>(seed + static_cast<char>(i % 251));
  return p;
}

// Spells the part format out literally, so buildPart and the written stream are checked against a
// fixed text rather than against themselves; an empty picture gives "Content-Length: 0" and no
// body.
std::string expectedPart(const std::string& jpeg) {
  return "--mjpegstream\r\nContent-Length: " + std::to_string(jpeg.size()) + "\r\nContent-Type: image/jpeg\r\n\r\n" +
         jpeg;
}

// Queues one picture and waits until `viewer` has written `count` parts.
void feedAndWait(MjpegDispatcher& d, const FakeViewer& viewer, std::string pic, std::size_t count) {
  d.addFrame(std::move(pic));
  // The count is cumulative, hence >=; a failed ASSERT here only leaves this helper, so the test
  // goes on and reports the part number.
  ASSERT_TRUE(eventually([&] { return viewer.partCount() >= count; })) << "part " << count;
}

TEST(MjpegDispatcher, WritesEachPictureAsOneWholePart) {
  MjpegDispatcher d;
  auto viewer = std::make_shared<FakeViewer>();
  d.addWatcher(viewer);
  // The offsets below check that the header ends exactly where this picture's 27238 bytes begin,
  // and that the next boundary follows right after them.
  const std::string first = picture(27238, 'a');
  const std::string second = picture(10, 'z');
  feedAndWait(d, *viewer, first, 1);
  // An empty picture still becomes a whole part of its own.
  feedAndWait(d, *viewer, "", 2);
  feedAndWait(d, *viewer, second, 3);
  const std::string head = "--mjpegstream\r\nContent-Length: 27238\r\nContent-Type: image/jpeg\r\n\r\n";
  const std::string written = viewer->written();
  ASSERT_EQ(written.substr(0, head.size()), head);
  EXPECT_EQ(written.substr(head.size(), 27238), first);
  // 15 is the length of "--mjpegstream\r\n": 2 + 11 + 2.
  EXPECT_EQ(written.substr(head.size() + 27238, 15), "--mjpegstream\r\n");
  EXPECT_EQ(written, expectedPart(first) + expectedPart("") + expectedPart(second));
  EXPECT_EQ(MjpegDispatcher::buildPart(second), expectedPart(second));
}

TEST(MjpegDispatcher, ViewersShareOnePartPerPictureInTheSameOrder) {
  MjpegDispatcher d;
  auto a = std::make_shared<FakeViewer>();
  auto b = std::make_shared<FakeViewer>();
  d.addWatcher(a);
  d.addWatcher(b);
  // All 20 are queued without waiting, so some may be dropped before they are written.
  for (int i = 0; i < 20; ++i) d.addFrame(picture(100 + i, static_cast<char>('A' + i)));
  // Pictures may be dropped if the queue fills; both get the same ones.
  ASSERT_TRUE(eventually([&] { return d.droppedFrames() + a->partCount() == 20; }));
  ASSERT_TRUE(eventually([&] { return b->partCount() == a->partCount(); }));
  const auto pa = a->parts();
  const auto pb = b->parts();
  ASSERT_EQ(pa.size(), pb.size());
  // Compares pointers: both viewers got the same part object, not equal copies.
  for (std::size_t i = 0; i < pa.size(); ++i) EXPECT_EQ(pa[i].get(), pb[i].get()) << "part " << i;
  // The newest picture, the 20th, made with size 119 and seed 'A' + 19, is never the one dropped.
  EXPECT_EQ(*pa.back(), expectedPart(picture(119, 'A' + 19)));
}

TEST(MjpegDispatcher, ALateViewerStartsAtTheNextPicture) {
  MjpegDispatcher d;
  auto early = std::make_shared<FakeViewer>();
  d.addWatcher(early);
  feedAndWait(d, *early, "one", 1);
  feedAndWait(d, *early, "two", 2);
  auto late = std::make_shared<FakeViewer>();
  // Added after "two" was written, so its stream must start with the "three" part.
  d.addWatcher(late);
  feedAndWait(d, *early, "three", 3);
  ASSERT_TRUE(eventually([&] { return late->partCount() == 1; }));
  EXPECT_EQ(late->written(), expectedPart("three"));
}

TEST(MjpegDispatcher, RemovingAViewerMidStream) {
  MjpegDispatcher d;
  auto leaving = std::make_shared<FakeViewer>();
  auto staying = std::make_shared<FakeViewer>();
  EXPECT_FALSE(d.hasWatcher());
  d.addWatcher(leaving);
  d.addWatcher(staying);
  EXPECT_TRUE(d.hasWatcher());
  feedAndWait(d, *staying, "one", 1);
  ASSERT_TRUE(eventually([&] { return leaving->partCount() == 1; }));

  FakeViewer stranger;
  // Removing a viewer that was never added leaves it untouched.
  d.removeWatcher(&stranger);
  EXPECT_EQ(stranger.disconnects(), 0);
  d.removeWatcher(leaving.get());
  EXPECT_EQ(leaving->disconnects(), 1);
  EXPECT_TRUE(d.hasWatcher());

  feedAndWait(d, *staying, "two", 2);
  // After removal, the leaving viewer gets no further parts.
  EXPECT_EQ(leaving->partCount(), 1u);
  EXPECT_EQ(staying->written(), expectedPart("one") + expectedPart("two"));
  d.removeWatcher(staying.get());
  EXPECT_FALSE(d.hasWatcher());
}

TEST(MjpegDispatcher, AStalledViewerSkipsWholePicturesWhileAFastOneGetsEvery) {
  MjpegDispatcherOptions options;
  options.maxQueuedParts = 2;
  MjpegDispatcher d(options);
  // The true argument makes this viewer's writes queue up without completing.
  auto stalled = std::make_shared<FakeViewer>(true);
  auto fast = std::make_shared<FakeViewer>();
  d.addWatcher(stalled);
  d.addWatcher(fast);
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    const std::string pic = picture(1000, static_cast<char>(i));
    expected += expectedPart(pic);
    feedAndWait(d, *fast, pic, static_cast<std::size_t>(i + 1));
  }
  EXPECT_EQ(fast->written(), expected);
  EXPECT_EQ(stalled->queuedWrites(), 2u);
  EXPECT_LE(stalled->mostQueued(), 2u);
  // 50 pictures minus the 2 held in the stalled viewer's queue gives 48 skipped.
  EXPECT_EQ(d.skippedParts(), 48u);

  // Once it writes again, the stalled viewer gets the next pictures whole.
  stalled->release();
  feedAndWait(d, *fast, "after", 51);
  // Three parts: pictures 0 and 1 that waited in its queue, then "after"; the 48 skipped pictures
  // never arrive.
  ASSERT_TRUE(eventually([&] { return stalled->partCount() == 3; }));
  const auto parts = stalled->parts();
  EXPECT_EQ(*parts[0], expectedPart(picture(1000, 0)));
  EXPECT_EQ(*parts[1], expectedPart(picture(1000, 1)));
  EXPECT_EQ(*parts[2], expectedPart("after"));
}

TEST(MjpegDispatcher, AFullQueueDropsItsOldestPictures) {
  MjpegDispatcherOptions options;
  options.maxFrames = 4;
  MjpegDispatcher d(options);
  auto viewer = std::make_shared<FakeViewer>();
  d.addWatcher(viewer);
  viewer->holdSends();
  d.addFrame("0");
  // Waits until "0" has left the queue and its send is held, so it does not count against the 4
  // places.
  ASSERT_TRUE(eventually([&] { return viewer->sendsHeld() == 1; }));
  for (int i = 1; i <= 10; ++i) d.addFrame(std::to_string(i));
  // Ten pictures for 4 places drop 6, the oldest ones, "1" to "6", leaving "7" to "10" behind the
  // held "0".
  EXPECT_EQ(d.droppedFrames(), 6u);
  viewer->letGo();
  ASSERT_TRUE(eventually([&] { return viewer->partCount() == 5; }));
  std::string expected;
  for (const char* p : {"0", "7", "8", "9", "10"}) expected += expectedPart(p);
  EXPECT_EQ(viewer->written(), expected);
}

TEST(MjpegDispatcher, DestructionShutsEveryViewerDown) {
  auto a = std::make_shared<FakeViewer>();
  auto b = std::make_shared<FakeViewer>(true);
  {
    MjpegDispatcher d;
    d.addWatcher(a);
    d.addWatcher(b);
    feedAndWait(d, *a, "last", 1);
    // Wait until b's write is queued but not written before the dispatcher goes out of scope.
    ASSERT_TRUE(eventually([&] { return b->queuedWrites() == 1; }));
  }
  EXPECT_EQ(a->shutdowns(), 1);
  EXPECT_EQ(b->shutdowns(), 1);
  // Shutdown is not a disconnect: destruction raises only the shutdown count.
  EXPECT_EQ(a->disconnects(), 0);
  // Shutting down writes what was queued.
  EXPECT_EQ(b->written(), expectedPart("last"));
}

}  // namespace

// A race between two threads of ours where one side runs as a GLib
// callback (as every tray action does): the main loop calls our callback,
// which writes a counter that another thread of ours writes too, with
// nothing ordering the two. ThreadSanitizer must report it through
// tests/tsan.supp.
#include <glib.h>

#include <cstdio>
#include <thread>

namespace {

long counter = 0;  // written by both threads, under no lock: the race

gboolean onTimeout(gpointer loop) {
  ++counter;
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_timeout_add(10, onTimeout, loop);
  std::thread other([] { ++counter; });
  g_main_loop_run(loop);
  other.join();
  g_main_loop_unref(loop);
  std::printf("counter %ld\n", counter);
  return 0;
}

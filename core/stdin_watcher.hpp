#pragma once
// Watches standard input for the key that stops the API listeners. One
// watcher serves every listener: a character releases all waiters, now and
// later. It touches the terminal only when the descriptor is a terminal and
// this process is in its foreground group, and then only for the instant of
// one read in non-canonical mode without echo (VMIN 0, VTIME 0), restoring
// the saved attributes at once. It waits with poll and never changes the
// descriptor's file status flags. End of input is not a key: the watcher
// stops reading and waits for nothing more.

#include <unistd.h>

#include <mutex>
#include <thread>

#include "bus/bus.hpp"

class StdinWatcher {
 public:
  explicit StdinWatcher(int fd = STDIN_FILENO);
  ~StdinWatcher();  // ends the watching thread

  StdinWatcher(const StdinWatcher&) = delete;
  StdinWatcher& operator=(const StdinWatcher&) = delete;

  // The watcher of the process's standard input (never destroyed).
  static StdinWatcher& standardInput();

  // Blocks until a character has arrived (true) or `stop` is raised
  // (false). The first call starts the watching.
  bool waitForKey(const bus::StopSignal& stop);
  bool keyPressed() const { return m_key.raised(); }

 private:
  void watch();
  // One character if there is one; 0 bytes: nothing or end of input.
  enum class Read { key, nothing, endOfInput };
  Read readTerminal(char& c);
  Read readPlain(char& c);
  void pressed(char c);

  const int m_fd;
  std::once_flag m_started;
  std::thread m_thread;
  bus::StopSignal m_key;   // raised for good by the first character
  bus::StopSignal m_quit;  // raised by the destructor: the watching ends

};

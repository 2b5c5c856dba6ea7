// Line logger in the classic dated form: prefix, local "YYYY/MM/DD HH:MM:SS ",
// message, line end. One instance is shared by every thread that logs.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace pathecho::textlog {

class Logger {
 public:
  // Writes to out (not owned; it must outlive the logger) with prefix before
  // the date.
  Logger(std::FILE* out, std::string prefix) : out_(out), prefix_(std::move(prefix)) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Emits one line; a line end is added when msg has none. The whole line is
  // written and flushed under the lock, so lines from several threads never
  // interleave and a reader of the stream sees each line as soon as it is logged.
  void Print(std::string_view msg);

  // Starts a line in the calling thread's queue (prefix and stamp already
  // in it) and returns the queue, for the caller to append the message to;
  // EndQueued ends the line. Nothing is written until FlushQueued or
  // FlushQueuedWhenDue.
  std::string& BeginQueued();
  void EndQueued();
  // Writes every line the calling thread queued, in one write under the
  // lock, so lines stay whole and in order, and flushes the stream.
  void FlushQueued();
  // FlushQueued once the calling thread's queue holds batch_bytes or its
  // oldest line has waited max_delay; returns how long the queue may still
  // wait (zero or more), or a negative duration when nothing is queued.
  // A busy writer thus writes a batch at a time, and no line waits past
  // max_delay as long as the thread calls again within what it is told.
  std::chrono::milliseconds FlushQueuedWhenDue(size_t batch_bytes, std::chrono::milliseconds max_delay);

 private:
  std::FILE* out_;
  const std::string prefix_;
  std::mutex mu_;  // guards writes to out_
};

// "YYYY/MM/DD HH:MM:SS " in local time, as the logger stamps its lines.
std::string LocalStamp();

// s with control characters written as Go-style escapes (\n, \t, \x00,
// \u0085, and \u2028, \u2029, which end lines for many readers), for values
// from a request that go into a line: a decoded %0A must not start a forged
// line, nor %00 put a NUL byte into the log. A backslash is written \\, so
// every escape reads one way back. Everything else stays as it is.
std::string EscapeControls(std::string_view s);
// EscapeControls appended to out, without a string of its own.
void AppendEscaped(std::string& out, std::string_view s);

}  // namespace pathecho::textlog

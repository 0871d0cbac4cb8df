// The lines a person types to the stand-in, until the end of its input
// (Ctrl-D) or a signal that asks it to end: SIGINT (Ctrl-C), SIGTERM, or
// SIGHUP (its terminal went away). Those signals are taken in through a
// signalfd, so the stand-in ends the same orderly way whichever comes, and
// then ends by the signal it got, as a program stopped by it is expected to.
//
// Made first, before any thread starts: it blocks the signals for the whole
// process, and every thread made later inherits that. Children start with
// an empty signal mask (process::spawn).
#pragma once

#include <optional>
#include <string>

namespace standin {

class Typed {
 public:
  Typed();
  ~Typed();
  Typed(const Typed&) = delete;
  Typed& operator=(const Typed&) = delete;

  // The next line, without its line feed; nothing at the end of the input or
  // once one of the signals came.
  std::optional<std::string> next();
  // The signal that ended the input, if one did.
  std::optional<int> signal() const { return signal_; }
  // Ends the process by that signal, its default action restored (does
  // nothing when none came).
  void end_by_signal() const;

 private:
  int signals_ = -1;
  std::string buffer_;
  bool ended_ = false;
  std::optional<int> signal_;
};

}  // namespace standin

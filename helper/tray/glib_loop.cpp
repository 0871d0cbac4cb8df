/*
 * Runs timers and child-process watches on the GLib main loop. `after` gives a heap-held callback
 * to a one-shot timeout whose destroy function frees it. `watch` reads the child's output pipe as
 * data arrives. When the child ends, `watch` drains what is left, closes the pipe, frees the
 * shared Watched record and reports the exit status.
 */
#include "tray/glib_loop.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <glib-unix.h>
#include <glib.h>

#include "process.hpp"

namespace helper {
namespace {

struct Watched {
  int out;
  // Id of the fd source, set back to 0 once that source removes itself, so child_ended removes it
  // only while it is still attached.
  guint reading = 0;
  std::function<void(std::string_view)> heard;
  std::function<void(int)> ended;
};

gboolean readable(gint fd, GIOCondition, gpointer data) {
  auto* watched = static_cast<Watched*>(data);
  char bytes[65536];
  ssize_t n = ::read(fd, bytes, sizeof bytes);
  if (n > 0) {
    watched->heard(std::string_view(bytes, static_cast<size_t>(n)));
    return G_SOURCE_CONTINUE;
  }
  // EAGAIN only means the non-blocking pipe is empty for now; the source stays.
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
  // The end of the output; the child's end comes through its watch.
  watched->reading = 0;
  return G_SOURCE_REMOVE;
}

void child_ended(GPid, gint status, gpointer data) {
  auto* watched = static_cast<Watched*>(data);
  // What the child wrote before it ended is in the pipe now: hear all of it first.
  char bytes[65536];
  ssize_t n;
  while ((n = ::read(watched->out, bytes, sizeof bytes)) > 0) {
    watched->heard(std::string_view(bytes, static_cast<size_t>(n)));
  }
  if (watched->reading != 0) g_source_remove(watched->reading);
  tillerd::process::close(watched->out);
  // Moved out before the delete, so the callback still exists when it runs after the record is
  // freed.
  auto ended = std::move(watched->ended);
  delete watched;
  ended(status);
}

}  // namespace

void GLibLoop::after(std::chrono::milliseconds delay, std::function<void()> body) {
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(body)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void GLibLoop::watch(pid_t pid, int out, std::function<void(std::string_view)> heard,
                     std::function<void(int status)> ended) {
  ::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) | O_NONBLOCK);
  auto* watched = new Watched{out, 0, std::move(heard), std::move(ended)};
  watched->reading = g_unix_fd_add(out, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), readable, watched);
  g_child_watch_add(pid, child_ended, watched);
}

}  // namespace helper

#include "runner/stdin_reader.h"

#include <glib-unix.h>
#include <unistd.h>

#include <cerrno>

namespace runner {

StdinReader::StdinReader(std::function<void()> line, std::function<void()> ended)
    : line_(std::move(line)), ended_(std::move(ended)) {
  // Plain reads of a descriptor that poll() found readable never block, so
  // stdin keeps its flags: O_NONBLOCK would leak into the shell that shares it.
  watch_ = sipcall::SourceId(
      g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_readable, this));
}

void StdinReader::stop() {
  stopped_ = true;
  watch_.clear();
}

gboolean StdinReader::on_readable(gint fd, GIOCondition, gpointer data) {
  auto *self = static_cast<StdinReader *>(data);
  char buffer[4096];
  const ssize_t count = read(fd, buffer, sizeof buffer);
  if (count < 0 && (errno == EINTR || errno == EAGAIN)) return G_SOURCE_CONTINUE;
  if (count <= 0) {
    // The source goes away with our return value.
    self->watch_.released();
    if (self->partial_line_) self->line_();
    if (!self->stopped_) self->ended_();
    return G_SOURCE_REMOVE;
  }
  for (ssize_t i = 0; i < count && !self->stopped_; i++) {
    self->partial_line_ = buffer[i] != '\n';
    if (!self->partial_line_) self->line_();
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace runner

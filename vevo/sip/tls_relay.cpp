/*
 * Runs stunnel as a child process and turns its stderr and its exit into callbacks. Starting
 * writes the configuration, spawns the child and sets two asynchronous operations going: a
 * line-by-line read of the log and a wait for the exit. These can finish in either order, so a
 * flag records each, and the end is reported when both are set. One cancellable covers both, and
 * destruction cancels it.
 */
#include "tls_relay.h"

#include <utility>

#include "child_process.h"
#include "listener_owner.h"

namespace vevo::sip {

// The first account with a TLS next hop settles the answer, since the same program serves them
// all. Without such an account PATH is not searched, and `why` is written only on false.
bool relay_program_found(const SipConfig &config, std::string *why) {
  for (const Account &account : config.accounts) {
    if (!tls_next_hop(account)) continue;
    if (sipcall::adopt(g_find_program_in_path(kRelayProgram))) return true;
    *why = "[account " + account.id + "] reaches its next hop over TLS, whose certificate " + kRelayProgram +
           " checks, but it is not on PATH (Debian: stunnel4)";
    return false;
  }
  return true;
}

TlsRelay::TlsRelay(RelaySetup setup, Events events)
    : setup_(std::move(setup)),
      events_(std::move(events)),
      log_(setup_.target),
      cancellable_(sipcall::adopt(g_cancellable_new())) {}

TlsRelay::~TlsRelay() {
  // The callbacks of both operations still run after this, with G_IO_ERROR_CANCELLED, and must
  // return before they use their pointer to this object.
  g_cancellable_cancel(cancellable_.get());
  if (process_ && !exited_) {
    g_subprocess_force_exit(process_.get());
    g_subprocess_wait(process_.get(), nullptr, nullptr);
  }
}

bool TlsRelay::start(RuntimeFolder *folder, GError **error) {
  const std::string name = "tls-relay-" + std::to_string(setup_.account) + ".conf";
  if (!folder->write(name.c_str(), stunnel_config(setup_.target, setup_.ca_file, setup_.port), error)) return false;
  auto launcher = sipcall::adopt(g_subprocess_launcher_new(
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_PIPE)));
  g_subprocess_launcher_set_child_setup(launcher.get(), die_with_parent, nullptr, nullptr);
  const std::string path = folder->path() + "/" + name;
  process_ = sipcall::adopt(g_subprocess_launcher_spawn(launcher.get(), error, kRelayProgram, path.c_str(), nullptr));
  if (!process_) return false;
  pid_ = child_pid(process_.get());
  stderr_ = sipcall::adopt(g_data_input_stream_new(g_subprocess_get_stderr_pipe(process_.get())));
  g_subprocess_wait_async(process_.get(), cancellable_.get(), on_exited, this);
  read_line();
  return true;
}

bool TlsRelay::listening(std::string *why) const { return !exited_ && loopback_listener_is(pid_, setup_.port, why); }

void TlsRelay::read_line() {
  g_data_input_stream_read_line_async(stderr_.get(), G_PRIORITY_DEFAULT, cancellable_.get(), on_line, this);
}

void TlsRelay::on_line(GObject *source, GAsyncResult *result, gpointer data) {
  sipcall::Owned<GError> error;
  gchar *line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, nullptr, sipcall::out(error));
  if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
  auto *self = static_cast<TlsRelay *>(data);
  // A null line is the end of the stream or a failed read; either way no more of the log will
  // come, and no new read is started.
  if (!line) {
    self->log_ended_ = true;
    self->end_when_done();
    return;
  }
  const std::string why = self->log_.take(sipcall::adopt(line).get());
  // Read on first: `failed` may stop the run, and the relay with it.
  self->read_line();
  if (!why.empty() && self->events_.failed) self->events_.failed(why);
}

void TlsRelay::on_exited(GObject *source, GAsyncResult *result, gpointer data) {
  sipcall::Owned<GError> error;
  g_subprocess_wait_finish(G_SUBPROCESS(source), result, sipcall::out(error));
  if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
  auto *self = static_cast<TlsRelay *>(data);
  self->exited_ = true;
  self->end_when_done();
}

// Once stunnel is gone and its log read to the end, which says why.
void TlsRelay::end_when_done() {
  // Both callbacks come here, and the second one passes: after an exit with log lines still
  // unread, this returns until the null line arrives.
  if (!exited_ || !log_ended_) return;
  std::string why = how_it_ended(process_.get());
  const std::string said = log_.why_ended();
  if (!said.empty()) why += ": " + said;
  // This stays the last statement, because the handler may destroy the relay.
  events_.ended(why);
}

}  // namespace vevo::sip

// The action itself: the "Call" request, the follow-up that its reply may
// ask for, and the one report that ends each run.
#include "common/contract.h"
#include "instance/record.h"
#include "korvo.h"
#include "log.h"
#include "service/report.h"

#include <utility>

namespace {

using sipcall::LOG_PREFIX;
using sipcall::Owned;

using sipcall::contract::kCallActive;
using sipcall::contract::kCallRinging;
using sipcall::contract::kServiceNotRunning;

void sip_proxy_call(SipCallPlugin *self, const gchar *method, GVariant *arguments,
                    GAsyncReadyCallback done) noexcept {
  if (!self->service_up) {
    sipcall::report(self, PLUGIN_STATUS_ABORTED,
                    sipcall::adopt(g_error_new_literal(korvo_error_quark(), kServiceNotRunning, "vevo not started")));
    return;
  }
  // A non-floating call_args is only referenced for the call and stays ours.
  g_dbus_proxy_call(self->proxy.get(), method, arguments, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, done, self);
  self->running = TRUE;
  self->pending_calls++;
}

// The reply's error, or none. A reply is read only through the proxy that
// issued it while the instance still holds that proxy; otherwise the
// service has vanished since, and the request counts as a success.
Owned<GError> read_reply(SipCallPlugin *self, GObject *source, GAsyncResult *result) noexcept {
  Owned<GError> error;
  if (self->proxy && G_OBJECT(self->proxy.get()) == source)
    Owned<GVariant> reply(g_dbus_proxy_call_finish(self->proxy.get(), result, sipcall::out(error)));
  return error;
}

void count_completion(SipCallPlugin *self) noexcept {
  if (self->pending_calls != 0)
    self->pending_calls--;
}

void finish(SipCallPlugin *self, Owned<GError> error) noexcept {
  self->running = FALSE;
  if (self->destroy_pending && self->pending_calls == 0) {
    sipcall::report(self, PLUGIN_STATUS_DESTROYED);
    return;
  }
  sipcall::report(self, PLUGIN_STATUS_DONE, std::move(error));
}

// The two follow-ups differ only in the line they log on failure.
enum class FollowUp { kTerminateActiveCalls, kAnswer };

void finish_follow_up(GObject *source, GAsyncResult *result, gpointer user_data, FollowUp follow_up) noexcept {
  auto *self = static_cast<SipCallPlugin *>(user_data);
  Owned<GError> error = read_reply(self, source, result);
  if (error) {
    const gchar *message = sipcall::message_of(error.get(), "error");
    if (follow_up == FollowUp::kTerminateActiveCalls)
      g_log(nullptr, G_LOG_LEVEL_WARNING, "%sFailed to finish TerminateActiveCall action (%s)", LOG_PREFIX, message);
    else
      g_log(nullptr, G_LOG_LEVEL_WARNING, "%sFailed to finish AnswerRingingCall action (%s)", LOG_PREFIX, message);
  }
  count_completion(self);
  if (sipcall::release_if_freed(self))
    return;
  finish(self, std::move(error));
}

void terminate_active_call_done(GObject *source, GAsyncResult *result, gpointer user_data) noexcept {
  finish_follow_up(source, result, user_data, FollowUp::kTerminateActiveCalls);
}

void answer_ringing_call_done(GObject *source, GAsyncResult *result, gpointer user_data) noexcept {
  finish_follow_up(source, result, user_data, FollowUp::kAnswer);
}

void make_call_done(GObject *source, GAsyncResult *result, gpointer user_data) noexcept {
  auto *self = static_cast<SipCallPlugin *>(user_data);
  Owned<GError> error = read_reply(self, source, result);
  count_completion(self);
  if (sipcall::release_if_freed(self))
    return;

  // Only the code decides, whatever the domain: the service's errors reach
  // us under a domain of its own, or none we know.
  if (error) {
    switch (error->code) {
    case kCallActive:
      if (self->alternate_call_terminate) {
        sip_proxy_call(self, "TerminateActiveCalls", nullptr, terminate_active_call_done);
        return;
      }
      break;
    case kCallRinging:
      sip_proxy_call(self, "Answer", nullptr, answer_ringing_call_done);
      return;
    default:
      if (!sipcall::contract::finishes_quietly(error->code))
        g_log(nullptr, G_LOG_LEVEL_WARNING, "%sFailed to finish make call action (%s)", LOG_PREFIX,
              sipcall::message_of(error.get(), "error"));
      break;
    }
  }
  // The reply's error never reaches the host.
  finish(self, {});
}

} // namespace

void plugin_start(SipCallPlugin *plugin) noexcept {
  sip_proxy_call(plugin, "Call", plugin->call_args.get(), make_call_done);
}

void plugin_destroy(SipCallPlugin *plugin) noexcept {
  if (plugin->pending_calls != 0) {
    plugin->destroy_pending = TRUE;
    return;
  }
  sipcall::report(plugin, PLUGIN_STATUS_DESTROYED);
}

gboolean plugin_check_running(SipCallPlugin *plugin) noexcept { return plugin->running; }

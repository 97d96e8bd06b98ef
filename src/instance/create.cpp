// Creation: checks what the host hands over for one action and captures in
// the record everything the action needs later.
#include "common/contract.h"
#include "instance/record.h"
#include "korvo.h"
#include "log.h"
#include "tagwell.h"

#include <string.h> // strnlen

namespace {

using sipcall::LOG_PREFIX;
using sipcall::Owned;

using sipcall::contract::kInvalidInput;
using sipcall::contract::kMaxArgumentBytes;
using sipcall::contract::kMissingTag;

const gchar *lookup(GHashTable *table, const gchar *key) {
  return static_cast<const gchar *>(g_hash_table_lookup(table, key));
}

gboolean find_config_tag(TagwellNode *config, const gchar *name, GError **error) {
  if (tagwell_find_tag(config, name) != nullptr)
    return TRUE;
  g_set_error(error, korvo_error_quark(), kMissingTag,
              "Corrupt plugin configuration, could not find <%s> xml tag", name);
  return FALSE;
}

// The checks that come before a record exists, in the order that decides
// which error the host sees.
gboolean check_inputs(TagwellNode *config, GHashTable *parameters, GHashTable *setup_parameters,
                      GError **error) {
  if (setup_parameters == nullptr) {
    g_set_error_literal(error, korvo_error_quark(), kInvalidInput, "No setup parameters supplied.");
    return FALSE;
  }
  if (parameters == nullptr) {
    g_set_error_literal(error, korvo_error_quark(), kInvalidInput, "No parameters supplied.");
    return FALSE;
  }

  Owned<GList> tags(tagwell_get_all_tags(config));
  const guint count = g_list_length(tags.get());
  if (count < 2) {
    g_set_error(error, korvo_error_quark(), kInvalidInput,
                "Corrupt plugin configuration, expected 2 xml tags and got %d", static_cast<gint>(count));
    return FALSE;
  }
  if (!find_config_tag(config, "plugin", error) || !find_config_tag(config, "sofile", error))
    return FALSE;

  const gchar *action_type = lookup(setup_parameters, "SETUP_PARAMETER_ACTION_TYPE");
  if (action_type == nullptr) {
    g_set_error_literal(error, korvo_error_quark(), kInvalidInput, "Action type not found.");
    return FALSE;
  }
  if (g_strcmp0(action_type, "one_shot") != 0) {
    g_set_error_literal(error, korvo_error_quark(), kInvalidInput, "Action type is not one_shot.");
    return FALSE;
  }
  return TRUE;
}

// Refused here, with the key's name, before a tuple is built of the value:
// a value longer than kMaxArgumentBytes (a value far longer makes every
// "Call" a message over the bus's size limit, for which the bus drops the
// host's shared connection), and one that is not UTF-8, which
// GVariant would refuse.
gboolean check_value(const gchar *key, const gchar *value, GError **error) {
  if (strnlen(value, kMaxArgumentBytes + 1) > kMaxArgumentBytes) {
    g_set_error(error, korvo_error_quark(), kInvalidInput, "%s is too long", key);
    return FALSE;
  }
  if (g_utf8_validate(value, -1, nullptr))
    return TRUE;
  g_set_error(error, korvo_error_quark(), kInvalidInput, "%s is not valid UTF-8", key);
  return FALSE;
}

gboolean fill_record(SipCallPlugin *self, GHashTable *parameters, GError **error) {
  const gchar *uri = lookup(parameters, "sip_uri");
  if (uri == nullptr) {
    g_set_error(error, korvo_error_quark(), kInvalidInput, "%s is NULL", "sip_uri");
    return FALSE;
  }
  if (!check_value("sip_uri", uri, error))
    return FALSE;

  const gchar *account = lookup(parameters, "sip_account_id");
  if (account == nullptr)
    account = "";
  if (!check_value("sip_account_id", account, error))
    return FALSE;

  const gchar *alternate = lookup(parameters, "alternate_call_terminate");
  self->alternate_call_terminate = alternate == nullptr || g_strcmp0(alternate, "1") == 0;

  self->call_args = sipcall::adopt(g_variant_ref_sink(g_variant_new("(ss)", uri, account)));
  return TRUE;
}

void log_creation_failure(GError **error) {
  g_log(nullptr, G_LOG_LEVEL_CRITICAL, "%scould not create plugin: %s", LOG_PREFIX,
        sipcall::message_of(error != nullptr ? *error : nullptr, "Unknown error"));
}

} // namespace

SipCallPlugin *plugin_create(TagwellNode *config, GHashTable *parameters, GHashTable *setup_parameters,
                             gpointer /* host_arg1 */, gpointer /* host_arg2 */, PluginStatusFunc status_cb,
                             gpointer status_cb_data, GError **error) noexcept {
  if (!check_inputs(config, parameters, setup_parameters, error)) {
    g_log(nullptr, G_LOG_LEVEL_WARNING, "%sInvalid inputs to plugin.", LOG_PREFIX);
    log_creation_failure(error);
    return nullptr;
  }

  auto *self = new SipCallPlugin();
  self->status_cb = status_cb;
  self->status_cb_data = status_cb_data;
  if (!fill_record(self, parameters, error)) {
    log_creation_failure(error);
    sipcall::release_record(self);
    return nullptr;
  }
  return self;
}

#include "ctrl_message.h"

#include <json-glib/json-glib.h>

#include "sip_owned.h"

namespace vevo::sip {

namespace {

std::string string_member(JsonObject *object, const char *name) {
  JsonNode *node = json_object_get_member(object, name);
  if (!node || JSON_NODE_TYPE(node) != JSON_NODE_VALUE || json_node_get_value_type(node) != G_TYPE_STRING) {
    return "";
  }
  // json-glib lets an escape it does not know ("\2") through as bytes
  // that are not UTF-8, so what it gives is made valid once more.
  return sipcall::adopt(g_utf8_make_valid(json_node_get_string(node), -1)).get();
}

bool true_member(JsonObject *object, const char *name) {
  JsonNode *node = json_object_get_member(object, name);
  return node && JSON_NODE_TYPE(node) == JSON_NODE_VALUE && json_node_get_value_type(node) == G_TYPE_BOOLEAN &&
         json_node_get_boolean(node);
}

}  // namespace

std::string command_json(const std::string &command, const std::string &params, const std::string &token) {
  auto builder = sipcall::adopt(json_builder_new());
  json_builder_begin_object(builder.get());
  json_builder_set_member_name(builder.get(), "command");
  json_builder_add_string_value(builder.get(), command.c_str());
  if (!params.empty()) {
    json_builder_set_member_name(builder.get(), "params");
    json_builder_add_string_value(builder.get(), params.c_str());
  }
  json_builder_set_member_name(builder.get(), "token");
  json_builder_add_string_value(builder.get(), token.c_str());
  json_builder_end_object(builder.get());
  auto root = sipcall::adopt(json_builder_get_root(builder.get()));
  auto text = sipcall::adopt(json_to_string(root.get(), FALSE));
  return text.get();
}

bool parse_ctrl_message(const std::string &json, CtrlMessage *message) {
  // baresip passes a peer's bytes on as they came (a Latin-1 reason
  // phrase, a URI), and json-glib refuses a whole text that is not UTF-8:
  // the event, a call's close say, would be lost. Each byte that is not
  // UTF-8, and a NUL, becomes U+FFFD instead.
  auto valid = sipcall::adopt(g_utf8_make_valid(json.data(), static_cast<gssize>(json.size())));
  auto parser = sipcall::adopt(json_parser_new());
  if (!json_parser_load_from_data(parser.get(), valid.get(), -1, nullptr)) {
    return false;
  }
  JsonNode *root = json_parser_get_root(parser.get());
  if (!root || !JSON_NODE_HOLDS_OBJECT(root)) return false;
  JsonObject *object = json_node_get_object(root);
  *message = CtrlMessage{};
  if (true_member(object, "response")) {
    message->kind = CtrlMessage::Kind::response;
    message->ok = true_member(object, "ok");
    message->data = string_member(object, "data");
    message->token = string_member(object, "token");
  } else if (true_member(object, "event")) {
    message->kind = CtrlMessage::Kind::event;
    message->type = string_member(object, "type");
    message->id = string_member(object, "id");
    message->direction = string_member(object, "direction");
    message->peer_uri = string_member(object, "peeruri");
    message->account_aor = string_member(object, "accountaor");
    message->param = string_member(object, "param");
  }
  return true;
}

}  // namespace vevo::sip

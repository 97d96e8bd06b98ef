// Creation over arbitrary host inputs: a configuration element with any
// child tags, either table missing or holding any keys and values (near
// misses of the real keys, invalid UTF-8, empty and very long strings), an
// error location or none. Every outcome is checked against the rules of
// creation worked out independently here: the exact error and log lines of
// a refusal, the exact record of a success.
//
// Input layout, each item read from the bytes in turn:
//   flags        bit 0 node, bit 1 action parameters, bit 2 setup
//                parameters, bit 3 error location
//   node         child count (0-5), then per child: name, text, maybe a
//                grandchild nested one level or thousands deep (which
//                creation must not count)
//   each table   entry count (0-7), then per entry: key, value
#include "fuzz/byte_reader.h"
#include "instance/probe.h"
#include "korvo.h"
#include "tagwell-node-ptr.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using sipcall::Owned;

[[noreturn]] void violated(const char *what, const std::string &detail = "") {
  std::fprintf(stderr, "create_fuzzer: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
  __builtin_trap();
}

// ---------------------------------------------------------------------------
// Inputs

const char *const kTagNames[] = {"plugin", "sofile", "Plugin", "SOFILE", "so_file", "plugins", "action", "x"};

const char *const kKeys[] = {
    "sip_uri",
    "sip_account_id",
    "alternate_call_terminate",
    "SETUP_PARAMETER_ACTION_TYPE",
    "SETUP_PARAMETER_ACTION_TYPE ",
    " SETUP_PARAMETER_ACTION_TYPE",
    "setup_parameter_action_type",
    "SETUP_PARAMETER_ACTION_TYP",
    "SETUP_PARAMETER_ACTION_TYPEX",
    "SIP_URI",
    "sip_uri ",
    "",
};

const char *const kValues[] = {
    "one_shot", "ONE_SHOT", "One_shot", "one_shot ", " one_shot", "one-shot", "one_sho", "one_shot\n",
    "1", "0", "true", "", "01", "1 ", "sip:door@example.org",
    "\xc3\xa9t\xc3\xa9",  // UTF-8
    "\xff\xfe",           // never UTF-8
    "\xc3",               // a sequence cut short
    "\xed\xa0\x80",       // an encoded surrogate
    "\xf4\x90\x80\x80",   // past U+10FFFF
};

// A name the XML parser takes: a letter or '_', then letters, digits, '_', '-', '.'.
std::string xml_name(fuzz::ByteReader &in) {
  static const char kFirst[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_";
  static const char kRest[] = "abcdefghijklmnopqrstuvwxyz0123456789_-.";
  std::string name(1, kFirst[in.pick(sizeof kFirst - 1)]);
  for (unsigned i = in.pick(12); i > 0; i--)
    name.push_back(kRest[in.pick(sizeof kRest - 1)]);
  return name;
}

std::string tag_name(fuzz::ByteReader &in) {
  const unsigned choice = in.pick(std::size(kTagNames) + 1);
  return choice < std::size(kTagNames) ? kTagNames[choice] : xml_name(in);
}

// Keys and values: one of the list, bytes of the input, or a long run.
std::string entry_text(fuzz::ByteReader &in, const char *const *list, size_t count) {
  const unsigned choice = in.pick(count + 2);
  if (choice < count)
    return list[choice];
  if (choice == count)
    return in.text(40);
  const std::string unit = in.text(4);
  std::string run;
  for (unsigned i = (in.byte() + 1u) * 256u; i > 0; i--)
    run += unit.empty() ? "u" : unit;
  return run;
}

// Mostly one level; one grandchild in 32 nests 256 to 2,048 levels deep,
// which a configuration loader that recurses does not survive on the small
// stack such a document is loaded on here (on_small_stack).
unsigned nesting_depth(uint8_t choice) { return (choice & 0x1f) == 0x1f ? ((choice >> 5) + 1u) * 256u : 1u; }

struct Child {
  std::string name;
  std::optional<std::string> grandchild;
};

struct Inputs {
  std::optional<std::vector<Child>> node;
  bool deep = false; // some grandchild nests more than one level
  std::optional<std::map<std::string, std::string>> parameters;
  std::optional<std::map<std::string, std::string>> setup;
  bool error_location = false;
};

std::map<std::string, std::string> read_table(fuzz::ByteReader &in) {
  std::map<std::string, std::string> table;
  for (unsigned n = in.pick(8); n > 0; n--) {
    std::string key = entry_text(in, kKeys, std::size(kKeys));
    table[key] = entry_text(in, kValues, std::size(kValues)); // a repeated key replaces, as in the host's table
  }
  return table;
}

Inputs read_inputs(fuzz::ByteReader &in, std::string *xml) {
  Inputs inputs;
  const uint8_t flags = in.byte();
  inputs.error_location = flags & 8;
  if (flags & 1) {
    inputs.node.emplace();
    *xml = "<action>";
    for (unsigned n = in.pick(6); n > 0; n--) {
      Child child{tag_name(in), std::nullopt};
      auto text = sipcall::adopt(g_utf8_make_valid(in.text(16).c_str(), -1));
      auto escaped = sipcall::adopt(g_markup_escape_text(text.get(), -1));
      *xml += "<" + child.name + ">" + escaped.get();
      const uint8_t grandchild = in.byte();
      if (grandchild & 1) {
        child.grandchild = tag_name(in);
        const std::string open = "<" + *child.grandchild + ">";
        const std::string close = "</" + *child.grandchild + ">";
        inputs.deep = inputs.deep || nesting_depth(grandchild) > 1;
        for (unsigned level = nesting_depth(grandchild); level > 0; level--)
          *xml += open;
        for (unsigned level = nesting_depth(grandchild); level > 0; level--)
          *xml += close;
      }
      *xml += "</" + child.name + ">";
      inputs.node->push_back(std::move(child));
    }
    *xml += "</action>";
  }
  if (flags & 2)
    inputs.parameters = read_table(in);
  if (flags & 4)
    inputs.setup = read_table(in);
  return inputs;
}

// A deep configuration is built and freed on a thread with a small stack:
// a loader that takes a frame per level of nesting overflows it at a
// thousand levels or so, a depth cheap enough to fuzz at.
template <typename Work> void on_small_stack(Work work) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  pthread_t thread;
  auto body = [](void *data) -> void * {
    (*static_cast<Work *>(data))();
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, &work) != 0)
    violated("cannot start the loader thread");
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

Owned<GHashTable> make_table(const std::map<std::string, std::string> &entries) {
  Owned<GHashTable> table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  for (const auto &[key, value] : entries)
    g_hash_table_insert(table.get(), g_strdup(key.c_str()), g_strdup(value.c_str()));
  return table;
}


// ---------------------------------------------------------------------------
// What creation must do with them

struct Expected {
  bool created = false;
  bool record_made = false; // refused only after the record was allocated
  gint code = 0;
  std::string message;
  std::string uri, account;
  bool alternate = false;
};

const std::string *find(const std::map<std::string, std::string> &table, const char *key) {
  auto it = table.find(key);
  return it == table.end() ? nullptr : &it->second;
}

bool is_utf8(const std::string &text) { return g_utf8_validate(text.c_str(), -1, nullptr); }

// The plugin sees the value as a C string: up to its first NUL.
bool is_too_long(const std::string &text) { return std::strlen(text.c_str()) > 65536; }

Expected refused(gint code, std::string message, bool record_made = false) {
  Expected expected;
  expected.code = code;
  expected.message = std::move(message);
  expected.record_made = record_made;
  return expected;
}

Expected expect(const Inputs &inputs) {
  if (!inputs.setup)
    return refused(0, "No setup parameters supplied.");
  if (!inputs.parameters)
    return refused(0, "No parameters supplied.");
  const size_t tags = inputs.node ? inputs.node->size() : 0;
  if (tags < 2)
    return refused(0, "Corrupt plugin configuration, expected 2 xml tags and got " + std::to_string(tags));
  for (const char *required : {"plugin", "sofile"}) {
    bool found = false;
    for (const Child &child : *inputs.node)
      found = found || child.name == required;
    if (!found)
      return refused(2, std::string("Corrupt plugin configuration, could not find <") + required + "> xml tag");
  }
  const std::string *action_type = find(*inputs.setup, "SETUP_PARAMETER_ACTION_TYPE");
  if (action_type == nullptr)
    return refused(0, "Action type not found.");
  if (*action_type != "one_shot")
    return refused(0, "Action type is not one_shot.");

  const std::string *uri = find(*inputs.parameters, "sip_uri");
  if (uri == nullptr)
    return refused(0, "sip_uri is NULL", true);
  if (is_too_long(*uri))
    return refused(0, "sip_uri is too long", true);
  if (!is_utf8(*uri))
    return refused(0, "sip_uri is not valid UTF-8", true);
  const std::string *account = find(*inputs.parameters, "sip_account_id");
  if (account != nullptr && is_too_long(*account))
    return refused(0, "sip_account_id is too long", true);
  if (account != nullptr && !is_utf8(*account))
    return refused(0, "sip_account_id is not valid UTF-8", true);
  const std::string *alternate = find(*inputs.parameters, "alternate_call_terminate");

  Expected expected;
  expected.created = true;
  expected.uri = *uri;
  expected.account = account != nullptr ? *account : "";
  expected.alternate = alternate == nullptr || *alternate == "1";
  return expected;
}

// ---------------------------------------------------------------------------
// Checks

struct LogLine {
  GLogLevelFlags level;
  std::string message;
  bool operator==(const LogLine &other) const { return level == other.level && message == other.message; }
};

std::vector<LogLine> logged;

// The plugin logs with no domain; a GLib warning or critical, from a bad
// argument above all, is a fault.
void on_log(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer) {
  if (domain != nullptr) {
    if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))
      violated("a log line of another domain", std::string(domain) + ": " + message);
    return;
  }
  logged.push_back({static_cast<GLogLevelFlags>(level & G_LOG_LEVEL_MASK), message});
}

void status_never_called(gpointer, gint, GError *) { violated("a status report during creation"); }

int status_data; // only its address matters

void check_record(SipCallPlugin *plugin, const Expected &expected) {
  const sipcall::probe::Captured captured = sipcall::probe::captured(plugin);
  if (captured.status_cb != status_never_called || captured.status_cb_data != &status_data)
    violated("the status callback is not the host's");
  GVariant *args = captured.call_args;
  if (args == nullptr || g_variant_is_floating(args) || !g_variant_is_of_type(args, G_VARIANT_TYPE("(ss)")))
    violated("call_args is not a sunk (ss)");
  const gchar *uri = nullptr;
  const gchar *account = nullptr;
  g_variant_get(args, "(&s&s)", &uri, &account);
  if (expected.uri != uri)
    violated("call_args holds another URI", uri);
  if (expected.account != account)
    violated("call_args holds another account", account);
  if (captured.alternate_call_terminate != expected.alternate)
    violated("alternate_call_terminate is wrong");
  if (!sipcall::probe::untouched(plugin))
    violated("a new record is not in its initial state");
}

void check_refusal(const Expected &expected, bool error_location, GError *error) {
  if (error_location) {
    if (error == nullptr)
      violated("NULL returned without an error", expected.message);
    if (error->domain != korvo_error_quark())
      violated("an error outside the host domain", g_quark_to_string(error->domain));
    if (error->code != expected.code || expected.message != error->message)
      violated("another error", std::to_string(error->code) + " " + error->message + ", expected " + expected.message);
  }
  std::vector<LogLine> lines;
  if (!expected.record_made)
    lines.push_back({G_LOG_LEVEL_WARNING, "Invalid inputs to plugin."});
  lines.push_back({G_LOG_LEVEL_CRITICAL,
                   "could not create plugin: " + (error_location ? expected.message : std::string("Unknown error"))});
  if (logged != lines)
    violated("other log lines", logged.empty() ? "none" : logged.back().message);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_log_set_default_handler(on_log, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  logged.clear();

  fuzz::ByteReader in(data, size);
  std::string xml;
  const Inputs inputs = read_inputs(in, &xml);
  const Expected expected = expect(inputs);

  sipcall::Owned<TagwellNode> node;
  if (inputs.node) {
    auto load = [&] { node.reset(tagwell_node_new_from_string(xml.c_str(), -1, nullptr)); };
    if (inputs.deep)
      on_small_stack(load);
    else
      load();
    if (!node)
      violated("the generated configuration does not parse", xml);
  }
  Owned<GHashTable> parameters = inputs.parameters ? make_table(*inputs.parameters) : nullptr;
  Owned<GHashTable> setup = inputs.setup ? make_table(*inputs.setup) : nullptr;
  GError *error = nullptr;
  SipCallPlugin *plugin = plugin_create(node.get(), parameters.get(), setup.get(), nullptr, nullptr,
                                        status_never_called, &status_data, inputs.error_location ? &error : nullptr);
  // The record keeps nothing of the host's inputs.
  auto release = [&] { node.reset(); };
  if (inputs.deep)
    on_small_stack(release);
  else
    release();
  parameters.reset();
  setup.reset();
  Owned<GError> owned_error(error);

  if (expected.created) {
    if (plugin == nullptr)
      violated("refused valid inputs", error != nullptr ? error->message : "");
    if (error != nullptr)
      violated("an error set on success", error->message);
    if (!logged.empty())
      violated("a log line on success", logged.front().message);
    check_record(plugin, expected);
    plugin_free(plugin);
  } else {
    if (plugin != nullptr)
      violated("accepted inputs it must refuse", expected.message);
    check_refusal(expected, inputs.error_location, error);
  }
  return 0;
}

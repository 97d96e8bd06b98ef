#include "sip_config.h"

#include <cstring>
#include <utility>

#include "common/glib_ptr.h"
#include "file_access.h"
#include "sip_config_text.h"
#include "sip_owned.h"
#include "sip_uri.h"
#include "tls_next_hop.h"

namespace vevo::sip {

namespace {

constexpr char kAccountPrefix[] = "account ";
// A registrar that restarts and forgets its locations finds the door
// again within this; it costs it about one REGISTER a minute per door.
constexpr guint kDefaultRegint = 60;
// Ten minutes: longer than anyone lets a door ring.
constexpr guint64 kLongestRing = 600;

class Reader {
 public:
  Reader(std::string path, const ConfigText *text) : path_(std::move(path)), text_(text) {}

  bool fail(GError **error, int line, const std::string &what) const {
    if (line > 0) {
      g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE, "%s:%d: %s", path_.c_str(), line,
                  what.c_str());
    } else {
      g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE, "%s: %s", path_.c_str(), what.c_str());
    }
    return false;
  }
  bool fail_key(GError **error, const std::string &group, const char *key, const std::string &what) const {
    return fail(error, text_->key_line(group, key), what);
  }

  // Every key of `group` must be one of `known`.
  bool only_known_keys(const std::string &group, std::initializer_list<const char *> known, GError **error) const {
    const std::string unknown = first_unknown_key(*text_, group, known);
    if (unknown.empty()) return true;
    return fail_key(error, group, unknown.c_str(), "unknown key \"" + unknown + "\" in [" + group + "]");
  }

  std::string value(const std::string &group, const char *key) const {
    gchar *raw = g_key_file_get_string(text_->file(), group.c_str(), key, nullptr);
    return raw ? sipcall::adopt(raw).get() : "";
  }
  bool has(const std::string &group, const char *key) const {
    return g_key_file_has_key(text_->file(), group.c_str(), key, nullptr);
  }
  int group_line(const std::string &group) const { return text_->group_line(group); }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
  const ConfigText *text_;  // not owned
};

// A value that goes into the accounts file as a parameter must not end it.
bool fits_a_parameter(const std::string &value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= ' ' || byte == 0x7f || c == ';' || c == '"' || c == '<' || c == '>' || c == ',') return false;
  }
  return true;
}

// What keeps `path` from serving as the CAs of a relay and of baresip, as
// "cannot be read: WHY"; "" when nothing does. Each takes it as a line of
// its configuration, so it must hold no control character.
std::string unusable_ca_file(const std::string &path) {
  for (const char c : path) {
    if (static_cast<unsigned char>(c) < ' ' || c == 0x7f) return "holds a control character";
  }
  gchar *raw = nullptr;
  sipcall::Owned<GError> read_error;
  if (!g_file_get_contents(path.c_str(), &raw, nullptr, sipcall::out(read_error))) {
    return "cannot be read: " + std::string(read_error->message);
  }
  // stunnel would refuse it at every start, saying so only in its log.
  if (!std::strstr(sipcall::adopt(raw).get(), "-----BEGIN CERTIFICATE-----")) return "holds no PEM certificate";
  return "";
}

// A SIP stack's address, `listen` of `group`.
bool read_address(const Reader &reader, const std::string &group, std::string *listen, GError **error) {
  *listen = reader.value(group, "listen");
  const size_t colon = listen->rfind(':');
  guint64 port = 0;
  // baresip binds a numeric address only, and takes a name to be an
  // interface's: a host name would fail each of its runs with a message
  // that does not say so.
  std::string host = colon == std::string::npos ? "" : listen->substr(0, colon);
  const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  if (host.empty() || !g_hostname_is_ip_address(host.c_str()) || (host.find(':') != std::string::npos) != bracketed ||
      !g_ascii_string_to_unsigned(listen->c_str() + colon + 1, 10, 1, 65534, &port, nullptr)) {
    return reader.fail_key(error, group, "listen",
                           "listen must be a numeric IP address and a port, e.g. 127.0.0.1:5070 or [::1]:5070");
  }
  return true;
}

bool read_listen(const Reader &reader, SipConfig *config, GError **error) {
  if (!reader.has("sip", "listen")) return reader.fail(error, reader.group_line("sip"), "[sip] needs listen=HOST:PORT");
  return read_address(reader, "sip", &config->listen, error);
}

// A fixed control port lets a firewall rule name it; it is on loopback,
// where vevo-sip connects, and clear of the SIP ports.
bool read_control(const Reader &reader, SipConfig *config, GError **error) {
  if (!reader.has("sip", "control")) return true;
  const std::string control = reader.value("sip", "control");
  guint64 port = 0;
  if (!g_str_has_prefix(control.c_str(), "127.0.0.1:") ||
      !g_ascii_string_to_unsigned(control.c_str() + std::strlen("127.0.0.1:"), 10, 1, 65535, &port, nullptr)) {
    return reader.fail_key(error, "sip", "control", "control must be 127.0.0.1:PORT");
  }
  if (is_sip_stack_port(port, config->listen)) {
    return reader.fail_key(error, "sip", "control",
                           "control must not be the listen port or the one above it (SIP over TCP and TLS)");
  }
  config->control_port = static_cast<guint16>(port);
  return true;
}

// The CAs that a next hop over TLS is checked against (tls_next_hop.h), and
// baresip's sip_cafile.
bool read_ca_file(const Reader &reader, SipConfig *config, GError **error) {
  if (!reader.has("sip", "ca_file")) return true;
  config->ca_file = reader.value("sip", "ca_file");
  if (!g_path_is_absolute(config->ca_file.c_str()) || !g_file_test(config->ca_file.c_str(), G_FILE_TEST_IS_REGULAR)) {
    return reader.fail_key(error, "sip", "ca_file", "ca_file must be the absolute path of a file");
  }
  const std::string unusable = unusable_ca_file(config->ca_file);
  return unusable.empty() || reader.fail_key(error, "sip", "ca_file", "ca_file " + unusable);
}

// sip_sources: numeric addresses and prefixes, for the packet filter to
// name. A host name is refused: a filter loaded at boot would name the
// address it had then, not the one it has when a call comes. GIO's own
// message is left out: it quotes the entry.
bool read_sources(const Reader &reader, const std::string &group, Account *account, GError **error) {
  // g_strsplit makes no entry of an empty value: it is one empty entry here.
  const std::string value = reader.value(group, "sip_sources");
  auto list = sipcall::adopt(g_strsplit(value.empty() ? " " : value.c_str(), ",", -1));
  for (int i = 0; list.get()[i] != nullptr; ++i) {
    const gchar *entry = g_strstrip(list.get()[i]);
    auto mask = sipcall::adopt(*entry == '\0' ? nullptr : g_inet_address_mask_new_from_string(entry, nullptr));
    if (!mask) {
      return reader.fail_key(error, group, "sip_sources",
                             "sip_sources must be numeric addresses or prefixes (no bits set past the prefix), "
                             "separated by commas, e.g. 10.199.0.0/24, fd00::5; entry " +
                                 std::to_string(i + 1) + (*entry == '\0' ? " is empty" : " is none"));
    }
    account->sip_sources.push_back(sipcall::adopt(g_inet_address_mask_to_string(mask.get())).get());
  }
  return true;
}

bool read_account(const Reader &reader, const std::string &group, Account *account, GError **error) {
  if (!reader.only_known_keys(group,
                              {"aor", "registrar", "outbound", "auth_user", "password", "password_file", "regint",
                               "listen", "accept_from", "media_encryption", "keys_without_encryption", "ring_timeout",
                               "sip_sources"},
                              error)) {
    return false;
  }
  account->id = group.substr(std::strlen(kAccountPrefix));
  if (account->id.empty()) return reader.fail(error, reader.group_line(group), "an account group needs an ID: [account ID]");
  std::string why;
  account->aor = reader.value(group, "aor");
  if (!reader.has(group, "aor")) return reader.fail(error, reader.group_line(group), "[" + group + "] needs aor=sip:...");
  if (!usable_sip_uri(account->aor, &why)) return reader.fail_key(error, group, "aor", "aor is no usable SIP URI: " + why);
  // baresip refuses an account without a user, and with it every account
  // after it; and it names an account without the password of its URI.
  const std::string user = sip_uri_user(account->aor);
  if (user.empty()) return reader.fail_key(error, group, "aor", "aor needs a user part: sip:USER@HOST");
  if (user.find(':') != std::string::npos) {
    return reader.fail_key(error, group, "aor", "aor must not carry a password: give password= instead");
  }
  account->registrar = reader.value(group, "registrar");
  if (reader.has(group, "registrar") && !usable_sip_uri(account->registrar, &why)) {
    return reader.fail_key(error, group, "registrar", "registrar is no usable SIP URI: " + why);
  }
  account->outbound = reader.value(group, "outbound");
  if (reader.has(group, "outbound") && !usable_sip_uri(account->outbound, &why)) {
    return reader.fail_key(error, group, "outbound", "outbound is no usable SIP URI: " + why);
  }
  const char *tls_key = nullptr;
  const std::string tls = tls_next_hop_problem(*account, &tls_key);
  if (!tls.empty()) return reader.fail_key(error, group, tls_key, tls);
  account->auth_user = reader.value(group, "auth_user");
  if (!fits_a_parameter(account->auth_user)) {
    return reader.fail_key(error, group, "auth_user", "auth_user holds a space, ';', ',', a quote or a bracket");
  }
  if (reader.has(group, "password") && reader.has(group, "password_file")) {
    return reader.fail_key(error, group, "password_file", "give password or password_file, not both");
  }
  if (reader.has(group, "password_file")) {
    const std::string file = reader.value(group, "password_file");
    gchar *raw = nullptr;
    gsize length = 0;
    sipcall::Owned<GError> read_error;
    if (!g_file_get_contents(file.c_str(), &raw, &length, sipcall::out(read_error))) {
      return reader.fail_key(error, group, "password_file", "cannot read the password file: " + std::string(read_error->message));
    }
    auto contents = sipcall::adopt(raw);
    const std::string open = exposure(file);
    if (!open.empty()) return reader.fail_key(error, group, "password_file", "the password file " + file + ": " + open);
    std::string what;
    if (line_that_is_no_text(contents.get(), length, &what) > 0) {
      return reader.fail_key(error, group, "password_file", "the password file holds " + what);
    }
    account->password = g_strchomp(contents.get());
  } else if (reader.has(group, "password")) {
    const std::string open = exposure(reader.path());
    if (!open.empty()) return reader.fail_key(error, group, "password", "this file holds a password and " + open);
    account->password = reader.value(group, "password");
  }
  // The password itself is never named in a message.
  if (!fits_a_parameter(account->password)) {
    return reader.fail_key(error, group, reader.has(group, "password") ? "password" : "password_file",
                           "the password holds a space, ';', ',', a quote or a bracket, which the SIP stack's "
                           "accounts file cannot carry");
  }
  account->regint = account->registrar.empty() ? 0 : kDefaultRegint;
  if (reader.has(group, "regint")) {
    guint64 regint = 0;
    if (!g_ascii_string_to_unsigned(reader.value(group, "regint").c_str(), 10, 0, G_MAXINT32, &regint, nullptr)) {
      return reader.fail_key(error, group, "regint", "regint must be a number of seconds (0: do not register)");
    }
    account->regint = static_cast<guint>(regint);
  }
  if (reader.has(group, "accept_from") &&
      !sip_uri_patterns(reader.value(group, "accept_from"), &account->accept_from, &why)) {
    return reader.fail_key(error, group, "accept_from", "accept_from: " + why);
  }
  if (reader.has(group, "sip_sources") && !read_sources(reader, group, account, error)) return false;
  if (reader.has(group, "media_encryption")) {
    account->media_encryption = reader.value(group, "media_encryption");
    if (!known_media_encryption(account->media_encryption)) {
      return reader.fail_key(error, group, "media_encryption",
                             "media_encryption must be none, srtp, srtp-mand or dtls_srtp");
    }
  }
  if (reader.has(group, "keys_without_encryption")) {
    const std::string keys = reader.value(group, "keys_without_encryption");
    if (keys != "yes" && keys != "no") {
      return reader.fail_key(error, group, "keys_without_encryption", "keys_without_encryption must be yes or no");
    }
    account->keys_without_encryption = keys == "yes";
  }
  if (reader.has(group, "ring_timeout")) {
    guint64 seconds = 0;
    if (!g_ascii_string_to_unsigned(reader.value(group, "ring_timeout").c_str(), 10, 1, kLongestRing, &seconds,
                                    nullptr)) {
      return reader.fail_key(error, group, "ring_timeout",
                             "ring_timeout must be a number of seconds from 1 to " + std::to_string(kLongestRing));
    }
    account->ring_timeout_ms = static_cast<guint>(seconds * 1000);
  }
  return true;
}

// Each account has a SIP stack of its own, so that a call leaves from the
// account it names: one baresip's current account is switched by every
// incoming call. The first stack listens where [sip] says unless its
// account says otherwise; every other account must say where, and no two
// stacks, nor a stack and a control port, may share a port (or the one
// above it, SIP over TLS).
bool read_stack_addresses(const Reader &reader, SipConfig *config, GError **error) {
  struct Address {
    std::string host;
    guint64 port;
  };
  const auto address_of = [](const std::string &listen) {
    const size_t colon = listen.rfind(':');
    return Address{listen.substr(0, colon), g_ascii_strtoull(listen.c_str() + colon + 1, nullptr, 10)};
  };
  std::vector<Address> taken;
  for (size_t i = 0; i < config->accounts.size(); ++i) {
    Account &account = config->accounts[i];
    const std::string group = kAccountPrefix + account.id;
    if (reader.has(group, "listen")) {
      if (!read_address(reader, group, &account.listen, error)) return false;
    } else if (i == 0) {
      account.listen = config->listen;
    } else {
      return reader.fail(error, reader.group_line(group),
                         "[" + group +
                             "] needs listen=HOST:PORT: each account after the first has a SIP stack "
                             "of its own, on its own port");
    }
    const Address address = address_of(account.listen);
    for (const Address &other : taken) {
      if (other.host != address.host || address.port + 1 < other.port || other.port + 1 < address.port) continue;
      return reader.fail_key(error, group, "listen",
                             "listen is another account's SIP port or next to it (SIP over TCP and TLS)");
    }
    taken.push_back(address);
  }
  if (config->control_port == 0) return true;
  if (config->control_port + config->accounts.size() - 1 > 65535) {
    return reader.fail_key(error, "sip", "control",
                           "control is the first of one port for each account's SIP stack, and they pass 65535");
  }
  for (size_t i = 0; i < config->accounts.size(); ++i) {
    for (const Account &stack : config->accounts) {
      if (!is_sip_stack_port(config->control_port + i, stack.listen)) continue;
      return reader.fail_key(error, "sip", "control",
                             "control and the ports after it, one for each account, must not be a listen port or "
                             "the one above it (SIP over TCP and TLS)");
    }
  }
  // Each account over TLS has its relay as many ports above its control
  // port as there are accounts.
  const size_t relays_from = config->control_port + config->accounts.size();
  for (size_t i = 0; i < config->accounts.size(); ++i) {
    if (!tls_next_hop(config->accounts[i])) continue;
    bool clashes = relays_from + i > 65535;
    for (const Account &stack : config->accounts) clashes = clashes || is_sip_stack_port(relays_from + i, stack.listen);
    if (clashes) {
      return reader.fail_key(error, "sip", "control",
                             "control is the first of two ports for each account, its SIP stack's and its TLS "
                             "relay's, which must be neither past 65535 nor a listen port or the one above it");
    }
    config->relay_port = static_cast<guint16>(relays_from);
  }
  return true;
}

}  // namespace

bool load_sip_config(const std::string &path, SipConfig *config, GError **error) {
  gchar *raw = nullptr;
  gsize length = 0;
  sipcall::Owned<GError> read_error;
  if (!g_file_get_contents(path.c_str(), &raw, &length, sipcall::out(read_error))) {
    // A file that root wrote for itself: say what lets the service read it.
    const std::string fix =
        g_error_matches(read_error.get(), G_FILE_ERROR, G_FILE_ERROR_ACCES) ? "; run: " + service_group_fix(path) : "";
    g_set_error(error, G_FILE_ERROR, read_error->code, "%s%s", read_error->message, fix.c_str());
    return false;
  }
  auto contents = sipcall::adopt(raw);
  // Read as root for a --check: the service's user must be able to as well.
  const std::string denied = unreadable_by_service(path);
  if (!denied.empty()) {
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_ACCES, "%s: %s", path.c_str(), denied.c_str());
    return false;
  }
  ConfigText text;
  const Reader reader(path, &text);
  int line = 0;
  std::string why;
  if (!text.load(contents.get(), length, &line, &why)) return reader.fail(error, line, why);

  *config = SipConfig{};
  const auto groups = sipcall::adopt(g_key_file_get_groups(text.file(), nullptr));
  bool ok = true;
  bool have_sip = false;
  for (int i = 0; groups.get()[i] && ok; ++i) {
    const std::string group = groups.get()[i];
    if (group == "sip") {
      have_sip = true;
      ok = reader.only_known_keys(group, {"listen", "control", "ca_file"}, error) &&
           read_listen(reader, config, error) &&
           read_control(reader, config, error) && read_ca_file(reader, config, error);
    } else if (g_str_has_prefix(group.c_str(), kAccountPrefix)) {
      Account account;
      ok = read_account(reader, group, &account, error);
      if (ok) config->accounts.push_back(std::move(account));
    } else if (group == "audio") {
      int audio_line = 0;
      ok = read_audio_group(text, &config->audio, &audio_line, &why) || reader.fail(error, audio_line, why);
    } else {
      ok = reader.fail(error, text.group_line(group),
                       "unknown group [" + group + "]: only [sip], [audio] and [account ID]");
    }
  }
  if (!ok) return false;
  // baresip finds an account by its address less the URI's parameters: two
  // accounts that differ only there would be one to it.
  for (size_t i = 0; i < config->accounts.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      const Account &account = config->accounts[i];
      const Account &earlier = config->accounts[j];
      if (sip_uri_without_parameters(account.aor) != sip_uri_without_parameters(earlier.aor)) continue;
      return reader.fail_key(error, kAccountPrefix + account.id, "aor",
                             "aor is the address of [account " + earlier.id + "] (line " +
                                 std::to_string(text.key_line(kAccountPrefix + earlier.id, "aor")) +
                                 ") but for its parameters; the SIP stack tells accounts apart by address alone");
    }
  }
  if (!have_sip) return reader.fail(error, 0, "a [sip] group with listen=HOST:PORT is needed");
  if (config->accounts.empty()) return reader.fail(error, 0, "at least one [account ID] group is needed");
  for (const Account &account : config->accounts) {
    if (!config->ca_file.empty() || !tls_next_hop(account)) continue;
    const std::string unusable = unusable_ca_file(kSystemCaFile);
    if (unusable.empty()) break;
    return reader.fail_key(error, kAccountPrefix + account.id, account.outbound.empty() ? "registrar" : "outbound",
                           "the next hop is reached over TLS, whose certificate is checked against the system's "
                           "CAs without [sip] ca_file, but " +
                               std::string(kSystemCaFile) + " " + unusable +
                               " (Debian: ca-certificates); give ca_file=");
  }
  return read_stack_addresses(reader, config, error);
}

guint16 account_control_port(const SipConfig &config, size_t index) {
  return config.control_port == 0 ? 0 : static_cast<guint16>(config.control_port + index);
}

guint16 account_relay_port(const SipConfig &config, size_t index) {
  return config.relay_port == 0 ? 0 : static_cast<guint16>(config.relay_port + index);
}

bool is_sip_stack_port(guint64 port, const std::string &listen) {
  const guint64 sip_port = g_ascii_strtoull(listen.c_str() + listen.rfind(':') + 1, nullptr, 10);
  return port == sip_port || port == sip_port + 1;
}

}  // namespace vevo::sip

// vevo-sip: the call service over real SIP. It runs its own baresip user
// agent and owns the service's bus name once that can take calls.
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "account_stacks.h"
#include "common/contract.h"
#include "common/exit_status.h"
#include "common/glib_ptr.h"
#include "common/printable.h"
#include "daemon.h"
#include "journal.h"
#include "key_policy.h"
#include "packet_filter.h"
#include "service.h"
#include "sip_config.h"
#include "sip_owned.h"
#include "tls_next_hop.h"
#include "tls_relay.h"
#include "unconfigured.h"

namespace {

// VEVO_SIP_CONFIG and VEVO_SYSTEM_CA_FILE are joined to the text at compile time, so both must be
// string literals. describe() puts this first in what --help shows below the options; a default or
// key changed in the configuration has to be changed here by hand.
constexpr char kDescription[] =
    "The configuration file (--config, by default " VEVO_SIP_CONFIG ") is a key file,\n"
    "whose every key vevo-sip.conf(5) describes; --check reads and checks it as at\n"
    "start-up, and exits; --print-filter checks it the same way and prints the\n"
    "nftables ruleset of its packet filter (vevo-sip-filter.service loads it).\n"
    "\n"
    "  [sip]\n"
    "  listen=127.0.0.1:5070          numeric IP address and port baresip listens on\n"
    "                                 for SIP (UDP and TCP; it takes the next port up\n"
    "                                 too, for SIP over TLS)\n"
    "  control=127.0.0.1:PORT         optional: baresip's control port (ctrl_tcp), fixed\n"
    "                                 so that a firewall rule can guard it; by default\n"
    "                                 a free port at each start of baresip. With more\n"
    "                                 accounts, the next account's baresip takes PORT+1,\n"
    "                                 and so on; an account's TLS relay, as many ports\n"
    "                                 above its own as there are accounts. --print-filter\n"
    "                                 needs it\n"
    "  ca_file=/etc/vevo-sip/ca.pem   optional: the CAs a registrar reached over TLS is\n"
    "                                 checked against (default: the system's,\n"
    "                                 " VEVO_SYSTEM_CA_FILE ")\n"
    "  [account door-account]         one group per account; Call's account argument\n"
    "                                 names its ID, and an empty one the first group\n"
    "  aor=sip:door@127.0.0.1:5070    the account's address of record (required)\n"
    "  registrar=sip:registrar.host   optional: register there (and, without outbound=,\n"
    "                                 send calls through it); the Accounts property\n"
    "                                 shows registering, registered or failed. With\n"
    "                                 ;transport=tls (or sips:), through a relay of the\n"
    "                                 account's own (stunnel4) that checks its\n"
    "                                 certificate against ca_file and the URI's host\n"
    "  outbound=sip:proxy.host        optional: the proxy every request goes through,\n"
    "                                 REGISTER too; over TLS as a registrar is\n"
    "  auth_user=NAME                 optional: the user name to authenticate with\n"
    "  password=SECRET                optional; or password_file=PATH (one line)\n"
    "  regint=60                      seconds between registrations: 60 with a registrar,\n"
    "                                 so a registrar that restarts finds the door again\n"
    "                                 within a minute; 0 (the default without one) does\n"
    "                                 not register. A failed registration is tried again\n"
    "                                 after 30 s, doubling up to 10 min\n"
    "  listen=127.0.0.1:5072          the address of the account's own baresip, so\n"
    "                                 that calls leave from the account named; the\n"
    "                                 first account's is [sip] listen unless given,\n"
    "                                 every other account needs its own\n"
    "  accept_from=sip:flat@pbx.example.org,...\n"
    "                                 optional: glob patterns of the callers taken,\n"
    "                                 each starting with sip:; anyone else is ended at\n"
    "                                 once (default: anyone). It matches the From header,\n"
    "                                 which a caller writes: no proof without a registrar\n"
    "  media_encryption=srtp-mand     optional: none (the default), srtp, srtp-mand or\n"
    "                                 dtls_srtp\n"
    "  keys_without_encryption=no     announce keys pressed in a call whose media is not\n"
    "                                 encrypted too (yes), which anyone who can send the\n"
    "                                 door RTP can press; keys of a call not answered are\n"
    "                                 never announced\n"
    "  ring_timeout=30                seconds an incoming call may ring before it is\n"
    "                                 ended (1 to 600)\n"
    "  sip_sources=10.199.0.0/24,...  optional: addresses and prefixes the packet\n"
    "                                 filter takes the account's SIP from, beside its\n"
    "                                 registrar or outbound proxy\n"
    "\n"
    "Unknown groups or keys, a group or key given twice, a line that is none of\n"
    "KEY=VALUE, [GROUP] or a # comment (on a line of its own: a # after a group or\n"
    "a value is refused), a NUL byte or text that is not UTF-8, and two\n"
    "accounts whose addresses differ only in URI parameters are an error naming the\n"
    "file and line, never quoting it. A file holding a password (password= or a\n"
    "password_file) must be closed to other users, and to any group but the\n"
    "service's own. Passwords are never printed nor written to disk: the accounts\n"
    "reach baresip over its control link. Its configuration goes in a private\n"
    "folder (under $RUNTIME_DIRECTORY when set), whose parent must be the service\n"
    "user's or root's and not writable by others unless sticky.\n"
    "\n"
    "baresip takes SIP from any address and its control port any local user's\n"
    "connect: --print-filter writes the nftables ruleset that admits SIP only\n"
    "from each account's registrar, outbound proxy or sip_sources (over TLS,\n"
    "only over its relay's connection), and the control and relay ports only\n"
    "from the user it runs as (vevo-sip(8), SECURITY); on stderr it says what\n"
    "it admits.\n";

// Keep these in step with the returns of main() and print_filter(): EXIT_FAILURE when
// filtered_stacks() fails, SIPCALL_EXIT_USAGE for options and configuration.
constexpr char kExitStatus[] =
    "Exit status: 0 when told to stop or the bus goes, 1 on a failure at run time\n"
    "(for --print-filter: a next hop without an address), 2 for bad options or\n"
    "configuration.";

// The configuration, the codes of failed calls from the contract's table, the exit status.
std::string describe() {
  std::string text = std::string(kDescription) + "\nError codes of failed calls (domain vevo-error-quark):\n";
  // The list is read from the contract's table at run time, so a code added there shows up in
  // --help without an edit here. The width of 4 lines the codes up: 14 is printed with two spaces
  // before it.
  for (const auto &error : sipcall::contract::kServiceErrors)
    text += sipcall::adopt(g_strdup_printf("%4d  %s\n", error.code, error.meaning)).get();
  return text + "\n" + kExitStatus;
}

// The ruleset on stdout, and on stderr what it admits, account by
// account; nothing on stdout when it fails, so that a load of the output
// fails too. A configuration it cannot filter goes to @unusable, with the
// exit status for it.
int print_filter(const std::string &config_path, const vevo::sip::SipConfig &config,
                 const std::function<int(const std::string &, int)> &unusable) {
  // Port 0 stands for no control= line, when a free port is taken at each start and a ruleset
  // printed beforehand could not name it. This is a matter of configuration, hence the usage
  // status, unlike the failure further down.
  if (config.control_port == 0)
    return unusable(config_path +
                        ": the filter guards the SIP stacks' control ports only where they are fixed: give "
                        "[sip] control=127.0.0.1:PORT (each account after the first takes the next port)",
                    SIPCALL_EXIT_USAGE);
  // g_resolver_get_default() returns a new reference to the shared resolver, and the adopted
  // pointer gives back just that reference at the end.
  auto resolver = sipcall::adopt(g_resolver_get_default());
  std::vector<vevo::sip::FilteredStack> stacks;
  std::string why;
  // A next hop that has no address now may have one later, so this ends with EXIT_FAILURE and not
  // the usage status. It comes before any output, which keeps stdout empty on failure; the reason
  // goes through printable() before it is quoted.
  if (!vevo::sip::filtered_stacks(config, resolver.get(), &stacks, &why))
    return unusable(config_path + ": " + sipcall::printable(why), EXIT_FAILURE);
  // The report goes to stderr because stdout may be piped straight into a ruleset loader.
  // geteuid() is the user that the rules admit to the control and relay ports, so the ruleset fits
  // only when printed as the user the service runs as.
  for (const std::string &line :
       vevo::sip::packet_filter_report(stacks, config.control_port, config.accounts.size(), geteuid()))
    std::fprintf(stderr, "vevo-sip: %s: %s\n", config_path.c_str(), line.c_str());
  // The number of accounts goes along with the first port because together they give the ranges.
  // By the rule in the help text, control port 4444 with three accounts means control ports 4444
  // to 4446 and relay ports 4447 to 4449.
  const std::string ruleset =
      vevo::sip::packet_filter(config_path, stacks, config.control_port, config.accounts.size(), geteuid());
  // fputs() may leave text in stdio's buffer, where a full disk or a closed pipe would go
  // unnoticed until exit. Flushing here brings such an error out while the exit status can still
  // report it.
  std::fputs(ruleset.c_str(), stdout);
  return std::fflush(stdout) == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}

}  // namespace

// Runs in stages, each of which may end the program: options, configuration, --check or
// --print-filter, the bus, then baresip. --check shares the path of a normal start up to its own
// return, so a test added before that point applies to both, and one added after it is not seen by
// --check.
int main(int argc, char **argv) {
  // GOption writes --help in the user's encoding ("[OPTION…]" only where
  // that can show "…"); numbers stay in the C form baresip and JSON take.
  std::setlocale(LC_ALL, "");
  // This must follow the LC_ALL call, which sets every category, LC_NUMERIC included. In a German
  // locale, for example, printf would otherwise write 0.5 as "0,5".
  std::setlocale(LC_NUMERIC, "C");
  vevo::DaemonOptions common;
  gchar *config_arg = nullptr;
  gchar *baresip_arg = nullptr;
  gboolean check = FALSE;
  gboolean filter = FALSE;
  // Zero means the option was not given; a negative number is treated the same way by the test in
  // `unusable`.
  gint refuse_seconds = 0;
  // GOption writes through these pointers while it parses, so the variables must live until then.
  // The FILENAME kind keeps a path's bytes as they were typed, where the STRING kind would convert
  // them to UTF-8. The empty entry ends the list and has to stay last.
  const GOptionEntry entries[] = {
      {"config", 'c', 0, G_OPTION_ARG_FILENAME, &config_arg, "Read the configuration from FILE (" VEVO_SIP_CONFIG ")",
       "FILE"},
      {"check", 0, 0, G_OPTION_ARG_NONE, &check, "Check the configuration as at start-up, and exit", nullptr},
      {"print-filter", 0, 0, G_OPTION_ARG_NONE, &filter,
       "Check the configuration, print its packet filter's nftables ruleset, and exit", nullptr},
      {"baresip", 0, 0, G_OPTION_ARG_FILENAME, &baresip_arg, "Run PATH as baresip (default: baresip on PATH)",
       "PATH"},
      {"refuse-calls-for", 0, 0, G_OPTION_ARG_INT, &refuse_seconds,
       "With a configuration it cannot use, own the bus name for SECONDS all the same, answer every call with "
       "error 14 and where to read why, then exit 2 (the unit gives 10)",
       "SECONDS"},
      {},
  };
  auto options = sipcall::adopt(g_option_context_new("- the SIP call service, on baresip"));
  g_option_context_add_main_entries(options.get(), entries, nullptr);
  vevo::add_daemon_options(options.get(), &common);
  const std::string description = describe();
  g_option_context_set_description(options.get(), description.c_str());
  // Created before parsing because a failed parse already reports through it. Being declared ahead
  // of the backend and the service, it also outlives both, and the hooks below that hold a
  // reference to it.
  vevo::Daemon daemon("vevo-sip");
  sipcall::Owned<GError> error;
  // With --help GOption prints the text and exits from inside this call. Otherwise a successful
  // parse removes the options it knew from argv and lowers argc, which the test for leftover
  // arguments relies on.
  const bool parsed = g_option_context_parse(options.get(), &argc, &argv, sipcall::out(error));
  // Both strings get their owner before the result of the parse is looked at, so that every return
  // below frees them. The default path is duplicated because the owner frees whatever it holds,
  // and a literal must not be freed.
  auto config_path = sipcall::adopt(config_arg ? config_arg : g_strdup(VEVO_SIP_CONFIG));
  auto baresip = sipcall::adopt(baresip_arg);
  if (!parsed) {
    // The value fail() returns is dropped here, though it serves as the exit status further down:
    // bad options have a status of their own.
    daemon.fail("bad options", error.get());
    return SIPCALL_EXIT_USAGE;
  }
  // Tested ahead of the leftover arguments, so "--version extra" still prints the version and
  // succeeds.
  if (common.version) {
    std::printf("vevo-sip %s\n", VEVO_VERSION);
    return EXIT_SUCCESS;
  }
  // argv[0] always stays, so 1 means nothing is left over; "vevo-sip foo" arrives here with argc
  // 2.
  if (argc > 1) {
    std::fprintf(stderr, "%svevo-sip: unexpected arguments; see --help\n", vevo::journal_prefix(stderr, vevo::Priority::err));
    return SIPCALL_EXIT_USAGE;
  }
  // A configuration that cannot be used is said at priority err; started
  // by the bus with --refuse-calls-for, the service then tells its callers
  // at once where to read why. So does the packet filter's unit, which the
  // service waits for, with a configuration it cannot filter.
  auto unusable = [&](const std::string &why, int status = SIPCALL_EXIT_USAGE) {
    std::fprintf(stderr, "%svevo-sip: %s\n", vevo::journal_prefix(stderr, vevo::Priority::err), why.c_str());
    // The order of the tests matters: connect() is tried only when calls are to be refused, so
    // --check never reaches the bus from here. If the bus cannot be reached either, the caller's
    // status stands.
    if (check || refuse_seconds <= 0 || !daemon.connect(common.bus)) return status;
    // refuse_seconds is above zero by now, so the cast cannot wrap. The result of refuse_calls()
    // replaces `status`, even the EXIT_FAILURE that print_filter() passes in. The name tells
    // callers which of the two programs' messages hold the reason.
    return vevo::sip::refuse_calls(daemon, why, static_cast<guint>(refuse_seconds),
                                   filter ? "vevo-sip-filter" : "vevo-sip");
  };
  vevo::sip::SipConfig config;
  // The message is passed on as it is, without the path in front, unlike the audio check below,
  // which adds path and line itself.
  if (!vevo::sip::load_sip_config(config_path.get(), &config, sipcall::out(error))) return unusable(error->message);
  // baresip itself would start without complaint and fail each call.
  int line = 0;
  std::string wrong;
  // The module folder is worked out from the same executable that will be run, so a --baresip
  // given for the run is also the one whose modules are checked.
  if (!vevo::sip::check_audio(config.audio, vevo::sip::baresip_module_path(baresip ? baresip.get() : "baresip"), &line,
                              &wrong)) {
    const std::string at = line > 0 ? std::to_string(line) + ":" : "";
    return unusable(std::string(config_path.get()) + ":" + at + " " + wrong);
  }
  // Without stunnel, every run of such an account's stack would end at once.
  if (!vevo::sip::relay_program_found(config, &wrong)) {
    std::fprintf(stderr, "vevo-sip: %s: %s\n", config_path.get(), wrong.c_str());
    return SIPCALL_EXIT_USAGE;
  }
  // What an account's keys expose is said before anything starts, and by
  // --check, which is where a setup is looked at.
  std::vector<std::string> notices;
  // Notices are kept as well as printed, because the transcript that a normal start writes them to
  // does not exist until the bus is connected. The printf has to come before the move, which
  // leaves `notice` without its text.
  for (const auto &account : config.accounts) {
    std::string notice = vevo::sip::keys_notice(account);
    if (notice.empty()) continue;
    if (check) std::printf("vevo-sip: %s\n", notice.c_str());
    notices.push_back(std::move(notice));
  }
  // With both options given --check wins, and no ruleset is printed.
  if (check) return EXIT_SUCCESS;
  // Taken before the bus connection, since printing a ruleset needs none; only `unusable` may
  // connect, to refuse calls.
  if (filter) return print_filter(config_path.get(), config, unusable);
  if (!daemon.connect(common.bus)) return EXIT_FAILURE;

  // The backend and the service both keep a pointer to this, so it has to be declared before them:
  // locals are destroyed in reverse order.
  const vevo::Transcript transcript(common.quiet);
  for (const std::string &notice : notices) transcript.say(notice);
  vevo::sip::BaresipSetup setup;
  if (baresip) setup.executable = baresip.get();
  // systemd sets this variable for a unit that has RuntimeDirectory=. Without it, as without
  // --baresip, the default in BaresipSetup stays in force.
  if (const gchar *runtime = g_getenv("RUNTIME_DIRECTORY")) setup.parent_dir = runtime;
  vevo::sip::SipBackend::Hooks hooks;
  // Owning the name only now means a client that sees the service can call at once.
  hooks.first_ready = [&daemon] { daemon.set_present(true); };
  // Whether the control port is fixed is copied into the hook, so it needs nothing from `config`
  // later. Only a fixed port can be taken by another program beforehand, so only then does the
  // message suggest it. The hook asks the daemon to quit instead of exiting, so main's locals are
  // still destroyed in order.
  hooks.never_ready = [&daemon, fixed_control = config.control_port != 0](const std::string &why) {
    std::fprintf(stderr, "%svevo-sip: baresip %s before it could take calls; is the SIP address%s free?\n",
                 vevo::journal_prefix(stderr, vevo::Priority::err), why.c_str(), fixed_control ? " or the control port" : "");
    daemon.quit(EXIT_FAILURE);
  };
  // Declared before the service, which calls into it through a pointer and must therefore be
  // destroyed first.
  vevo::sip::AccountStacks backend(config, setup, &transcript, hooks);
  std::vector<vevo::AccountInfo> accounts;
  // The order of the configuration is kept, as an empty account argument means the first group. A
  // regint of 0 never registers and starts as none; with the 60 that a registrar brings by
  // default, the account shows registering until its stack reports otherwise.
  for (const auto &account : config.accounts)
    accounts.push_back({account.id, account.aor, account.registrar,
                        account.regint == 0 ? vevo::Registration::none : vevo::Registration::registering, ""});
  vevo::Service service(daemon.connection(), &backend, &transcript, std::move(accounts));
  // Exported before the backend starts, because first_ready is what takes the bus name: a client
  // that sees the name must find the object already there. `error` can be used again since each
  // earlier failure that set it has returned.
  if (!service.export_object(sipcall::out(error))) return daemon.fail("cannot export the service object", error.get());
  // Nothing may be added between here and the main loop that blocks for long, since baresip's
  // control link is served from that loop.
  if (!backend.start(sipcall::out(error))) return daemon.fail("cannot start baresip", error.get());
  // Calls are ended with a BYE, so they do not hang on at the far end.
  return daemon.run(false, [&backend](std::function<void()> stopped) { backend.stop(std::move(stopped)); });
}

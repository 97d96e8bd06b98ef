// sip-phone: a plain SIP phone for demos, tests and benchmarks on
// loopback: a baresip of its own, steered by lines on stdin ("dial URI",
// "accept", "hangup", "transfer URI", "dtmf DIGITS", "quit"), printing what
// it sees on stdout; a tone or a WAV file as its voice, and what it hears
// recorded if asked.
#include <gio/gunixinputstream.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/exit_status.h"
#include "common/glib_ptr.h"
#include "common/printable.h"
#include "sip/baresip_process.h"
#include "sip/sip_owned.h"
#include "sip/sip_uri.h"

namespace {

using vevo::sip::BaresipProcess;
using vevo::sip::CtrlConnection;
using vevo::sip::CtrlMessage;

// The time send() is given for one command. run_command's callback prints "no answer" when it is
// told that no response came.
constexpr guint kCommandTimeoutMs = 3000;

// Its own lines carry the far end's address and baresip's answers, escaped
// whole: none of its own text needs escaping.
void say(const std::string &line) {
  // Flushed line by line, so that a program reading stdout through a pipe gets each line at once
  // and not when a buffer fills.
  std::printf("phone: %s\n", sipcall::printable(line).c_str());
  std::fflush(stdout);
}

// The state that main and the callbacks share. There is one, on main's stack, and stdin's callback
// gets it as a bare pointer, so it must outlive the loop's run.
struct Phone {
  sipcall::Owned<GMainLoop> loop = sipcall::adopt(g_main_loop_new(nullptr, FALSE));
  std::unique_ptr<BaresipProcess> baresip;
  // Set by the ready event and cleared by the ended one. Commands that need baresip's control
  // connection are refused while it is false.
  bool ready = false;
  sipcall::Owned<GDataInputStream> input;
  int status = EXIT_SUCCESS;

  // Records the exit status and asks the loop to stop. The callback that called it still runs to
  // its end, so the code after a quit() must be able to run.
  void quit(int with) {
    status = with;
    g_main_loop_quit(loop.get());
  }
  void read_line();
  void run_command(const std::string &line);
};

// Finishes one read, runs the line and only then asks for the next. Reads form a chain with one
// outstanding at a time, which is all a GIO stream allows.
void on_line(GObject *source, GAsyncResult *result, gpointer data) {
  auto *phone = static_cast<Phone *>(data);
  gsize length = 0;
  gchar *raw = g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source), result, &length, nullptr);
  // Null also stands for a read error or a line that is not UTF-8, as no GError is asked for. Each
  // ends the phone with status 0.
  if (!raw) {
    phone->quit(EXIT_SUCCESS);  // end of input
    return;
  }
  phone->run_command(sipcall::adopt(raw).get());
  phone->read_line();
}

void Phone::read_line() {
  g_data_input_stream_read_line_async(input.get(), G_PRIORITY_DEFAULT, nullptr, on_line, this);
}

// Splits at the first space only: "dial sip:a@b" gives "dial" and "sip:a@b", and "hangup" gives
// itself and empty params. An empty line, or one that starts with a space, has an empty command
// and is ignored.
void Phone::run_command(const std::string &line) {
  const size_t space = line.find(' ');
  const std::string command = line.substr(0, space);
  const std::string params = space == std::string::npos ? "" : line.substr(space + 1);
  if (command.empty()) return;
  if (command == "quit") {
    quit(EXIT_SUCCESS);
    return;
  }
  // Only these five words go on to baresip. Any other is answered here, so a new command must be
  // added to this list as well as to the help texts.
  if (command != "dial" && command != "accept" && command != "hangup" && command != "transfer" && command != "dtmf") {
    say("unknown command " + command + " (dial URI, accept, hangup, transfer URI, dtmf DIGITS, quit)");
    return;
  }
  // Reading starts with the ready event, so a line meets this only after the ended event has
  // cleared the flag. It keeps ctrl() from being used from then on.
  if (!ready) {
    say(command + " failed: baresip is not ready");
    return;
  }
  // baresip's sndcode sends the keys in the current call, as RFC 4733 events.
  baresip->ctrl()->send(
      command == "dtmf" ? "sndcode" : command, params,
      [command](bool answered, const CtrlMessage &response) {
        // The response is read only if there was one. An "ok" says that baresip took the command,
        // not how the call went: after "dial", the ringing, established or closed line comes later
        // through show_event(). The command is captured by value because run_command() may have
        // returned by then.
        if (!answered)
          say(command + " failed: no answer");
        else if (!response.ok)
          say(command + " failed: " + response.data);
        else
          say(command + " ok");
      },
      kCommandTimeoutMs);
}

// Turns baresip's events into lines for whoever steers the phone. A type not named here prints
// nothing.
void show_event(const CtrlMessage &event) {
  if (event.type == "CALL_INCOMING") say("incoming call from " + event.peer_uri);
  else if (event.type == "CALL_RINGING") say(event.peer_uri + " is ringing");
  else if (event.type == "CALL_ESTABLISHED") say("established with " + event.peer_uri);
  else if (event.type == "CALL_CLOSED") say("closed with " + event.peer_uri + " (" + event.param + ")");
  else if (event.type == "TRANSFER_FAILED") say("transfer failed: " + event.param);
  else if (event.type == "CALL_MENC")
    say("media encrypted (" + event.param + ")");
  else if (event.type == "REGISTER_OK") say("registered (" + event.param + ")");
  else if (event.type == "REGISTER_FAIL") say("registration failed (" + event.param + ")");
}

// Loopback, or the network of the test beds' hosts (testing/netns_bed.sh),
// which has no route off the machine.
bool on_this_machine(const std::string &listen) {
  const std::string host = listen.substr(0, listen.rfind(':'));
  // Takes numeric addresses only and gives null for a name, so "localhost:5060" is refused.
  auto address = sipcall::adopt(g_inet_address_new_from_string(host.c_str()));
  auto beds = sipcall::adopt(g_inet_address_mask_new_from_string("10.199.0.0/16", nullptr));
  return listen.find(':') != std::string::npos && address &&
         (host == "127.0.0.1" || g_inet_address_mask_matches(beds.get(), address.get()));
}

}  // namespace

// Checks the options first, then builds baresip's setup and event handlers, starts it and waits in
// the loop. A bad option returns SIPCALL_EXIT_USAGE before baresip is started as the phone.
int main(int argc, char **argv) {
  gchar *listen_arg = nullptr;
  gchar *user_arg = nullptr;
  gchar *baresip_arg = nullptr;
  gchar *aor_arg = nullptr;
  gchar *registrar_arg = nullptr;
  gchar *password_file_arg = nullptr;
  gboolean pick_port = FALSE;
  gchar *play_arg = nullptr;
  gchar *record_arg = nullptr;
  gchar *encryption_arg = nullptr;
  gchar *codecs_arg = nullptr;
  gint srate = 8000;
  const GOptionEntry entries[] = {
      {"listen", 0, 0, G_OPTION_ARG_STRING, &listen_arg,
       "Take SIP calls on 127.0.0.1:PORT, or on a bed host's 10.199.X.Y:PORT", "ADDRESS:PORT"},
      {"user", 0, 0, G_OPTION_ARG_STRING, &user_arg, "The phone's SIP user name (default: flat)", "NAME"},
      {"baresip", 0, 0, G_OPTION_ARG_FILENAME, &baresip_arg, "Run PATH as baresip (default: baresip on PATH)", "PATH"},
      {"play", 0, 0, G_OPTION_ARG_FILENAME, &play_arg,
       "Send FILE, a 16-bit mono WAV of --srate, in each call (default: a 440 Hz tone)", "FILE"},
      {"record", 0, 0, G_OPTION_ARG_FILENAME, &record_arg,
       "Write each call's audio as WAV files in DIR: dump-TIME-dec.wav what it heard, -enc.wav what it sent", "DIR"},
      {"codecs", 0, 0, G_OPTION_ARG_STRING, &codecs_arg, "Offer these of g711 and g722, in this order (default g711)",
       "LIST"},
      {"srate", 0, 0, G_OPTION_ARG_INT, &srate, "The sample rate of --play's file (default 8000)", "HZ"},
      {"media-encryption", 0, 0, G_OPTION_ARG_STRING, &encryption_arg,
       "none (the default), srtp, srtp-mand or dtls_srtp", "NAME"},
      {"aor", 0, 0, G_OPTION_ARG_STRING, &aor_arg,
       "Register as AOR (default: sip:USER@ADDRESS, which does not register)", "AOR"},
      {"registrar", 0, 0, G_OPTION_ARG_STRING, &registrar_arg, "With --aor: register there, and call through it",
       "URI"},
      {"password-file", 0, 0, G_OPTION_ARG_FILENAME, &password_file_arg,
       "With --aor: the password, authenticating as USER; in a file, so that no process list shows it", "PATH"},
      {"pick-port", 0, 0, G_OPTION_ARG_NONE, &pick_port,
       "Print a free loopback SIP port (its UDP and TCP port and the next TCP port up) and exit", nullptr},
      {},
  };
  auto options = sipcall::adopt(g_option_context_new("- a SIP phone on loopback, steered on stdin"));
  g_option_context_add_main_entries(options.get(), entries, nullptr);
  g_option_context_set_description(options.get(),
                                   "Commands, one a line: dial URI, accept, hangup, transfer URI (a REFER to\n"
                                   "the peer of the call), dtmf DIGITS (keys pressed in the call), quit (or\n"
                                   "end of input).\n"
                                   "Prints \"phone: ready on ADDRESS (baresip pid N)\", then a line for each\n"
                                   "command's outcome and each call event: incoming call from URI, URI is\n"
                                   "ringing, established with URI, closed with URI (reason), transfer failed:\n"
                                   "REASON; with --aor, registered (STATUS) and registration failed (STATUS).");
  sipcall::Owned<GError> error;
  // The result is tested only after the strings below have owners, so that every return from here
  // on frees them.
  const bool parsed = g_option_context_parse(options.get(), &argc, &argv, sipcall::out(error));
  auto listen = sipcall::adopt(listen_arg);
  auto user = sipcall::adopt(user_arg);
  auto baresip = sipcall::adopt(baresip_arg);
  auto play = sipcall::adopt(play_arg);
  auto record = sipcall::adopt(record_arg);
  auto encryption = sipcall::adopt(encryption_arg);
  auto codecs = sipcall::adopt(codecs_arg);
  auto aor_given = sipcall::adopt(aor_arg);
  auto registrar = sipcall::adopt(registrar_arg);
  auto password_file = sipcall::adopt(password_file_arg);
  if (!parsed) {
    std::fprintf(stderr, "sip-phone: %s\n", error->message);
    return SIPCALL_EXIT_USAGE;
  }
  // Comes before the check of --listen, which a caller still looking for a port cannot give yet.
  if (pick_port) {
    const guint16 port = vevo::sip::pick_free_port(true);
    if (port == 0) return EXIT_FAILURE;
    std::printf("%u\n", port);
    return EXIT_SUCCESS;
  }
  if (!listen || !on_this_machine(listen.get())) {
    std::fprintf(stderr,
                 "sip-phone: --listen 127.0.0.1:PORT is required, or 10.199.X.Y:PORT on a test bed's host "
                 "(its calls never leave the machine)\n");
    return SIPCALL_EXIT_USAGE;
  }
  const std::string user_name = user ? user.get() : "flat";
  const std::string aor = aor_given ? aor_given.get() : "sip:" + user_name + "@" + listen.get();
  std::string why;
  if (!vevo::sip::usable_sip_uri(aor, &why)) {
    std::fprintf(stderr, "sip-phone: %s is no usable SIP URI: %s\n", aor.c_str(), why.c_str());
    return SIPCALL_EXIT_USAGE;
  }

  const std::string mediaenc = encryption ? encryption.get() : "none";
  if (!vevo::sip::known_media_encryption(mediaenc)) {
    std::fprintf(stderr, "sip-phone: --media-encryption must be none, srtp, srtp-mand or dtls_srtp\n");
    return SIPCALL_EXIT_USAGE;
  }
  vevo::sip::AudioConfig audio;
  // Without --play the source, rate and channels keep AudioConfig's defaults, and --srate has no
  // effect.
  if (play) {
    audio.source = {"aufile", play.get(), 0};
    audio.srate = static_cast<guint>(srate);
    audio.channels = 1;
  }
  if (record) audio.record_dir = record.get();
  if (codecs) {
    const auto names = sipcall::adopt(g_strsplit(codecs.get(), ",", -1));
    // Copies the names before the split array is freed, and keeps their order: "g722,g711" offers
    // g722 first. Spaces are not trimmed.
    audio.codecs.assign(names.get(), names.get() + g_strv_length(names.get()));
  }
  vevo::sip::BaresipSetup setup;
  // Must be set before check_audio(), which is given the module path derived from this executable.
  if (baresip) setup.executable = baresip.get();
  int line = 0;
  if (!vevo::sip::check_audio(audio, vevo::sip::baresip_module_path(setup.executable), &line, &why)) {
    std::fprintf(stderr, "sip-phone: %s\n", why.c_str());
    return SIPCALL_EXIT_USAGE;
  }

  Phone phone;
  setup.listen = listen.get();
  const std::string media_suffix = mediaenc == "none" ? "" : ";mediaenc=" + mediaenc;
  if (!aor_given) {
    setup.accounts = {"<" + aor + ">;regint=0" + media_suffix};
  } else {
    std::string password;
    if (password_file) {
      gchar *contents = nullptr;
      if (!g_file_get_contents(password_file.get(), &contents, nullptr, sipcall::out(error))) {
        std::fprintf(stderr, "sip-phone: %s\n", error->message);
        return SIPCALL_EXIT_USAGE;
      }
      // g_strchomp() cuts trailing white space in place, such as the newline an editor leaves. The
      // buffer is freed at the end of this statement, after the copy into password.
      password = g_strchomp(sipcall::adopt(contents).get());
    }
    // Registers anew every 60 seconds. The outbound URI is quoted because a ';' inside it would
    // otherwise start the next account parameter.
    setup.accounts = {"<" + aor + ">;regint=60;auth_user=" + user_name + (password.empty() ? "" : ";auth_pass=" + password) +
                      (registrar ? ";outbound=\"" + std::string(registrar.get()) + "\"" : "") + media_suffix};
  }
  setup.media = vevo::sip::baresip_media_lines(audio, {mediaenc});
  BaresipProcess::Events events;
  pid_t pid = 0;
  // Kept for the ready handler, which prints the pid but is not given it.
  events.started = [&pid](pid_t started) { pid = started; };
  // The first read is started here, so commands written to stdin earlier wait there until baresip
  // can take them.
  events.ready = [&](CtrlConnection *) {
    phone.ready = true;
    say("ready on " + std::string(listen.get()) + " as " + aor + " (baresip pid " + std::to_string(pid) + ")");
    phone.read_line();
  };
  events.note = say;
  events.event = show_event;
  // An end reported while the loop runs makes the exit status a failure, unlike "quit" or the end
  // of input.
  events.ended = [&phone](const std::string &why_ended) {
    phone.ready = false;
    say("baresip " + why_ended);
    phone.quit(EXIT_FAILURE);
  };
  phone.baresip = std::make_unique<BaresipProcess>(setup, std::move(events));
  // The data stream takes a reference of its own on the base stream.
  auto stdin_stream = sipcall::adopt(g_unix_input_stream_new(0, FALSE));
  phone.input = sipcall::adopt(g_data_input_stream_new(stdin_stream.get()));
  if (!phone.baresip->start(sipcall::out(error))) {
    std::fprintf(stderr, "sip-phone: cannot start baresip: %s\n", error->message);
    return EXIT_FAILURE;
  }
  g_main_loop_run(phone.loop.get());
  // Dropped by hand while all that its handlers refer to still exists. Left to phone's destructor,
  // it would go after pid, which is declared later and so destroyed first.
  phone.baresip.reset();
  return phone.status;
}

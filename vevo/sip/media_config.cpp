/*
 * Turns the [audio] group of a parsed configuration into an AudioConfig, checks it against the
 * file system and renders it as lines of baresip's config. The calls belong in that order:
 * read_audio_group fills the struct and notes the line of its keys, check_audio blames problems on
 * those noted lines, and baresip_media_lines writes the values out unescaped, which holds only
 * because reading refused control characters. The first problem ends a step: fail stores its line
 * and message and the false travels up.
 */
#include "media_config.h"

#include <glib/gstdio.h>
#include <unistd.h>

#include <cstring>

#include "common/glib_ptr.h"
#include "sip_owned.h"

namespace vevo::sip {

namespace {

constexpr char kGroup[] = "audio";
// baresip-core's opus sets up a call, but in a call between two of them
// neither side's recording held the other's tone: it is not offered.
constexpr const char *kCodecs[] = {"g711", "g722"};

// Gives "" both for a missing key and for an empty value; a caller that must tell them apart asks
// g_key_file_has_key or key_line.
std::string value(const ConfigText &text, const char *key) {
  gchar *raw = g_key_file_get_string(text.file(), kGroup, key, nullptr);
  return raw ? sipcall::adopt(raw).get() : "";
}

// Returns false so that a caller can report and leave in one statement.
bool fail(int line, std::string what, int *at, std::string *why) {
  *at = line;
  *why = std::move(what);
  return false;
}

// A module's name and its device, e.g. "alsa,default": the name a file's
// in baresip's module folder, the device without a line end, which would
// end baresip's config line.
bool read_device(const ConfigText &text, const char *key, AudioDevice *device, int *line, std::string *why) {
  if (!g_key_file_has_key(text.file(), kGroup, key, nullptr)) return true;
  const std::string given = value(text, key);
  device->line = text.key_line(kGroup, key);
  const size_t comma = given.find(',');
  const std::string module = given.substr(0, comma);
  // Only the first comma splits: "alsa,plughw:0,0" gives module alsa and device plughw:0,0. "alsa"
  // and "alsa," are both refused, as neither names a device.
  bool plain = !module.empty() && comma != std::string::npos && comma + 1 < given.size();
  // The module becomes a file name, so a slash or dot here could lead out of the module folder.
  for (const char c : module) plain = plain && (g_ascii_isalnum(c) || c == '_');
  // Without the cast, bytes of UTF-8 text would be negative where char is signed and count as
  // control characters.
  for (const char c : given) plain = plain && static_cast<unsigned char>(c) >= ' ';
  if (!plain) return fail(device->line, std::string(key) + " must be MODULE,DEVICE, e.g. alsa,default", line, why);
  device->module = module;
  device->device = given.substr(comma + 1);
  return true;
}

bool read_number(const ConfigText &text, const char *key, guint64 low, guint64 high, guint *number, int *line,
                 std::string *why) {
  if (!g_key_file_has_key(text.file(), kGroup, key, nullptr)) return true;
  guint64 read = 0;
  // GLib's parser refuses empty text, signs, blanks and trailing characters as well as numbers out
  // of range, and *number keeps its default then. `high` must fit a guint for the cast below.
  if (!g_ascii_string_to_unsigned(value(text, key).c_str(), 10, low, high, &read, nullptr)) {
    return fail(text.key_line(kGroup, key),
                std::string(key) + " must be a number from " + std::to_string(low) + " to " + std::to_string(high),
                line, why);
  }
  *number = static_cast<guint>(read);
  return true;
}

// Starts at the last byte, the most significant: 80 BB 00 00 becomes 0xBB, then 0xBB80, which is
// 48000. The caller makes sure that `count` bytes are there; more than 4 would push the top ones
// out.
guint32 little_endian(const guchar *bytes, int count) {
  guint32 number = 0;
  for (int i = count - 1; i >= 0; --i) number = number << 8 | bytes[i];
  return number;
}

// What is wrong with `path` as a file for aufile to play at this format;
// "" when nothing is. aufile reads 16-bit PCM WAV files.
std::string wav_problem(const std::string &path, guint srate, guint channels) {
  gchar *raw = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &raw, &length, nullptr)) return "cannot read " + path;
  auto contents = sipcall::adopt(raw);
  const auto *bytes = reinterpret_cast<const guchar *>(contents.get());
  // The length is tested first, so that neither comparison reads past a short file. Bytes 4 to 7,
  // the RIFF size, are not looked at.
  if (length < 12 || std::memcmp(bytes, "RIFF", 4) != 0 || std::memcmp(bytes + 8, "WAVE", 4) != 0) {
    return path + " is no WAV file";
  }
  for (gsize at = 12; at + 8 <= length;) {
    const guint32 size = little_endian(bytes + at + 4, 4);
    // The fields read below lie in the first 16 bytes of the chunk's body, so a shorter or cut-off
    // "fmt " chunk is passed over instead of read.
    if (std::memcmp(bytes + at, "fmt ", 4) == 0 && size >= 16 && at + 8 + 16 <= length) {
      const guchar *format = bytes + at + 8;
      // In the body, the format tag is at 0 (1 is PCM), the channels at 2, the sample rate at 4
      // and the bits per sample at 14.
      if (little_endian(format, 2) != 1 || little_endian(format + 14, 2) != 16) {
        return path + " is not 16-bit PCM";
      }
      if (little_endian(format + 4, 4) != srate || little_endian(format + 2, 2) != channels) {
        return path + " holds " + std::to_string(little_endian(format + 4, 4)) + " Hz, " +
               std::to_string(little_endian(format + 2, 2)) + " channels, not srate " + std::to_string(srate) +
               " and channels " + std::to_string(channels);
      }
      return "";
    }
    at += 8 + size + (size & 1);
  }
  return path + " is a WAV file without a format";
}

bool module_exists(const std::string &module_dir, const std::string &module) {
  auto file = sipcall::adopt(g_build_filename(module_dir.c_str(), (module + ".so").c_str(), nullptr));
  return g_file_test(file.get(), G_FILE_TEST_IS_REGULAR);
}

bool check_device(const AudioDevice &device, const char *key, const AudioConfig &audio, const std::string &module_dir,
                  int *line, std::string *why) {
  // Defaults are checked too: with no source key, ausine.so must still be in the folder.
  if (!module_exists(module_dir, device.module)) {
    return fail(device.line, std::string(key) + ": baresip has no module " + device.module + " in " + module_dir, line,
                why);
  }
  std::string problem;
  // The key name decides the role. An aufile player passes without a look at its device, since the
  // WAV check is for a file to be played.
  const bool playing = std::strcmp(key, "source") == 0;
  if (device.module == "aufile" && playing) {
    problem = wav_problem(device.device, audio.srate, audio.channels);
  } else if (device.module == "ausine" && (!playing || audio.srate != 48000 || audio.channels != 2)) {
    // With srate=16000 and no source key, the default ausine ends up here and the error points at
    // the srate line. As a player, ausine is refused whatever the format.
    problem = "ausine is a source only, of 48000 Hz and 2 channels";
  }
  if (problem.empty()) return true;
  // A default source is wrong for the format given, not by itself.
  return fail(device.line > 0 ? device.line : audio.format_line, std::string(key) + ": " + problem, line, why);
}

}  // namespace

// Expects *audio to hold its defaults, which missing keys leave in place. After false it may be
// partly filled.
bool read_audio_group(const ConfigText &text, AudioConfig *audio, int *line, std::string *why) {
  const std::string unknown =
      first_unknown_key(text, kGroup, {"source", "player", "record", "srate", "channels", "codecs"});
  if (!unknown.empty()) {
    return fail(text.key_line(kGroup, unknown), "unknown key \"" + unknown + "\" in [audio]", line, why);
  }
  if (!read_device(text, "source", &audio->source, line, why) ||
      !read_device(text, "player", &audio->player, line, why) ||
      !read_number(text, "srate", 8000, 48000, &audio->srate, line, why) ||
      !read_number(text, "channels", 1, 2, &audio->channels, line, why)) {
    return false;
  }
  for (const char *key : {"srate", "channels"}) {
    const int at = text.key_line(kGroup, key);
    if (at > 0 && (audio->format_line == 0 || at < audio->format_line)) audio->format_line = at;
  }
  audio->record_dir = value(text, "record");
  audio->record_line = text.key_line(kGroup, "record");
  // An empty record_dir means that nothing is recorded, so a bare "record=" is refused here rather
  // than quietly recording nothing.
  if (audio->record_line > 0 && audio->record_dir.empty()) {
    return fail(audio->record_line, "record must name a folder", line, why);
  }
  // The folder goes into a single snd_path line, which a line break in it would end early.
  for (const char c : audio->record_dir) {
    if (static_cast<unsigned char>(c) < ' ')
      return fail(audio->record_line, "record holds a control character", line, why);
  }
  if (!g_key_file_has_key(text.file(), kGroup, "codecs", nullptr)) return true;
  audio->codecs_line = text.key_line(kGroup, "codecs");
  // The default must go first, or a configured g711 would count as named twice.
  audio->codecs.clear();
  const auto names = sipcall::adopt(g_strsplit(value(text, "codecs").c_str(), ",", -1));
  std::vector<std::string> given;
  for (gchar **name = names.get(); *name; ++name) given.push_back(g_strstrip(*name));
  for (const std::string &codec : given) {
    bool known = false;
    for (const char *offered : kCodecs) known = known || codec == offered;
    bool again = false;
    for (const std::string &earlier : audio->codecs) again = again || earlier == codec;
    // "g722, g711" passes in that order, blanks stripped. "g711,g711" fails at the second name,
    // and "g711," at the empty one after the comma.
    if (!known || again) {
      return fail(audio->codecs_line,
                  "codecs must name g711 or g722, each once, in the order offered; not \"" + codec + "\"", line, why);
    }
    audio->codecs.push_back(codec);
  }
  return true;
}

bool check_audio(const AudioConfig &audio, const std::string &module_dir, int *line, std::string *why) {
  if (!check_device(audio.source, "source", audio, module_dir, line, why) ||
      !check_device(audio.player, "player", audio, module_dir, line, why)) {
    return false;
  }
  for (const std::string &codec : audio.codecs) {
    if (!module_exists(module_dir, codec)) {
      return fail(audio.codecs_line, "codecs: baresip has no module " + codec + " in " + module_dir, line, why);
    }
  }
  if (audio.record_dir.empty()) return true;
  // g_access asks for the calling process, so the answer holds for the user this runs as.
  if (!g_file_test(audio.record_dir.c_str(), G_FILE_TEST_IS_DIR) || g_access(audio.record_dir.c_str(), W_OK) != 0) {
    return fail(audio.record_line, "record: " + audio.record_dir + " is no folder that vevo-sip may write in", line,
                why);
  }
  return true;
}

// Matches exactly, case included. A new name that needs a module must also be mapped in
// baresip_media_lines.
bool known_media_encryption(const std::string &name) {
  return name == "none" || name == "srtp" || name == "srtp-mand" || name == "dtls_srtp";
}

std::string baresip_media_lines(const AudioConfig &audio, const std::vector<std::string> &encryptions) {
  const std::string srate = std::to_string(audio.srate);
  const std::string channels = std::to_string(audio.channels);
  std::string lines = "audio_player " + audio.player.module + "," + audio.player.device + "\n" + "audio_source " +
                      audio.source.module + "," + audio.source.device + "\n" + "audio_alert aubridge,nil\n" +
                      "ausrc_srate " + srate + "\n" + "auplay_srate " + srate + "\n" + "ausrc_channels " + channels +
                      "\n" + "auplay_channels " + channels + "\n";
  // baresip offers its codecs in the order their modules load.
  for (const std::string &codec : audio.codecs) lines += "module " + codec + ".so\n";
  // aubridge is listed whatever the devices are, because the audio_alert line above names it.
  std::vector<std::string> modules{audio.source.module, audio.player.module, "aubridge"};
  if (!audio.record_dir.empty()) {
    lines += "snd_path " + audio.record_dir + "\n";
    modules.push_back("sndfile");
  }
  for (const std::string &encryption : encryptions) {
    if (encryption == "srtp" || encryption == "srtp-mand") modules.push_back("srtp");
    if (encryption == "dtls_srtp") modules.push_back("dtls_srtp");
  }
  // Each module is loaded once, at its first place: the defaults list ausine, aubridge, aubridge
  // and give two lines. srtp and srtp-mand likewise share one.
  std::vector<std::string> loaded;
  for (const std::string &module : modules) {
    bool again = false;
    for (const std::string &earlier : loaded) again = again || earlier == module;
    if (again) continue;
    loaded.push_back(module);
    lines += "module " + module + ".so\n";
  }
  return lines;
}

}  // namespace vevo::sip

// What a call carries: the [audio] group of vevo-sip's configuration
// (devices, recording, format, codecs, in baresip's own terms), an
// account's media_encryption, and the lines of baresip's config that
// follow from them.
//
//   [audio]  source=MODULE,DEVICE   (default ausine,440: a tone)
//            player=MODULE,DEVICE   (default aubridge,nil: the far end is discarded)
//            record=DIR             (each call's audio, both ways, as WAV files in DIR)
//            srate=HZ  channels=N   (default 48000 and 2, which ausine needs)
//            codecs=NAME,...        (g711, g722; offered in this order; default g711)
#pragma once

#include <glib.h>

#include <string>
#include <vector>

#include "sip_config_text.h"

namespace vevo::sip {

struct AudioDevice {
  std::string module;
  std::string device;
  int line = 0;  // of its key; 0: the default
};

struct AudioConfig {
  AudioDevice source{"ausine", "440", 0};
  AudioDevice player{"aubridge", "nil", 0};
  std::string record_dir;  // empty: nothing recorded
  int record_line = 0;
  guint srate = 48000;
  guint channels = 2;
  int format_line = 0;                      // of srate or channels, whichever comes first
  std::vector<std::string> codecs{"g711"};  // baresip's module names, in the order offered
  int codecs_line = 0;
};

// Reads [audio] of `text`; false with the line and what is wrong with it.
// What needs baresip's modules is checked by check_audio.
bool read_audio_group(const ConfigText &text, AudioConfig *audio, int *line, std::string *why);

// That every module named is in baresip's module folder `module_dir`, and
// that each device it can be known of exists: a file to play is a readable
// WAV of the configured format, a recording folder a writable folder.
// False with the line and what is wrong.
bool check_audio(const AudioConfig &audio, const std::string &module_dir, int *line, std::string *why);

// baresip's names for what it supports, "none" the default; false for
// any other.
bool known_media_encryption(const std::string &name);

// The audio and media lines of baresip's config, modules included; an
// encryption module only for the names in `encryptions` that need one.
std::string baresip_media_lines(const AudioConfig &audio, const std::vector<std::string> &encryptions);

}  // namespace vevo::sip

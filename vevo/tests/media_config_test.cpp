// What a call carries: [audio], media_encryption, and the lines of
// baresip's config they become.
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "baresip_dialect.h"
#include "common/glib_ptr.h"
#include "media_config.h"
#include "sip_config.h"

namespace {

constexpr char kHead[] = "[sip]\nlisten=127.0.0.1:5070\n[account a]\naor=sip:a@127.0.0.1:5070\n";

// A folder holding the config, a module folder with the modules named,
// and the files a case plays.
class MediaConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder's name is copied into dir_ before the adopted C string is freed at the end of
    // this statement.
    dir_ = sipcall::adopt(g_dir_make_tmp("media-config-XXXXXX", nullptr)).get();
    modules_ = dir_ + "/modules";
    g_mkdir(modules_.c_str(), 0700);
    // Empty files are enough here, as the check passes with them. There is no pulse.so, which the
    // case with player=pulse,default depends on.
    for (const char *module : {"g711", "g722", "aufile", "aubridge", "ausine", "alsa"}) {
      write("modules/" + std::string(module) + ".so", "");
    }
  }
  void TearDown() override {
    // g_rmdir removes only empty folders, so the files go first, then modules_, then the folder
    // around it. vevo.conf is listed once per load(); unlinking it again fails without effect.
    for (const std::string &file : written_) g_unlink(file.c_str());
    g_rmdir(modules_.c_str());
    g_rmdir(dir_.c_str());
  }
  std::string write(const std::string &name, const std::string &text) {
    const std::string path = dir_ + "/" + name;
    // The length is passed because a WAV holds zero bytes, and a length of -1 would end the text
    // at the first.
    EXPECT_TRUE(g_file_set_contents(path.c_str(), text.data(), static_cast<gssize>(text.size()), nullptr));
    g_chmod(path.c_str(), 0600);
    written_.push_back(path);
    return path;
  }
  // A WAV header of 16-bit PCM, and a second of silence.
  std::string wav(const std::string &name, guint32 rate, guint16 channels) {
    std::string bytes = "RIFF";
    // Appends the low byte first, as RIFF wants: put(8000, 4) gives the bytes 40 1f 00 00.
    const auto put = [&bytes](guint32 number, int count) {
      for (int i = 0; i < count; ++i) bytes += static_cast<char>(number >> (8 * i) & 0xff);
    };
    // Two bytes per sample for one second: 8000 Hz mono gives 16000 bytes, stereo 32000. The size
    // after RIFF adds 36, the header bytes that follow that field.
    const guint32 data = rate * channels * 2;
    put(36 + data, 4);
    bytes += "WAVEfmt ";
    put(16, 4);
    put(1, 2);
    put(channels, 2);
    put(rate, 4);
    put(rate * channels * 2, 4);
    put(channels * 2, 2);
    put(16, 2);
    bytes += "data";
    put(data, 4);
    bytes += std::string(data, '\0');
    return write(name, bytes);
  }
  // What is wrong, after the file's name; "" when it loads and checks.
  std::string load(const std::string &text, vevo::sip::SipConfig *config) {
    const std::string path = write("vevo.conf", text);
    GError *error = nullptr;
    if (!vevo::sip::load_sip_config(path, config, &error)) {
      std::string message = error->message;
      g_error_free(error);
      // The loader's message begins with the path, which differs from run to run; cutting it off
      // leaves the line number and the reason.
      return message.substr(path.size());
    }
    int line = 0;
    std::string why;
    // Reached only when the text has parsed. The line and reason are put in the same form as the
    // loader's.
    if (vevo::sip::check_audio(config->audio, modules_, &line, &why)) return "";
    return ":" + std::to_string(line) + ": " + why;
  }

  std::string dir_;
  std::string modules_;
  std::vector<std::string> written_;
};

TEST_F(MediaConfigTest, WithoutAudioACallCarriesAToneAndDiscardsTheFarEnd) {
  vevo::sip::SipConfig config;
  ASSERT_EQ(load(kHead, &config), "");
  EXPECT_EQ(vevo::sip::baresip_media_lines(config.audio, {"none"}),
            "audio_player aubridge,nil\naudio_source ausine,440\naudio_alert aubridge,nil\n"
            "ausrc_srate 48000\nauplay_srate 48000\nausrc_channels 2\nauplay_channels 2\n"
            "module g711.so\nmodule ausine.so\nmodule aubridge.so\n");
  EXPECT_EQ(vevo::sip::account_line(config.accounts[0]), "<sip:a@127.0.0.1:5070>;regint=0");
}

TEST_F(MediaConfigTest, AudioAndEncryptionBecomeBaresipLines) {
  const std::string door = wav("door.wav", 8000, 1);
  vevo::sip::SipConfig config;
  // media_encryption stands before [audio] and so belongs to [account a]. The WAV has to match
  // srate and channels, here 8000 and 1. The module folder holds no sndfile.so or srtp.so, yet the
  // load passes: the check does not ask for them.
  ASSERT_EQ(load(std::string(kHead) + "media_encryption=srtp-mand\n[audio]\nsource=aufile," + door +
                     "\nplayer=alsa,default\nrecord=" + dir_ + "\nsrate=8000\nchannels=1\ncodecs=g722, g711\n",
                 &config),
            "");
  EXPECT_EQ(vevo::sip::account_line(config.accounts[0]), "<sip:a@127.0.0.1:5070>;regint=0;mediaenc=srtp-mand");
  // Codecs first, in the order offered; each module once.
  EXPECT_EQ(vevo::sip::baresip_media_lines(config.audio, {"srtp-mand"}),
            "audio_player alsa,default\naudio_source aufile," + door +
                "\naudio_alert aubridge,nil\n"
                "ausrc_srate 8000\nauplay_srate 8000\nausrc_channels 1\nauplay_channels 1\n"
                "module g722.so\nmodule g711.so\nsnd_path " +
                dir_ + "\nmodule aufile.so\nmodule alsa.so\nmodule aubridge.so\nmodule sndfile.so\nmodule srtp.so\n");
  // The search includes the word module and the space, so a line for dtls_srtp.so does not match
  // it although it ends in srtp.so.
  EXPECT_EQ(vevo::sip::baresip_media_lines({}, {"dtls_srtp"}).find("module srtp.so"), std::string::npos);
  EXPECT_NE(vevo::sip::baresip_media_lines({}, {"dtls_srtp"}).find("module dtls_srtp.so\n"), std::string::npos);
}

TEST_F(MediaConfigTest, MistakesNameTheLine) {
  const std::string good = wav("good.wav", 8000, 1);
  const std::string audio = std::string(kHead) + "[audio]\nsrate=8000\nchannels=1\n";
  const std::string playing = std::string(kHead) + "[audio]\nsrate=8000\nchannels=1\nsource=aufile," + good + "\n";
  const std::string stereo = wav("stereo.wav", 8000, 2);
  const std::string text = write("text.wav", "hello, not a sound\n");
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {std::string(kHead) + "media_encryption=zrtp\n",
       ":5: media_encryption must be none, srtp, srtp-mand or dtls_srtp"},
      {audio + "volume=3\n", ":8: unknown key \"volume\" in [audio]"},
      {audio + "source=aufile\n", ":8: source must be MODULE,DEVICE, e.g. alsa,default"},
      {audio + "srate=11\n", ":8: srate appears a second time in [audio] (first at line 6)"},
      {std::string(kHead) + "[audio]\nchannels=3\n", ":6: channels must be a number from 1 to 2"},
      {audio + "codecs=g711,speex\n",
       ":8: codecs must name g711 or g722, each once, in the order offered; not \"speex\""},
      {audio + "codecs=g711,g711\n",
       ":8: codecs must name g711 or g722, each once, in the order offered; not \"g711\""},
      // What needs baresip's modules and the files named.
      {audio, ":6: source: ausine is a source only, of 48000 Hz and 2 channels"},
      {playing + "player=pulse,default\n", ":9: player: baresip has no module pulse in " + modules_},
      {audio + "codecs=opus\n", ":8: codecs must name g711 or g722, each once, in the order offered; not \"opus\""},
      {audio + "source=aufile," + dir_ + "/none.wav\n", ":8: source: cannot read " + dir_ + "/none.wav"},
      {audio + "source=aufile," + text + "\n", ":8: source: " + text + " is no WAV file"},
      {audio + "source=aufile," + stereo + "\n",
       ":8: source: " + stereo + " holds 8000 Hz, 2 channels, not srate 8000 and channels 1"},
      {audio + "source=ausine,440\n", ":8: source: ausine is a source only, of 48000 Hz and 2 channels"},
      {playing + "record=" + good + "\n", ":9: record: " + good + " is no folder that vevo-sip may write in"},
      {playing + "player=aubridge,nil\ncodecs=g711,g722\nrecord=" + dir_ + "\n", ""},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.text);
    vevo::sip::SipConfig config;
    EXPECT_EQ(load(test.text, &config), test.message);
  }
}

}  // namespace

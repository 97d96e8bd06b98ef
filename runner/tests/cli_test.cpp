// The runner as a user meets it: what it says and how it exits when the
// plugin, the configuration or the inputs are wrong, and how a run without
// a call service goes from start to end.
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <ostream>
#include <string>
#include <vector>

#include "common/contract.h"
#include "testing/gtest/runner_process.h"

namespace {

using namespace std::string_literals;

// No bus listens here: every run is hermetic, and the plugin finds the call
// service absent.
constexpr char kNoBus[] = "unix:path=/nonexistent/sipcall-runner-test";
// A complete configuration, so a case that starts from it and is refused is refused for its own
// reason. Its sofile is a bare name; the tests that need the built plugin pass --plugin as well.
constexpr char kDoorBell[] = "<action>\n  <plugin>sipcall</plugin>\n  <sofile>libsipcall.so</sofile>\n</action>\n";

// What a finished run left behind. The two streams stay apart because refusals before an instance
// exists belong on stderr, while a creation refused by the plugin is told in the transcript on
// stdout.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

class RunnerCli : public testing::Test {
 protected:
  // The common options come first, so a --bus among the extra ones follows kNoBus and replaces it;
  // the two bus address refusals depend on that order. Timestamps are off because the tests
  // compare whole lines.
  std::vector<std::string> args(std::vector<std::string> extra) const {
    std::vector<std::string> all{"--no-timestamps", "--bus", kNoBus};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }
  // Runs to the end with no presses from standard input: the input is closed before the wait,
  // since a run that takes its presses from there would otherwise go on. A test that must act
  // while the runner lives uses RunnerProcess itself.
  Outcome run(std::vector<std::string> extra, const std::vector<std::string> &env = {}) const {
    RunnerProcess runner(args(std::move(extra)), env);
    runner.close_input();
    const int status = runner.wait_exit();
    return {status, runner.out(), runner.err()};
  }

  ScratchDir dir_;
  // Must stay below dir_: members are initialised in the order of their declaration, and this one
  // writes its file into that folder.
  const std::string door_bell_ = dir_.write("door-bell.xml", kDoorBell);
};

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// -- refusals before any instance exists ---------------------------------------

struct Refusal {
  const char *name;
  std::vector<std::string> args;  // "@" stands for the scratch folder
  // In the cases below, 2 is for the command line and the files of assignments it names, 3 for the
  // configuration, 4 for a plugin that is not named or cannot be opened, and 5 for one that lacks
  // an entry point.
  int status;
  std::vector<const char *> said;  // on stderr
};
// GoogleTest finds this by argument lookup and prints the name in place of the object's raw bytes.
void PrintTo(const Refusal &refusal, std::ostream *out) { *out << refusal.name; }

// RunnerCli already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class RunnerRefuses : public RunnerCli, public testing::WithParamInterface<Refusal> {};

// Replaces each "@" and resumes after the inserted folder, so an "@" in the folder's own name is
// not expanded again. With the folder "/tmp/x", "@/a.xml" becomes "/tmp/x/a.xml" and the search
// goes on from position 6, just past the folder.
std::string in_folder(std::string text, const std::string &folder) {
  for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at + folder.size()))
    text.replace(at, 1, folder);
  return text;
}

TEST_P(RunnerRefuses, WithItsExitStatusAndAMessage) {
  std::vector<std::string> extra;
  // The folder is known only once the fixture exists, after the table of cases was built, so the
  // placeholder is resolved here and again for the expected messages.
  for (const auto &arg : GetParam().args) extra.push_back(in_folder(arg, dir_.path()));
  dir_.write("malformed.xml", "<action>\n  <plugin>sipcall</plugin>\n  <sofile>x</plugin>\n</action>\n");
  dir_.write("no-sofile.xml", "<action><plugin>sipcall</plugin><other/></action>");
  // The comment counts as a line, so the assignment without an equals sign is number 3, as
  // BadParameterFileLine expects.
  dir_.write("bad.params", "sip_uri=sip:a\n# fine so far\nsip_account_id\n");
  dir_.write("nul.params", "sip_uri=sip:a\nsip_account_id=door\0account\nalternate_call_terminate=0\n"s);
  const Outcome outcome = run(extra);
  EXPECT_EQ(outcome.status, GetParam().status) << outcome.err;
  for (const char *part : GetParam().said)
    EXPECT_TRUE(contains(outcome.err, in_folder(part, dir_.path()))) << outcome.err;
  EXPECT_EQ(outcome.out, "") << "a refusal before the instance exists is no transcript";
}

// TimeBeyondMilliseconds gives 2^29 seconds; times 1000 that is 125 * 2^32 milliseconds, which
// leaves 0 in 32 bits. WaitServiceNotANumber joins its value with an equals sign because
// --wait-service is also valid alone, as the last test of this file uses it. NoPluginNamed ends
// with 4 and not 3: its file is well-formed XML and merely names no library.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunnerRefuses,
    testing::Values(
        Refusal{"MissingPluginFile", {"--config", "@/door-bell.xml", "--plugin", "@/libabsent.so"}, 4,
                {"@/libabsent.so", "cannot open shared object file"}},
        Refusal{"MissingEntryPoint", {"--config", "@/door-bell.xml", "--plugin", INCOMPLETE_PLUGIN_PATH}, 5,
                {"lacks the entry point plugin_abort"}},
        Refusal{"NoPluginNamed", {"--config", "@/no-sofile.xml"}, 4, {"give --plugin or a <sofile> tag"}},
        Refusal{"MalformedXml", {"--config", "@/malformed.xml", "--plugin", SIPCALL_PLUGIN_PATH}, 3,
                {"cannot read the configuration", "line 3 char"}},
        Refusal{"MissingConfiguration", {"--config", "@/absent.xml"}, 3, {"@/absent.xml"}},
        Refusal{"NoConfigurationGiven", {"--plugin", SIPCALL_PLUGIN_PATH}, 2, {"--config FILE is required"}},
        Refusal{"AssignmentWithoutKey", {"--config", "@/door-bell.xml", "--param", "=sip:a"}, 2,
                {"\"=sip:a\" is not KEY=VALUE"}},
        Refusal{"BadParameterFileLine", {"--config", "@/door-bell.xml", "--params-file", "@/bad.params"}, 2,
                {"@/bad.params:3:"}},
        Refusal{"NulInParameterFile", {"--config", "@/door-bell.xml", "--params-file", "@/nul.params"}, 2,
                {"@/nul.params:2: a NUL byte"}},
        // The setup table is built after a good parameter table, from the
        // same error location.
        Refusal{"NulInSetupFile", {"--config", "@/door-bell.xml", "--setup-file", "@/nul.params"}, 2,
                {"@/nul.params:2: a NUL byte"}},
        Refusal{"NoSetupWithSetup", {"--config", "@/door-bell.xml", "--no-setup", "--setup", "A=b"}, 2,
                {"--no-setup"}},
        Refusal{"NegativeFire", {"--config", "@/door-bell.xml", "--fire", "-1"}, 2, {"--fire"}},
        // Its milliseconds would wrap around to a timer of 0 ms.
        Refusal{"TimeBeyondMilliseconds", {"--config", "@/door-bell.xml", "--stats-every", "536870912"}, 2,
                {"--stats-every is too long"}},
        Refusal{"WaitServiceNotANumber", {"--config", "@/door-bell.xml", "--wait-service=soon"}, 2,
                {"--wait-service=MS"}},
        Refusal{"BusAddressGioCannotUse", {"--config", "@/door-bell.xml", "--bus", "tcp-but-no-colon"}, 2,
                {"--bus \"tcp-but-no-colon\" is not a bus address"}},
        Refusal{"BusTransportGioCannotUse", {"--config", "@/door-bell.xml", "--bus", "carrier-pigeon:coop=1"}, 2,
                {"--bus \"carrier-pigeon:coop=1\""}},
        // What GOption quotes from the command line reaches the terminal escaped.
        Refusal{"ControlCharacterInAMessage", {"--config", "@/door-bell.xml", "--fire", "1\x1b[2J"}, 2,
                {"1\\x1B[2J"}}),
    [](const testing::TestParamInfo<Refusal> &test) { return test.param.name; });

// -- creation refused by the plugin ---------------------------------------------

struct CreationCase {
  const char *name;
  std::vector<std::string> args;
  const char *config;  // null for the door-bell configuration
  int code;            // in the host's error domain
  // Expected twice in the transcript, in the runner's own refusal line and in the plugin's log
  // line.
  const char *message;
  bool sip_uri_note;   // the runner says how to give the sip_uri the table lacks
};
void PrintTo(const CreationCase &creation, std::ostream *out) { *out << creation.name; }

class CreationRefused : public RunnerCli, public testing::WithParamInterface<CreationCase> {};

TEST_P(CreationRefused, PrintsTheErrorAndThePluginsLog) {
  const std::string config = GetParam().config ? dir_.write("action.xml", GetParam().config) : door_bell_;
  // The plugin is named on the command line so that it loads even when the configuration has no
  // sofile tag; in NoSofileTag it is then the plugin, and not the runner, that refuses, with code
  // 2.
  std::vector<std::string> extra{"--plugin", SIPCALL_PLUGIN_PATH, "--config", config};
  extra.insert(extra.end(), GetParam().args.begin(), GetParam().args.end());
  const Outcome outcome = run(extra);
  EXPECT_EQ(outcome.status, 6);
  const std::string message = GetParam().message;
  // The newlines at both ends pin a whole line, so neither extra text around the message nor a
  // longer error code can pass.
  EXPECT_TRUE(contains(outcome.out, "\ncreate refused: korvo-error-quark " + std::to_string(GetParam().code) +
                                        ": " + message + "\n"))
      << outcome.out;
  // The plugin's critical line reached the transcript through the host's log handler.
  EXPECT_TRUE(contains(outcome.out, "log critical: could not create plugin: " + message + "\n")) << outcome.out;
  // Compared with the flag rather than just looked for, so a note that appears where the table has
  // its sip_uri fails the test too.
  EXPECT_EQ(contains(outcome.out,
                     "\nnote: no sip_uri: give --param sip_uri=URI, or a line sip_uri=URI in a --params-file\n"),
            GetParam().sip_uri_note)
      << outcome.out;
}

// DefaultSetupIsOneShot gives no setup and gets past the action type to the missing sip_uri, while
// OTHER=1 alone loses the action type: given entries replace the default table and are not merged
// into it. NotOneShot differs from the accepted value by one capital letter. It also expects the
// note although its error is about the action type, so the note follows from the parameter table
// and not from the message; with --no-params there is no table and no note.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreationRefused,
    testing::Values(
        CreationCase{"NoSetupTable", {"--no-setup", "--param", "sip_uri=sip:a"}, nullptr, 0,
                     "No setup parameters supplied.", false},
        CreationCase{"NoParameterTable", {"--no-params"}, nullptr, 0, "No parameters supplied.", false},
        CreationCase{"DefaultSetupIsOneShot", {}, nullptr, 0, "sip_uri is NULL", true},
        CreationCase{"GivenSetupReplacesTheDefault", {"--setup", "OTHER=1", "--param", "sip_uri=sip:a"}, nullptr, 0,
                     "Action type not found.", false},
        CreationCase{"NotOneShot", {"--setup", "SETUP_PARAMETER_ACTION_TYPE=One_shot"}, nullptr, 0,
                     "Action type is not one_shot.", true},
        CreationCase{"NoSofileTag", {"--param", "sip_uri=sip:a"}, "<action><plugin>x</plugin><other/></action>", 2,
                     "Corrupt plugin configuration, could not find <sofile> xml tag", false}),
    [](const testing::TestParamInfo<CreationCase> &test) { return test.param.name; });

// -- where the <sofile> tag's plugin is looked for ------------------------------

struct Lookup {
  const char *name;
  const char *sofile;    // "@" stands for the scratch folder
  // Tells the two bare-name cases apart: they have the same sofile, and only this variable turns a
  // 4 into a 6.
  bool library_path;     // LD_LIBRARY_PATH names the folder holding the plugin
  int status;            // 6: found, loaded, refused for want of setup; 4: not found
};
void PrintTo(const Lookup &lookup, std::ostream *out) { *out << lookup.name; }

class SofileLookup : public RunnerCli, public testing::WithParamInterface<Lookup> {};

TEST_P(SofileLookup, FindsThePluginAsAHostWould) {
  // Under a name of its own, so the runner's own library path cannot find it.
  const std::string plugins = dir_.path() + "/plugins";
  g_mkdir(plugins.c_str(), 0700);
  // Must stop the test on failure: without the link, BareNameNotInTheLinkerPath would still get
  // its 4, but for the wrong reason.
  ASSERT_EQ(symlink(SIPCALL_PLUGIN_PATH, (plugins + "/libdoorbell.so").c_str()), 0);
  std::string sofile = GetParam().sofile;
  // Only a leading "@" is a placeholder here. The relative case keeps its path, which has to be
  // resolved against the folder that holds door.xml.
  if (sofile[0] == '@') sofile.replace(0, 1, dir_.path());
  const std::string config = dir_.write(
      "door.xml", "<action><plugin>sipcall</plugin><sofile>" + sofile + "</sofile></action>");
  std::vector<std::string> env;
  if (GetParam().library_path) env.push_back("LD_LIBRARY_PATH=" + plugins);
  // The working folder is the test's, not the configuration's.
  const Outcome outcome = run({"--config", config, "--no-setup"}, env);
  // Both streams are printed on failure, because a library that cannot be opened is reported on
  // stderr and a refused creation on stdout.
  EXPECT_EQ(outcome.status, GetParam().status) << outcome.err << outcome.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SofileLookup,
    testing::Values(Lookup{"RelativeToTheConfigurationFolder", "plugins/libdoorbell.so", false, 6},
                    Lookup{"Absolute", "@/plugins/libdoorbell.so", false, 6},
                    Lookup{"BareNameThroughTheLinkerPath", "libdoorbell.so", true, 6},
                    Lookup{"BareNameNotInTheLinkerPath", "libdoorbell.so", false, 4}),
    [](const testing::TestParamInfo<Lookup> &test) { return test.param.name; });

// -- runs without a call service ------------------------------------------------

const std::vector<std::string> kTwoAbortedPresses{
    "status VALIDATED",
    "status INITIALIZED",
    "press 1",
    "status ABORTED error korvo-error-quark 4: vevo not started",
    "outcome 1: refused: korvo-error-quark 4: vevo not started",
    "note: the call service had not been seen on the bus yet; --wait-service waits for it",
    "press 2",
    "status ABORTED error korvo-error-quark 4: vevo not started",
    "outcome 2: refused: korvo-error-quark 4: vevo not started",
    "status DESTROYED",
    "summary: presses 2, VALIDATED 1, INITIALIZED 1, DONE 0, STOPPED 0, ABORTED 2, DESTROYED 1",
};

// Checks and drops the line about the unreachable bus, so that callers can compare the rest
// exactly. Only its start is compared, as the reason after it is free text. An expectation does
// not leave the function, and the fatal kind cannot be used in one that returns a value, so the
// empty case returns by hand before lines[0] is read.
std::vector<std::string> after_note(std::vector<std::string> lines) {
  EXPECT_FALSE(lines.empty());
  if (lines.empty()) return lines;
  EXPECT_EQ(lines[0].rfind("note: cannot reach the bus at "s + kNoBus + " (--bus): ", 0), 0u) << lines[0];
  lines.erase(lines.begin());
  return lines;
}

// Each step waits for the line the previous one causes, so the presses cannot overtake the start
// or each other. The end of input is what ends this run, and refused presses still give status 0
// because --strict is absent.
TEST_F(RunnerCli, PressesFromStandardInputUntilItEnds) {
  RunnerProcess runner(args({"--plugin", SIPCALL_PLUGIN_PATH, "--config", door_bell_, "--param", "sip_uri=sip:a"}));
  ASSERT_TRUE(runner.wait_for_line("status INITIALIZED"));
  runner.press();
  ASSERT_TRUE(runner.wait_for_line("press 1"));
  runner.press();
  ASSERT_TRUE(runner.wait_for_line("press 2"));
  runner.close_input();
  EXPECT_EQ(runner.wait_exit(), 0) << runner.err();
  // The whole transcript is compared, which also shows that the note about the unseen call service
  // comes after the first refusal only.
  EXPECT_EQ(after_note(runner.lines()), kTwoAbortedPresses);
}

TEST_F(RunnerCli, PressesOnATimer) {
  // Both ways must give the same transcript. Without a bus each press is answered by its ABORTED
  // status and its outcome before the next press line, so --wait-each has nothing to hold back.
  for (bool wait_each : {false, true}) {
    SCOPED_TRACE(wait_each ? "--wait-each" : "without --wait-each");
    auto all = args({"--plugin", SIPCALL_PLUGIN_PATH, "--config", door_bell_, "--param", "sip_uri=sip:a",
                     "--fire", "2", "--interval", "20"});
    if (wait_each) all.push_back("--wait-each");
    RunnerProcess runner(all);
    // The input was not closed beforehand: the run has to end by itself after its second press.
    EXPECT_EQ(runner.wait_exit(), 0) << runner.err();
    EXPECT_EQ(after_note(runner.lines()), kTwoAbortedPresses);
  }
}

TEST_F(RunnerCli, QuietRunShowsStatsAndTheSummary) {
  // Three presses 500 ms apart put 1000 ms between the first and the last, which makes room for a
  // stats line at one per second.
  RunnerProcess runner(args({"--plugin", SIPCALL_PLUGIN_PATH, "--config", door_bell_, "--param", "sip_uri=sip:a",
                             "--quiet", "--stats-every", "1", "--fire", "3", "--interval", "500"}));
  EXPECT_EQ(runner.wait_exit(), 0) << runner.err();
  // No press or status lines: the first refusal's note, stats lines, as
  // many as the run lasted seconds, then the summary.
  const auto lines = after_note(runner.lines());
  // At least the note, one stats line and the summary. It is fatal because the indexing below
  // needs the lines to be there.
  ASSERT_GE(lines.size(), 3u) << runner.out();
  EXPECT_EQ(lines[0].rfind("note: the call service had not been seen", 0), 0u) << lines[0];
  // Walks the lines between the note and the summary; writing i + 1 on the left avoids a
  // subtraction on an unsigned size.
  for (size_t i = 1; i + 1 < lines.size(); i++) {
    EXPECT_EQ(lines[i].rfind("stats: rss ", 0), 0u) << lines[i];
    // A running process occupies some memory, so zero would mean that no real figure was read. A
    // figure such as "rss 10 KiB" does not match, as the zero must follow the space.
    EXPECT_FALSE(contains(lines[i], "rss 0 KiB")) << lines[i];
  }
  EXPECT_EQ(lines.back(), "summary: presses 3, VALIDATED 1, INITIALIZED 1, DONE 0, STOPPED 0, ABORTED 3, DESTROYED 1");
}

TEST_F(RunnerCli, SignalDestroysAndFreesTheInstance) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    RunnerProcess runner(args({"--plugin", SIPCALL_PLUGIN_PATH, "--config", door_bell_, "--param", "sip_uri=sip:a"}));
    // The signal must not come before the instance is up, or the transcript would not hold the two
    // status lines that are skipped below. The input stays open, so it is the signal that ends the
    // run.
    ASSERT_TRUE(runner.wait_for_line("status INITIALIZED"));
    runner.send_signal(signal);
    EXPECT_EQ(runner.wait_exit(), 0) << runner.err();
    const auto lines = after_note(runner.lines());
    // Skips VALIDATED and INITIALIZED, which the wait above has already seen go by. What remains
    // shows that an interrupted run still destroys its instance, prints its summary and exits with
    // 0.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()),
              (std::vector<std::string>{
                  "note: interrupted, destroying the instance",
                  "status DESTROYED",
                  "summary: presses 0, VALIDATED 1, INITIALIZED 1, DONE 0, STOPPED 0, ABORTED 0, DESTROYED 1"}));
  }
}

// -- what a run makes of its inputs ------------------------------------------------

TEST_F(RunnerCli, SurvivesAConfigurationNestedAHundredThousandLevels) {
  // The nesting stands beside the two tags the plugin needs, so the configuration is otherwise
  // usable and the run has to go all the way to DESTROYED. Code that recursed once per level would
  // need 100000 stack frames here.
  std::string deep = "<action><plugin>sipcall</plugin><sofile>libsipcall.so</sofile>";
  for (int i = 0; i < 100000; i++) deep += "<a>";
  for (int i = 0; i < 100000; i++) deep += "</a>";
  deep += "</action>";
  const Outcome outcome = run({"--plugin", SIPCALL_PLUGIN_PATH, "--config", dir_.write("deep.xml", deep + "\n"),
                               "--param", "sip_uri=sip:a"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_TRUE(contains(outcome.out, "\nstatus DESTROYED\n")) << outcome.out;
}

TEST_F(RunnerCli, TakesNonAsciiValuesInAUtf8Locale) {
  // The bytes c3 b6 are one letter in UTF-8. The r after them is not a hexadecimal digit, so the
  // escape ends where it should. The locale is set for the run, so the result does not hang on
  // that of whoever starts the tests.
  const Outcome outcome = run({"--plugin", SIPCALL_PLUGIN_PATH, "--config", door_bell_, "--param",
                               "sip_uri=sip:j\xc3\xb6rg@x", "--param", "sip_account_id=d\xc3\xb6r"},
                              {"LC_ALL=C.UTF-8"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // Not even a warning may appear for such values.
  EXPECT_EQ(outcome.err, "");
}

// The key is the user's own typing, and reaches the terminal escaped.
TEST_F(RunnerCli, WarnsOfAnActionParameterThePluginDoesNotRead) {
  const struct {
    const char *key;
    // The key as the warning must print it: the escape byte becomes \x1B and the carriage return
    // \r, while the printable text around them stays as typed.
    const char *shown;
  } cases[] = {{"sip_url", "sip_url"}, {"sip_url\x1b[2J\rstatus DONE", "sip_url\\x1B[2J\\rstatus DONE"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.shown);
    const Outcome outcome = run({"--plugin", SIPCALL_PLUGIN_PATH, "--config", door_bell_, "--param", "sip_uri=sip:a",
                                 "--param", c.key + "=sip:b"s, "--setup", "SETUP_PARAMETER_ACTION_TYPE=one_shot"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    // All of stderr is compared, so the known sip_uri and the setup key must bring no warning of
    // their own. The status above shows that an unknown key does not stop the run.
    EXPECT_EQ(outcome.err, "sipcall-runner: warning: unknown action parameter \""s + c.shown +
                               "\"; the plugin reads sip_uri, sip_account_id and alternate_call_terminate\n");
  }
}

// -- without a call service ----------------------------------------------------------

TEST_F(RunnerCli, StrictFailsARunWhosePressesWereRefused) {
  const Outcome outcome = run({"--plugin", SIPCALL_PLUGIN_PATH, "--config", door_bell_, "--param", "sip_uri=sip:a",
                               "--strict", "--fire", "2", "--interval", "20"});
  // The same two refused presses end with 0 in PressesOnATimer; --strict alone makes the
  // difference.
  EXPECT_EQ(outcome.status, 9) << outcome.err;
  EXPECT_TRUE(contains(outcome.out, "\nnote: --strict: 2 ABORTED, 0 DONE with an error, 0 DONE after a warning\n")) << outcome.out;
}

// The bus the user named, by option or by environment, is the one the note
// names.
TEST_F(RunnerCli, NamesTheBusItCannotReach) {
  // Differs from kNoBus, so the note reveals which of the two addresses was used. The first case
  // gives both and expects the option to win over the environment.
  const std::string elsewhere = "unix:path=/nonexistent/sipcall-runner-env";
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string note;
  } cases[] = {
      {{"--bus", kNoBus}, {"DBUS_SYSTEM_BUS_ADDRESS=" + elsewhere}, "the bus at "s + kNoBus + " (--bus): "},
      {{}, {"DBUS_SYSTEM_BUS_ADDRESS=" + elsewhere}, "the system bus at " + elsewhere + " (DBUS_SYSTEM_BUS_ADDRESS): "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.note);
    // Built by hand because args() puts --bus into every command line, and the second case needs a
    // run without it.
    std::vector<std::string> all{"--no-timestamps", "--plugin", SIPCALL_PLUGIN_PATH, "--config", door_bell_,
                                 "--param", "sip_uri=sip:a", "--trace", "--fire", "0", "--interval", "0"};
    all.insert(all.end(), c.args.begin(), c.args.end());
    RunnerProcess runner(all, c.env);
    EXPECT_EQ(runner.wait_exit(), 0) << runner.err();
    const auto lines = runner.lines();
    ASSERT_GE(lines.size(), 2u) << runner.out();
    EXPECT_EQ(lines[0].rfind("note: cannot reach " + c.note + "Could not connect: ", 0), 0u) << lines[0];
    // A trace that cannot be had is only noted; the status above is still 0.
    EXPECT_EQ(lines[1], "note: --trace: no bus to watch; the run goes on without a trace");
  }
}

TEST_F(RunnerCli, WaitServiceWithoutABusEndsAtOnce) {
  // The option is given without a time, and the input is left open: with no bus to watch, the run
  // must give up by itself with status 8, after destroying the instance it had already created.
  RunnerProcess runner(
      args({"--plugin", SIPCALL_PLUGIN_PATH, "--config", door_bell_, "--param", "sip_uri=sip:a", "--wait-service"}));
  EXPECT_EQ(runner.wait_exit(), 8) << runner.err();
  EXPECT_EQ(after_note(runner.lines()),
            (std::vector<std::string>{
                "status VALIDATED", "status INITIALIZED",
                "note: without a bus the call service (" SIPCALL_BUS_NAME ") cannot be seen; no press is made",
                "status DESTROYED",
                "summary: presses 0, VALIDATED 1, INITIALIZED 1, DONE 0, STOPPED 0, ABORTED 0, DESTROYED 1"}));
}

}  // namespace

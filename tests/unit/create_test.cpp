// Creation and release: which error each input leads to, with its log
// lines, and what a successful creation captures in the record.
#include "common/contract.h"
#include "instance/probe.h"
#include "korvo.h"
#include "testing/gtest/inputs.h"
#include "testing/gtest/log_capture.h"
#include "testing/gtest/status_recorder.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using support::critical;
using support::LogLine;
using support::Table;
using support::warning;

// The defaults together form an input set that creation accepts, so a case changes only the part
// it is about. An empty optional stands for a null pointer, which is a different case from a table
// that is present but empty.
struct Inputs {
  std::optional<std::string> config = std::string(support::kActionXml); // nullopt: no node at all
  std::optional<Table> parameters = Table{{"sip_uri", "sip:door@example.org"}};
  std::optional<Table> setup = Table{{"SETUP_PARAMETER_ACTION_TYPE", "one_shot"}};
};

// Owns what a host would own around one plugin_create call.
struct HostInputs {
  // A part whose optional is empty leaves its wrapper null, and create() then passes that null on
  // to the plugin.
  explicit HostInputs(const Inputs &inputs) {
    if (inputs.config)
      node = support::make_node(*inputs.config);
    if (inputs.parameters)
      parameters = support::make_table(*inputs.parameters);
    if (inputs.setup)
      setup = support::make_table(*inputs.setup);
  }
  // The recorder's address goes out as the callback data, so this object must stay in place for as
  // long as the plugin may report. A null error is allowed and stands for a host that does not ask
  // for the reason.
  SipCallPlugin *create(GError **error) {
    return plugin_create(node.get(), parameters.get(), setup.get(), nullptr, nullptr,
                         support::StatusRecorder::on_status, &recorder, error);
  }
  support::Node node;
  sipcall::Owned<GHashTable> parameters;
  sipcall::Owned<GHashTable> setup;
  support::StatusRecorder recorder;
};

// One input set that creation must refuse, with the exact error code and message expected from it.
struct RefusalCase {
  const char *name;
  Inputs inputs;
  gint code;
  std::string message;
  bool with_record; // a refusal after the record exists logs no warning line
};

// Replaces the whole table instead of adding to it: the default sip_uri is gone unless the caller
// names it again.
Inputs with_parameters(Table parameters) {
  Inputs inputs;
  inputs.parameters = std::move(parameters);
  return inputs;
}
// Takes an optional so that a case can choose between no table (nullopt) and a table without
// entries (Table{}), which fail with different messages.
Inputs with_setup(std::optional<Table> setup) {
  Inputs inputs;
  inputs.setup = std::move(setup);
  return inputs;
}
Inputs with_config(std::optional<std::string> config) {
  Inputs inputs;
  inputs.config = std::move(config);
  return inputs;
}

// In UTF-8 the byte 0xC3 opens a two-byte character, and 0x28 cannot continue one, so validation
// has to fail in the middle of the string.
const char kBadUtf8[] = "sip:\xc3\x28@example.org";

// The longest value creation takes for sip_uri and sip_account_id.
using sipcall::contract::kMaxArgumentBytes;
// The prefix counts towards the length: 10 gives "sip:" and six letters. Sizes below 4 would wrap
// the unsigned subtraction, so callers stay at or above that.
std::string value_of_length(size_t bytes) { return "sip:" + std::string(bytes - 4, 'a'); }

// Besides the messages, the rows fix the order of the checks: with both tables missing it is the
// setup table that gets reported. Code 2 goes with a tag that cannot be found by name; the other
// refusals carry 0.
std::vector<RefusalCase> refusal_cases() {
  Inputs no_tables;
  no_tables.parameters.reset();
  no_tables.setup.reset();
  Inputs no_parameters;
  no_parameters.parameters.reset();
  return {
      {"BothTablesMissing", no_tables, 0, "No setup parameters supplied.", false},
      {"NoSetupParameters", with_setup(std::nullopt), 0, "No setup parameters supplied.", false},
      {"NoParameters", no_parameters, 0, "No parameters supplied.", false},
      {"NoNode", with_config(std::nullopt), 0, "Corrupt plugin configuration, expected 2 xml tags and got 0", false},
      {"NoChildTags", with_config("<action/>"), 0, "Corrupt plugin configuration, expected 2 xml tags and got 0",
       false},
      {"OneChildTag", with_config("<action><plugin/></action>"), 0,
       "Corrupt plugin configuration, expected 2 xml tags and got 1", false},
      {"NeitherTagIsPlugin", with_config("<action><sofile/><other/></action>"), 2,
       "Corrupt plugin configuration, could not find <plugin> xml tag", false},
      {"NoSofile", with_config("<action><plugin/><other/></action>"), 2,
       "Corrupt plugin configuration, could not find <sofile> xml tag", false},
      {"NoActionType", with_setup(Table{{"OTHER", "one_shot"}}), 0, "Action type not found.", false},
      {"ActionTypeOnlyAmongParameters",
       [] {
         // The setup table is present but empty, so creation gets past the missing-table check.
         // The action type among the parameters must not be taken in its place.
         Inputs inputs = with_setup(Table{});
         inputs.parameters = Table{{"sip_uri", "sip:a"}, {"SETUP_PARAMETER_ACTION_TYPE", "one_shot"}};
         return inputs;
       }(),
       0, "Action type not found.", false},
      {"ActionTypeInOtherCase", with_setup(Table{{"SETUP_PARAMETER_ACTION_TYPE", "One_Shot"}}), 0,
       "Action type is not one_shot.", false},
      {"ActionTypeWithTrailingSpace", with_setup(Table{{"SETUP_PARAMETER_ACTION_TYPE", "one_shot "}}), 0,
       "Action type is not one_shot.", false},
      {"NoSipUri", with_parameters(Table{{"sip_account_id", "door"}}), 0, "sip_uri is NULL", true},
      {"SipUriNotUtf8", with_parameters(Table{{"sip_uri", kBadUtf8}}), 0, "sip_uri is not valid UTF-8", true},
      {"AccountNotUtf8", with_parameters(Table{{"sip_uri", "sip:a"}, {"sip_account_id", kBadUtf8}}), 0,
       "sip_account_id is not valid UTF-8", true},
      {"SipUriTooLong", with_parameters(Table{{"sip_uri", value_of_length(kMaxArgumentBytes + 1)}}), 0,
       "sip_uri is too long", true},
      {"AccountTooLong",
       with_parameters(Table{{"sip_uri", "sip:a"}, {"sip_account_id", value_of_length(kMaxArgumentBytes + 1)}}), 0,
       "sip_account_id is too long", true},
  };
}

// GoogleTest picks this up by overload lookup and shows the case name in its output instead of a
// dump of the struct's bytes.
void PrintTo(const RefusalCase &c, std::ostream *out) { *out << c.name; }

class CreationRefusal : public testing::TestWithParam<RefusalCase> {};

// A refusal must show in three places at once: a null return, the filled GError and the log lines.
// The status callback stays silent.
TEST_P(CreationRefusal, SetsHostErrorAndLogs) {
  const RefusalCase &c = GetParam();
  HostInputs host(c.inputs);
  support::LogCapture logs;
  sipcall::Owned<GError> error;

  EXPECT_EQ(host.create(sipcall::out(error)), nullptr);

  // Fatal, because the checks below dereference the error.
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, korvo_error_quark());
  EXPECT_EQ(error->code, c.code);
  EXPECT_EQ(error->message, c.message);
  std::vector<LogLine> expected;
  // The order matters in the comparison: the warning, where there is one, comes before the
  // critical line that repeats the error's message.
  if (!c.with_record)
    expected.push_back(warning("Invalid inputs to plugin."));
  expected.push_back(critical("could not create plugin: " + c.message));
  EXPECT_EQ(logs.lines(), expected);
  // The host learns of a refusal from the return value and the error alone; a report as well would
  // tell it twice.
  EXPECT_TRUE(host.recorder.reports().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, CreationRefusal, testing::ValuesIn(refusal_cases()),
                         [](const auto &test) { return std::string(test.param.name); });

// Takes one refusal from before the record exists and one from after it. Only the last line is
// compared, since the first input logs a warning ahead of it. Without a GError to quote, the
// critical line falls back to "Unknown error".
TEST(CreationRefusal, WithoutErrorLocationStillLogs) {
  for (const Inputs &inputs : {with_setup(std::nullopt), with_parameters(Table{})}) {
    HostInputs host(inputs);
    support::LogCapture logs;
    EXPECT_EQ(host.create(nullptr), nullptr);
    ASSERT_FALSE(logs.lines().empty());
    EXPECT_EQ(logs.lines().back(), critical("could not create plugin: Unknown error"));
  }
}

// An input set that creation must take, with the values the record should then hold. An account
// that was not given is expected as an empty string.
struct AcceptedCase {
  const char *name;
  Inputs inputs;
  std::string uri;
  std::string account;
  gboolean alternate_call_terminate;
};

// The alternate rows show that only the exact text "1" or a missing key gives TRUE; "true", "1 "
// and the empty string all give FALSE. The two length rows sit exactly on the limit, one byte
// below the refused ones.
std::vector<AcceptedCase> accepted_cases() {
  const std::string uri = "sip:door@example.org";
  auto alternate = [&](std::string value) {
    return with_parameters(Table{{"sip_uri", uri}, {"alternate_call_terminate", std::move(value)}});
  };
  return {
      {"UriOnly", Inputs{}, uri, "", TRUE},
      {"WithAccount", with_parameters(Table{{"sip_uri", uri}, {"sip_account_id", "door-account"}}), uri,
       "door-account", TRUE},
      {"EmptyUri", with_parameters(Table{{"sip_uri", ""}}), "", "", TRUE},
      {"ThreeTags", with_config("<action><plugin/><extra/><sofile/></action>"), uri, "", TRUE},
      {"UnknownKeysIgnored",
       [&] {
         Inputs inputs = with_parameters(Table{{"sip_uri", uri}, {"volume", "11"}});
         inputs.setup = Table{{"SETUP_PARAMETER_ACTION_TYPE", "one_shot"}, {"SETUP_OTHER", "x"}};
         return inputs;
       }(),
       uri, "", TRUE},
      {"AlternateOne", alternate("1"), uri, "", TRUE},
      {"AlternateZero", alternate("0"), uri, "", FALSE},
      {"AlternateTrueWord", alternate("true"), uri, "", FALSE},
      {"AlternateEmpty", alternate(""), uri, "", FALSE},
      {"AlternateOneWithSpace", alternate("1 "), uri, "", FALSE},
      {"UriAtLengthLimit", with_parameters(Table{{"sip_uri", value_of_length(kMaxArgumentBytes)}}),
       value_of_length(kMaxArgumentBytes), "", TRUE},
      {"AccountAtLengthLimit",
       with_parameters(Table{{"sip_uri", uri}, {"sip_account_id", value_of_length(kMaxArgumentBytes)}}), uri,
       value_of_length(kMaxArgumentBytes), TRUE},
  };
}

void PrintTo(const AcceptedCase &c, std::ostream *out) { *out << c.name; }

class CreationAccepted : public testing::TestWithParam<AcceptedCase> {};

// Creates a plugin, looks into its record through the probe, then takes the host's inputs away and
// reads the call arguments again from what the record kept.
TEST_P(CreationAccepted, CapturesInputsInRecord) {
  const AcceptedCase &c = GetParam();
  support::LogCapture logs;
  SipCallPlugin *plugin = nullptr;
  support::StatusRecorder *recorder = nullptr;
  // On the heap, the host and the recorder inside it keep one address, which is compared with the
  // captured callback data below.
  auto host = std::make_unique<HostInputs>(c.inputs);
  sipcall::Owned<GError> error;
  plugin = host->create(sipcall::out(error));
  ASSERT_NE(plugin, nullptr) << error->message;
  recorder = &host->recorder;

  const sipcall::probe::Captured captured = sipcall::probe::captured(plugin);
  EXPECT_EQ(captured.status_cb, &support::StatusRecorder::on_status);
  EXPECT_EQ(captured.status_cb_data, recorder);
  EXPECT_EQ(captured.alternate_call_terminate, c.alternate_call_terminate != FALSE);
  EXPECT_TRUE(sipcall::probe::untouched(plugin));

  // The record must hold copies: drop everything the host handed over.
  host->node.reset();
  host->parameters.reset();
  host->setup.reset();

  GVariant *args = captured.call_args;
  ASSERT_NE(args, nullptr);
  // A floating reference would belong to whoever sinks it first; the record must already own its
  // arguments outright.
  EXPECT_FALSE(g_variant_is_floating(args));
  EXPECT_STREQ(g_variant_get_type_string(args), "(ss)");
  const gchar *uri = nullptr;
  const gchar *account = nullptr;
  // The & in the format borrows the strings from args instead of copying them, so they are not
  // freed here and must be read before plugin_free.
  g_variant_get(args, "(&s&s)", &uri, &account);
  // With a std::string on one side this compares the text, not the pointers.
  EXPECT_EQ(uri, c.uri);
  EXPECT_EQ(account, c.account);
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_TRUE(recorder->reports().empty());
  plugin_free(plugin);
}

INSTANTIATE_TEST_SUITE_P(Table, CreationAccepted, testing::ValuesIn(accepted_cases()),
                         [](const auto &test) { return std::string(test.param.name); });

// Releasing null must do nothing, and releasing a real instance must drop just the reference it
// owns.
TEST(Release, AcceptsNullAndHoldsNoOtherReference) {
  plugin_free(nullptr);

  HostInputs host{Inputs{}};
  SipCallPlugin *plugin = host.create(nullptr);
  ASSERT_NE(plugin, nullptr);
  // The instance is the only holder of its call arguments: after release a
  // reference taken here is the last one.
  GVariant *args = g_variant_ref(sipcall::probe::captured(plugin).call_args);
  plugin_free(plugin);
  // Reads the variant after the instance is gone. Had release dropped more than its own reference,
  // this would touch freed memory.
  EXPECT_TRUE(g_variant_is_of_type(args, G_VARIANT_TYPE("(ss)")));
  g_variant_unref(args);
}

} // namespace

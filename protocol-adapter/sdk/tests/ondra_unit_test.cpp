// The SDK's checks and conversions without a bus: argument checks with their codes and printed
// texts, the UTF-8 rule, bus-name labels, answers, items and the matching of early replies.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "ondra_internal.h"

namespace {

using corvex::bus::Message;

// Takes over a heap string from the SDK and frees it. A null becomes "<null>", so a comparison
// fails with readable output where building a std::string from null would be undefined.
std::string take(char* s) {
  std::string r = s ? s : "<null>";
  free(s);
  return r;
}

// The item is zeroed first, so the bytes behind the strings are defined. snprintf cuts text that
// is too long and still terminates it, so a field without a terminator can't be built this way.
ondra_data_item make(int type, const char* key, const char* value) {
  ondra_data_item it;
  memset(&it, 0, sizeof it);
  it.type = type;
  snprintf(it.key, sizeof it.key, "%s", key);
  snprintf(it.value, sizeof it.value, "%s", value);
  return it;
}

// The overlong rows carry the same value in more bytes than it needs: c0 af gives 0 << 6 | 0x2f =
// 0x2f, which fits in one byte. The bounds are tested from both sides: f4 8f bf bf is 0x10ffff and
// passes, f4 90 80 80 is 0x110000 and fails.
TEST(OndraText, Utf8RuleAcceptsWellFormedShortestFormsOnly) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9t\xc3\xa9", true},      // é, two bytes
      {"\xe2\x82\xac", true},           // €, three bytes
      {"\xf0\x9f\x98\x80", true},       // U+1F600, four bytes
      {"\xf4\x8f\xbf\xbf", true},       // U+10FFFF, the last code point
      {"\xc0\xaf", false},              // overlong '/'
      {"\xe0\x80\xaf", false},          // overlong, three bytes
      {"\xf0\x80\x80\xaf", false},      // overlong, four bytes
      {"\xed\xa0\x80", false},          // U+D800, a surrogate
      {"\xed\xbf\xbf", false},          // U+DFFF
      {"\xf4\x90\x80\x80", false},      // above U+10FFFF
      {"\x80", false},                  // lone continuation byte
      {"\xc3", false},                  // cut sequence at the end
      {"\xe2\x82", false},              // cut three-byte sequence
      {"\xf8\x88\x80\x80\x80", false},  // five-byte form
      {"\xff", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ondra_utf8_valid(c.text), c.valid) << c.text;
  // Null is refused while the empty string in the table is valid, so callers can tell a missing
  // text from an empty one.
  EXPECT_FALSE(ondra_utf8_valid(nullptr));
}

// An escaped label starts with "_" and writes each byte other than a letter or digit as "_" and
// two hex digits, so "_" itself becomes "_5f" and é becomes "_c3_a9". The hyphen splits the two
// forms: D-Bus allows it in bus names but not in interfaces or path elements, so "lamp-1" stays
// plain in one and is escaped in the other. "_lead" has to be escaped although its characters are
// legal, because a leading "_" marks an escaped label.
TEST(OndraNames, LabelsKeepValidNamesAndEscapeOthersReversibly) {
  struct Case {
    const char* text;
    const char* bus_label;   // after "iot.device.id"
    const char* path_label;  // path element and interface
  } cases[] = {
      {"a1B2c3D4e5F_n001", "a1B2c3D4e5F_n001", "a1B2c3D4e5F_n001"},
      {"a1B2c3D4e5F_lamp-1", "a1B2c3D4e5F_lamp-1", "_a1B2c3D4e5F_5flamp_2d1"},
      {"a1B2c3D4e5F_dev.1", "_a1B2c3D4e5F_5fdev_2e1", "_a1B2c3D4e5F_5fdev_2e1"},
      {"a1B2c3D4e5F_x@y:z", "_a1B2c3D4e5F_5fx_40y_3az", "_a1B2c3D4e5F_5fx_40y_3az"},
      {"_lead", "__5flead", "__5flead"},
      {"caf\xc3\xa9", "_caf_c3_a9", "_caf_c3_a9"},
      {"a b", "_a_20b", "_a_20b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ondra_bus_name_label(kOndraDevicePrefix, c.text), c.bus_label) << c.text;
    EXPECT_EQ(ondra_path_label(c.text), c.path_label) << c.text;
    // Both forms have to decode through the same function, without being told which of them they
    // are.
    for (const std::string label : {c.bus_label, c.path_label}) {
      std::string back;
      ASSERT_TRUE(ondra_unlabel(label, back)) << label;
      EXPECT_EQ(back, c.text);
      // The label follows "id" without a separator, so it never begins an element of its own. That
      // is why a label starting with a digit would still pass libdbus's rule against leading
      // digits.
      const std::string iface = "iot.device.id" + ondra_path_label(c.text);
      EXPECT_TRUE(dbus_validate_interface(iface.c_str(), nullptr)) << iface;
      EXPECT_TRUE(
          dbus_validate_path(("/iot/device/id" + ondra_path_label(c.text)).c_str(), nullptr));
      // Only the bus-name form is checked here, since its plain hyphen would fail the interface
      // and path checks above.
      EXPECT_TRUE(dbus_validate_bus_name(
          ("iot.device.id" + ondra_bus_name_label(kOndraDevicePrefix, c.text)).c_str(), nullptr));
    }
  }
  // These can't come from the encoder: an empty label, an escape with non-hex digits, an escape
  // cut after one digit, and a raw hyphen inside an escaped label, where "_2d" is required.
  std::string out;
  for (const char* bad : {"", "_x_zz", "_x_4", "_a-b"})
    EXPECT_FALSE(ondra_unlabel(bad, out)) << bad;
}

// D-Bus member names are made of ASCII letters, digits and "_" and don't start with a digit. Event
// names are not escaped as device names are, so one that doesn't fit is refused.
TEST(OndraNames, EventNamesMustBeBusMembers) {
  for (const char* ok : {"alarm", "Overheat_2", "_x"}) EXPECT_TRUE(ondra_member_valid(ok)) << ok;
  for (const char* bad : {"", "2hot", "over-heat", "a.b", "with blank", "\xc3\xa9t\xc3\xa9"})
    EXPECT_FALSE(ondra_member_valid(bad)) << bad;
  // D-Bus limits a member name to 255 bytes; 256 is the first length over it.
  EXPECT_FALSE(ondra_member_valid(std::string(256, 'a').c_str()));
}

// Every public call refuses bad arguments before touching the bus (none is open here).
TEST(OndraArguments, RefusedWithTheirCodes) {
  // 0xc3 opens a two-byte sequence, but 0x28 is "(" and not a continuation byte. The text is
  // therefore broken in the middle, not just cut at the end.
  const char* bad = "\xc3\x28";
  char buf[8];
  // Value initialisation leaves the callback pointers null, so a pointer to this struct is valid
  // while its contents are not.
  ondra_device_callbacks none{};
  // The calls run while the table is being built, in row order, and the loop below only compares
  // stored results. Several rows fix which check comes first: handle 4711 with a null, empty or
  // malformed event name gives the parameter error, and only the valid "alarm" gets as far as "not
  // registered". The watchdog row with good arguments fails for want of a bus, so its code differs
  // from those of the refused ones.
  struct Case {
    const char* what;
    int got;
    int want;
  } cases[] = {
      {"init null name", ondra_init(nullptr, 1), ONDRA_ERR_INVALID_PARAM},
      {"init bad UTF-8", ondra_init(bad, 1), ONDRA_ERR_INVALID_PARAM},
      {"init name not a bus name", ondra_init("my driver", 1), ONDRA_ERR_INVALID_PARAM},
      {"init 0 workers", ondra_init("drv", 0), ONDRA_ERR_INVALID_PARAM},
      {"register null key", ondra_register_and_online_by_name(nullptr, "dev1", &none, 0), -1},
      {"register bad key", ondra_register_and_online_by_local_id(bad, "dev1", &none, 0), -1},
      {"register bad name", ondra_register_and_online_by_name_ex("pk", bad, &none, 1, 0), -1},
      {"register no callbacks", ondra_register_and_online_by_local_id_ex("pk", "d", nullptr, 0, 0),
       -1},
      {"register callbacks unset", ondra_register_and_online_by_name("pk", "d", &none, 0), -1},
      {"online unknown", ondra_online(4711), ONDRA_ERR_INVALID_PARAM},
      {"offline unknown", ondra_offline(4711), ONDRA_ERR_INVALID_PARAM},
      {"unregister unknown", ondra_unregister(4711), ONDRA_ERR_INVALID_PARAM},
      {"handle null key", ondra_get_device_handle(nullptr, "d"), -1},
      {"handle null name", ondra_get_device_handle("pk", nullptr), -1},
      {"handle bad UTF-8", ondra_get_device_handle("pk", bad), -1},
      {"config size bad", ondra_get_config_size(bad), 0},
      {"config bad module", ondra_get_config(bad, buf, 8), ONDRA_ERR_INVALID_PARAM},
      {"config null buffer", ondra_get_config("m", nullptr, 8), ONDRA_ERR_INVALID_PARAM},
      {"config size 0", ondra_get_config("m", buf, 0), ONDRA_ERR_INVALID_PARAM},
      {"tsl size bad", ondra_get_tsl_size(nullptr), 0},
      {"tsl null buffer", ondra_get_tsl("pk", nullptr, 8), ONDRA_ERR_INVALID_PARAM},
      {"tsl_config bad", ondra_get_tsl_config(bad, buf, 8), ONDRA_ERR_INVALID_PARAM},
      {"tsl_config size bad", ondra_get_tsl_config_size(bad), 0},
      {"inner size bad", ondra_inner_get_config_info_size(nullptr), 0},
      {"inner negative size", ondra_inner_get_config_info("k", buf, -1), ONDRA_ERR_INVALID_PARAM},
      {"config cb bad module", ondra_register_config_changed_callback(bad, nullptr),
       ONDRA_ERR_INVALID_PARAM},
      {"config cb null", ondra_register_config_changed_callback("m", nullptr),
       ONDRA_ERR_INVALID_PARAM},
      {"watchdog bad module", ondra_feed_watchdog(bad, "t", 15), ONDRA_ERR_INVALID_PARAM},
      {"watchdog null thread", ondra_feed_watchdog("m", nullptr, 15), ONDRA_ERR_INVALID_PARAM},
      {"watchdog without bus", ondra_feed_watchdog("m", "t", 15), ONDRA_ERR_UNKNOWN},
      {"report unknown", ondra_report_properties(4711, nullptr, 0), ONDRA_ERR_NOT_REGISTERED},
      {"event no name", ondra_report_event(4711, nullptr, nullptr, 0), ONDRA_ERR_INVALID_PARAM},
      {"event empty name", ondra_report_event(4711, "", nullptr, 0), ONDRA_ERR_INVALID_PARAM},
      {"event bad name", ondra_report_event(4711, "over-heat", nullptr, 0),
       ONDRA_ERR_INVALID_PARAM},
      {"event unknown device", ondra_report_event(4711, "alarm", nullptr, 0),
       ONDRA_ERR_NOT_REGISTERED},
  };
  // A non-fatal check lets the remaining rows be compared after a mismatch, and the label names
  // the row.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// The printed texts of refused arguments, as the log shows them.
TEST(OndraArguments, PrintTheirTexts) {
  struct Case {
    // The call is stored and not yet run, unlike in the table above, because its output has to
    // appear while stderr is being captured.
    std::function<void()> call;
    const char* text;
  } cases[] = {
      {[] { ondra_init(nullptr, 1); }, "module_name is invalid\r\n"},
      {[] { ondra_init("drv", 0); }, "worker_thread_nums:0 is invalid\r\n"},
      {[] { ondra_get_device_handle(nullptr, "d"); }, "product_key is NULL\r\n"},
      {[] { ondra_get_device_handle("pk", nullptr); }, "device_name is NULL\r\n"},
      {[] { ondra_get_device_handle("pk", "\xff"); }, "product_key or device_name is invalid\r\n"},
      {[] { ondra_online(77); }, "dev_handle:77 hasn't register\r\n"},
      {[] { ondra_report_properties(77, nullptr, 0); }, "dev_handle:77 hasn't register\r\n"},
      {[] { ondra_report_event(77, nullptr, nullptr, 0); }, "no event need report\r\n"},
      {[] {
         // A real buffer leaves the size as the only bad argument, so the text can't come from a
         // null-buffer check.
         char b[4];
         ondra_get_tsl("pk", b, 0);
       },
       "size is invalid\r\n"},
      {[] { ondra_get_tsl_config("pk", nullptr, 4); }, "tsl_config is invalid\r\n"},
      {[] { ondra_inner_get_config_info("\xff", nullptr, 4); }, "key is invalid\r\n"},
      {[] { ondra_register_config_changed_callback("m", nullptr); }, "config_cb is null\r\n"},
      {[] { ondra_register_config_changed_callback("\xff", nullptr); },
       "module name is invalid\r\n"},
      {[] { ondra_feed_watchdog(nullptr, "t", 1); }, "module_name is invaild\r\n"},
      {[] { ondra_feed_watchdog("m", nullptr, 1); }, "thread_name is invaild\r\n"},
      {[] {
         // The struct is there but its callbacks are null, so the text comes from checking its
         // contents and not the pointer.
         ondra_device_callbacks cb{};
         ondra_register_and_online_by_name("pk", "d", &cb, 0);
       },
       "device_cb is invalid!\r\n"},
      {[] { ondra_register_and_online_by_name("\xff", "d", nullptr, 0); },
       "product_key is invalid!\r\n"},
  };
  for (const Case& c : cases) {
    // Capture starts afresh for each row, so text printed by an earlier call can't satisfy a later
    // one. GoogleTest permits one stderr capture at a time, so each start needs its matching
    // GetCapturedStderr.
    testing::internal::CaptureStderr();
    c.call();
    const std::string err = testing::internal::GetCapturedStderr();
    // A substring search leaves room for whatever the log prints around the text, while the text
    // itself, including "\r\n", has to match exactly.
    EXPECT_NE(err.find(c.text), std::string::npos) << "want " << c.text << " in: " << err;
  }
}

// A code outside the table is replaced and not passed through: 12345 comes back as 100000 with
// that code's message. Params that are null or don't parse become an empty object, so the answer
// stays well-formed JSON with all three members. The comparison is textual, so member order and
// the absence of blanks count too.
TEST(OndraAnswers, RetmsgCarriesTheTableMessageAndParsedParams) {
  struct Case {
    int code;
    const char* params;
    const char* want;
  } cases[] = {
      {0, nullptr, R"({"code":0,"message":"Ok","params":{}})"},
      {109005, "{\"a\":1}", R"({"code":109005,"message":"Service no exist","params":{"a":1}})"},
      {12345, "{}", R"({"code":100000,"message":"Unknow error","params":{}})"},
      {100006, "not json", R"({"code":100006,"message":"Tiemout","params":{}})"},
      {109007, "\xff", R"({"code":109007,"message":"Json formate invalid","params":{}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(take(ondra_retmsg_create(c.code, c.params)), c.want);

  // The item named "code" lands inside "data" and leaves the outer code alone. The item type
  // decides the JSON form: the text "0" stays quoted, the integer "7" does not.
  ondra_data_item out[2] = {make(ONDRA_TYPE_TEXT, "code", "0"), make(ONDRA_TYPE_INT, "n", "7")};
  EXPECT_EQ(take(ondra_mothedret_create(109005, out, 2)),
            R"({"code":109005,"message":"Service no exist","data":{"code":"0","n":7}})");
  EXPECT_EQ(take(ondra_mothedret_create(0, nullptr, 0)), R"({"code":0,"message":"Ok","data":{}})");
}

// Builds a method return in memory that is never sent. Integers go in before strings whatever the
// argument order, which gives the layout of a get_config reply: code first, then value.
Message reply_with(const std::vector<std::string>& strings, const std::vector<int32_t>& ints) {
  Message m = Message::adopt(dbus_message_new(DBUS_MESSAGE_TYPE_METHOD_RETURN));
  for (int32_t i : ints) m.append_int32(i);
  for (const auto& s : strings) m.append_string(s);
  return m;
}

// The member name selects the expected layout: one JSON string for connect and disconnect, a code
// and then a value for get_config, a lone code for subscribe_config. The return value tells
// whether the reply could be read, and r.code what the service answered. So get_config with 100101
// and no value returns 0 and stores 100101, while code 0 without a value is refused. A params
// object is handed on as JSON text, a params string without its quotes.
TEST(OndraAnswers, ReplyParsingByMember) {
  struct Case {
    const char* member;
    Message reply;
    int ret;
    int code;
    const char* message;
    const char* params;
  } cases[] = {
      {"connect",
       reply_with({R"({"code":0,"message":"Succeeded","params":{"deviceCloudId":"x"}})"}, {}), 0, 0,
       "Succeeded", R"({"deviceCloudId":"x"})"},
      {"connect", reply_with({R"({"code":7,"message":"m","params":"text"})"}, {}), 0, 7, "m",
       "text"},
      {"disconnect", reply_with({R"({"code":0,"message":""})"}, {}), 0, 0, "", nullptr},
      {"disconnect", reply_with({"not json"}, {}), ONDRA_ERR_BAD_JSON, 0, nullptr, nullptr},
      {"disconnect", reply_with({R"({"code":0})"}, {}), ONDRA_ERR_BAD_JSON, 0, nullptr, nullptr},
      {"disconnect", reply_with({R"({"code":0,"message":5})"}, {}), ONDRA_ERR_BAD_JSON, 0, nullptr,
       nullptr},
      {"disconnect", reply_with({}, {0}), ONDRA_ERR_INVALID_PARAM, 0, nullptr, nullptr},
      {"get_config", reply_with({"value"}, {0}), 0, 0, nullptr, "value"},
      {"get_config", reply_with({}, {100101}), 0, 100101, nullptr, nullptr},
      {"get_config", reply_with({}, {0}), ONDRA_ERR_INVALID_PARAM, 0, nullptr, nullptr},
      {"get_config", reply_with({"x"}, {}), ONDRA_ERR_INVALID_PARAM, 0, nullptr, nullptr},
      {"subscribe_config", reply_with({}, {0}), 0, 0, nullptr, nullptr},
      {"subscribe_config", reply_with({"x"}, {}), ONDRA_ERR_INVALID_PARAM, 0, nullptr, nullptr},
  };
  for (Case& c : cases) {
    // The struct is deliberately left to the parser to fill, on failure as well: the checks below
    // read its fields in the refused rows too and expect code 0 and null pointers.
    ondra_retmsg r;
    EXPECT_EQ(ondra_retmsg_parse(c.reply.get(), c.member, &r), c.ret) << c.member;
    EXPECT_EQ(r.code, c.code) << c.member;
    // EXPECT_STREQ treats two nulls as equal but null and "" as different, so the empty message of
    // one disconnect row isn't mistaken for a missing one.
    EXPECT_STREQ(r.message, c.message) << c.member;
    EXPECT_STREQ(r.params, c.params) << c.member;
    ondra_retmsg_clear(&r);
  }
  // The result is a heap string that the caller frees, here through take(). A member that is a
  // number, or text that isn't JSON, gives null, so nothing is left to free.
  char* id = ondra_params_parse(R"({"deviceCloudId":"pk_dev","n":1})", "deviceCloudId");
  EXPECT_EQ(take(id), "pk_dev");
  EXPECT_EQ(ondra_params_parse(R"({"n":1})", "n"), nullptr);
  EXPECT_EQ(ondra_params_parse("[", "n"), nullptr);
}

// Ten items go in and nine members come out: a struct value that doesn't parse is left out without
// failing the rest. A bool is written as the number 1, not as true, and a date as a string.
TEST(OndraItems, ToJsonByType) {
  ondra_data_item items[] = {
      make(ONDRA_TYPE_INT, "i", "42"),           make(ONDRA_TYPE_BOOL, "b", "1"),
      make(ONDRA_TYPE_FLOAT, "f", "0.5"),        make(ONDRA_TYPE_TEXT, "t", "hi"),
      make(ONDRA_TYPE_DATE, "d", "2026-12-15"),  make(ONDRA_TYPE_ENUM, "e", "3"),
      make(ONDRA_TYPE_STRUCT, "s", "{\"x\":1}"), make(ONDRA_TYPE_ARRAY, "a", "[1,2]"),
      make(ONDRA_TYPE_DOUBLE, "g", "2.25"),      make(ONDRA_TYPE_STRUCT, "bad", "{not json"),
  };
  EXPECT_EQ(
      take(ondra_items_to_json(items, 10)),
      R"({"i":42,"b":1,"f":0.5,"t":"hi","d":"2026-12-15","e":3,"s":{"x":1},"a":[1,2],"g":2.25})");
  // An unknown type fails the whole conversion, in contrast to the unparsable struct above: the
  // valid first item does not produce a partial object.
  ondra_data_item unknown[] = {make(ONDRA_TYPE_INT, "i", "1"), make(ONDRA_TYPE_UNKNOWN, "u", "")};
  EXPECT_EQ(ondra_items_to_json(unknown, 2), nullptr);
  // A type number outside the known range is treated in the same way as the explicit unknown type.
  ondra_data_item wild = make(42, "w", "1");
  EXPECT_EQ(ondra_items_to_json(&wild, 1), nullptr);
  // A key filling its whole field without a terminating zero is cut, not read past.
  ondra_data_item full = make(ONDRA_TYPE_INT, "", "1");
  // This overwrites the terminator that make() wrote. The expected 63 characters are the 64-byte
  // field less the byte kept for the terminating zero.
  memset(full.key, 'k', sizeof full.key);
  EXPECT_EQ(take(ondra_items_to_json(&full, 1)), "{\"" + std::string(63, 'k') + "\":1}");
}

// Two input shapes are accepted: an object of names and values, and a plain list of names, which
// gives items with empty values. In the first row the model types "mode" as 5 and "level" as 8,
// and its type "weird" falls back to 9. "obj" and "arr" are absent from the model and get 6 and 7
// from their JSON form, while the boolean "flag", absent as well, gives no item.
TEST(OndraItems, FromParamsWithModelTypes) {
  const char* tsl = R"({"services":[{"identifier":"setMode","inputData":[
      {"identifier":"mode","dataType":{"type":"enum"}},
      {"identifier":"level","dataType":{"type":"double"}},
      {"identifier":"note","dataType":{"type":"weird"}}]}]})";
  int lookups = 0;
  // The lambda holds references to locals of this test, so it may only be called while the test
  // runs. The counter proves that the conversion asks the model and doesn't guess types from the
  // JSON values alone.
  ondra_model_type_fn model = [&](const std::string& s, const std::string& p) {
    ++lookups;
    return ondra_model_type(tsl, s, p);
  };
  struct Case {
    std::string params;
    bool ok;
    // Numbers are written with six decimals when the model says double, so 0.25 becomes
    // "0.250000". The last three rows are one byte too long, since a 64-byte key leaves no room
    // for its terminator. They are refused, not cut, and have to leave the item list empty.
    std::vector<std::string> want;  // "type key=value"
  } cases[] = {
      {R"({"mode":2,"level":0.25,"note":"x","flag":true,"obj":{"a":1},"arr":[1]})",
       true,
       {"5 mode=2", "8 level=0.250000", "9 note=x", "6 obj={\"a\":1}", "7 arr=[1]"}},
      {R"(["temperature","humidity"])", true, {"9 temperature=", "9 humidity="}},
      {R"({})", true, {}},
      {"{\"" + std::string(64, 'k') + "\":1}", false, {}},
      {"[\"" + std::string(64, 'k') + "\"]", false, {}},
      {"{\"v\":\"" + std::string(2048, 'v') + "\"}", false, {}},
  };
  for (const Case& c : cases) {
    cJSON* p = cJSON_Parse(c.params.c_str());
    // The rows have to be valid JSON so that a refusal comes from the conversion and not from the
    // parser; going on with a null document would prove nothing.
    ASSERT_NE(p, nullptr) << c.params;
    std::vector<ondra_data_item> items;
    EXPECT_EQ(ondra_json_to_items(p, "setMode", model, items), c.ok);
    std::vector<std::string> got;
    for (const auto& it : items)
      got.push_back(std::to_string(it.type) + " " + it.key + "=" + it.value);
    EXPECT_EQ(got, c.want) << c.params;
    // The parsed document stays the test's property: the conversion only reads it and must not
    // free it.
    cJSON_Delete(p);
  }
  EXPECT_GT(lookups, 0);
  // An unlisted service and a model that isn't JSON both give the unknown type and not an error,
  // so a missing model doesn't stop a conversion.
  EXPECT_EQ(ondra_model_type(tsl, "other", "mode"), ONDRA_TYPE_UNKNOWN);
  EXPECT_EQ(ondra_model_type("not json", "setMode", "mode"), ONDRA_TYPE_UNKNOWN);
}

// A reply that the bus thread routes before its request is entered waits in the early list and
// is handed to the request when it is entered.
TEST(OndraReplies, EarlyReplyIsDeliveredToItsLaterRequest) {
  // The reply lists outlive a single test, so they are emptied first; otherwise the exact counts
  // below would depend on what ran before.
  ondra_clear_replies();
  Message early = Message::adopt(dbus_message_new(DBUS_MESSAGE_TYPE_METHOD_RETURN));
  // The reply serial is the only link between an answer and its request, so the same 4242 has to
  // be used when the request is entered.
  ASSERT_TRUE(dbus_message_set_reply_serial(early.get(), 4242));
  ondra_route_message(early);
  EXPECT_EQ(ondra_early_reply_count(), 1u);
  EXPECT_EQ(ondra_insert_send_reply(4242), 0);
  // The count falling from 1 to 0 shows that entering the request took the waiting reply out of
  // the early list.
  EXPECT_EQ(ondra_early_reply_count(), 0u);
  // An error answer is matched too (the waiter ends at once instead of timing out).
  Message err = Message::adopt(dbus_message_new(DBUS_MESSAGE_TYPE_ERROR));
  dbus_message_set_error_name(err.get(), DBUS_ERROR_UNKNOWN_METHOD);
  dbus_message_set_reply_serial(err.get(), 4243);
  // This time the request is entered first, the usual order, so the error goes straight to it and
  // the early count stays at 0.
  EXPECT_EQ(ondra_insert_send_reply(4243), 0);
  ondra_route_message(err);
  EXPECT_EQ(ondra_early_reply_count(), 0u);
  // Nobody waits for requests 4242 and 4243, so their entries are removed here before they can
  // meet a later test's serials.
  ondra_clear_replies();
}

}  // namespace

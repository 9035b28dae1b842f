// Identifier validation, reply shapes and the parsing of the cloud bridge's replies.
#include <gtest/gtest.h>

#include <string>

#include "cloud_bridge.h"
#include "identifiers.h"
#include "json_util.h"
#include "voda_codes.h"

namespace voda {
namespace {

// Feeds literal text to the functions that judge or build the service's strings: identifier
// checks, reply builders, the depth-limited JSON parser and the readers of the cloud bridge's
// replies. The tests share no state and need no bus. Most are tables whose rows use EXPECT and
// print their input, so one failing row does not hide the rest. For bridge replies the return code
// and the parsed answer are compared separately, because a refused reply can still yield a cloud
// code.
TEST(Identifiers, ProductKeysAreElevenLettersOrDigits) {
  const struct {
    const char* pk;
    bool valid;
  } cases[] = {{"a1B2c3D4e5F", true},  {"a1B2c3D4e5", false}, {"a1B2c3D4e5F6", false},
               {"a1B2c3_4e5F", false}, {"", false},           {"a1B2c3D4e5-", false}};
  for (const auto& c : cases) EXPECT_EQ(is_valid_product_key(c.pk), c.valid) << c.pk;
}

// Both limits belong to the range: 4 and 32 characters pass, 3 and 33 fail.
TEST(Identifiers, DeviceNamesAllowFourToThirtyTwoOfTheirCharacters) {
  const struct {
    std::string dn;
    bool valid;
  } cases[] = {{"abcd", true},
               {"abc", false},
               {std::string(32, 'x'), true},
               {std::string(33, 'x'), false},
               {"a-b_c@d.e:f", true},
               {"ab cd", false},
               {"abc/d", false}};
  for (const auto& c : cases) EXPECT_EQ(is_valid_device_name(c.dn), c.valid) << c.dn;
}

// An id is an 11-character key, "_" and a name of 4 to 32, so valid lengths run from 11+1+4=16 to
// 11+1+32=44. Only the underscore at index 11 separates: in the last row "ab_c" is a valid name
// with one of its own.
TEST(Identifiers, CloudIdsNeedLengthUnderscorePositionAndValidParts) {
  const std::string pk = "a1B2c3D4e5F";
  const struct {
    std::string id;
    bool valid;
  } cases[] = {{pk + "_abcd", true},
               {pk + "_abc", false},                      // 15 characters but a 3-letter name
               {pk + "_" + std::string(32, 'n'), true},   // 44 characters
               {pk + "_" + std::string(33, 'n'), false},  // 45 characters
               {"a1B2c3D4e5_abcde", false},               // first "_" at index 10
               {pk + "abcd", false},
               {pk + "_ab_c", true}};
  for (const auto& c : cases) EXPECT_EQ(is_valid_cloud_id(c.id), c.valid) << c.id;
}

TEST(Identifiers, SplittingCutsAtTheFirstUnderscore) {
  std::string pk, rest;
  ASSERT_TRUE(split_id("a1B2c3D4e5F_dev_1", pk, rest));
  EXPECT_EQ(pk, "a1B2c3D4e5F");
  // The underscore inside the device name stays with the rest.
  EXPECT_EQ(rest, "dev_1");
  EXPECT_FALSE(split_id("nounderscore", pk, rest));
}

// Whole strings are compared, so the order of the members counts too. Without a second argument
// the text follows from the code; with one, that text replaces it.
TEST(Replies, StandardReplyHasCodeMessageParamsInOrder) {
  EXPECT_EQ(standard_reply(0), R"({"code":0,"message":"Succeeded","params":{}})");
  EXPECT_EQ(standard_reply(100001),
            R"({"code":100001,"message":"Uninitialized reply.","params":{}})");
  EXPECT_EQ(standard_reply(100605, "x"), R"({"code":100605,"message":"x","params":{}})");
  EXPECT_EQ(code_message_reply(1, "e"), R"({"code":1,"message":"e"})");
}

TEST(Replies, DeeplyNestedTextIsRefusedNotRecursedInto) {
  rapidjson::Document d;
  // 200000 open brackets would exhaust the stack of a parser that recursed once per level.
  EXPECT_FALSE(parse_json(std::string(200000, '[') + std::string(200000, ']'), d));
  // The limit itself is still accepted.
  EXPECT_TRUE(parse_json(std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'), d));
  // Brackets inside strings do not count.
  EXPECT_TRUE(parse_json("[\"" + std::string(1000, '[') + "\"]", d));
}

TEST(Replies, SecretsAreMaskedInLoggedText) {
  const std::string shown = redact_secrets(
      R"({"params":{"data":[{"productKey":"p","deviceName":"d","deviceSecret":"TOPSECRET"}]}})");
  EXPECT_EQ(shown.find("TOPSECRET"), std::string::npos);
  EXPECT_NE(shown.find("deviceName"), std::string::npos);
  // Text that does not parse has no member to mask by name, yet the secret must not come through.
  EXPECT_EQ(redact_secrets("TOPSECRET not json").find("TOPSECRET"), std::string::npos);
}

// The same code is judged by member: 520 passes for logout but not for addTopo, 6100 for login but
// not for deleteTopo. The outer code must be the number 0 as well. A cloud code that could be read
// is reported even on failure, as with 6101; a textual "200" leaves 0.
TEST(BridgeReplies, AcceptedCloudCodesDependOnTheMember) {
  const struct {
    const char* member;
    const char* reply;
    int rc;
    int cloudCode;
  } cases[] = {
      {"login", R"({"code":0,"params":{"code":200}})", 0, 200},
      {"login", R"({"code":0,"params":{"code":6100}})", 0, 6100},
      {"login", R"({"code":0,"params":{"code":6101}})", kBridgeReplyUnreadable, 6101},
      {"login", R"({"code":1,"params":{"code":200}})", kBridgeReplyUnreadable, 200},
      {"addTopo", R"({"code":0,"params":{"code":6402}})", 0, 6402},
      {"addTopo", R"({"code":0,"params":{"code":520}})", kBridgeReplyUnreadable, 520},
      {"logout", R"({"code":0,"params":{"code":520}})", 0, 520},
      {"deleteTopo", R"({"code":0,"params":{"code":6100}})", kBridgeReplyUnreadable, 6100},
      {"login", R"({"code":0})", kBridgeReplyUnreadable, 0},
      {"login", R"({"code":0,"params":{"code":"200"}})", kBridgeReplyUnreadable, 0},
      {"login", R"({"code":"0","params":{"code":200}})", kBridgeReplyUnreadable, 0},
      {"login", "not json", kBridgeReplyUnreadable, 0},
  };
  for (const auto& c : cases) {
    // A fresh answer for each row keeps an earlier row's code from passing for this one's.
    CloudAnswer a;
    EXPECT_EQ(cc_bridge_result(c.member, c.reply, a), c.rc) << c.member << " " << c.reply;
    EXPECT_EQ(a.code, c.cloudCode) << c.member << " " << c.reply;
  }
}

TEST(BridgeReplies, CloudMessageIsKeptWhenItIsText) {
  CloudAnswer a;
  // The result is ignored on purpose: 6101 is refused for login, and the message has to be kept
  // all the same.
  cc_bridge_result("login", R"({"code":0,"params":{"code":6101,"message":"denied"}})", a);
  EXPECT_EQ(a.message, "denied");
}

// Only the first element of data counts, so the empty object after it does no harm in the first
// row. A missing or non-text member of that element fails the whole reply.
TEST(BridgeReplies, RegisterTakesTheFirstTrinityOrFails) {
  const struct {
    const char* reply;
    int rc;
  } cases[] = {
      {R"({"code":0,"params":{"code":200,"data":[{"productKey":"p","deviceName":"d","deviceSecret":"s"},{}]}})",
       0},
      {R"({"code":0,"params":{"code":200,"data":[]}})", kInternal},
      {R"({"code":0,"params":{"code":200,"data":{}}})", kInternal},
      {R"({"code":0,"params":{"code":200}})", kInternal},
      {R"({"code":0,"params":{"code":500,"data":[]}})", kInternal},
      {R"({"code":0,"params":{"code":"x","data":[]}})", kInternal},
      {R"({"code":0,"params":{"data":[]}})", kInternal},
      {R"({"code":0})", kInternal},
      {R"({"code":3,"params":{"code":200}})", kInternal},
      {R"({"code":0,"params":{"code":200,"data":[{"productKey":"p","deviceName":"d"}]}})",
       kInternal},
      {R"({"code":0,"params":{"code":200,"data":[{"productKey":"p","deviceName":1,"deviceSecret":"s"}]}})",
       kInternal},
      {"[]", kInternal},
  };
  for (const auto& c : cases) {
    CloudTriple t;
    EXPECT_EQ(cc_bridge_parse_register(c.reply, "p", "l", t), c.rc) << c.reply;
    if (c.rc == 0) {
      EXPECT_EQ(t.productKey, "p");
      // The name comes from the reply's "d", not from the "l" passed in.
      EXPECT_EQ(t.deviceName, "d");
      EXPECT_EQ(t.deviceSecret, "s");
    }
  }
}

}  // namespace
}  // namespace voda

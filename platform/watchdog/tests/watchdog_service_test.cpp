// The watchdog as a real process on a private bus.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <string>

#include "bus_fixture.h"

namespace {

using corvex::bus::Message;

const char kName[] = "iot.gateway.watchdog";
const char kPath[] = "/iot/gateway/watchdog";

class Watchdog : public corvex::test::BusFixture {
 protected:
  // Text that does not parse leaves a document that is not an object, so callers check IsObject()
  // before reading members.
  rapidjson::Document status() {
    rapidjson::Document doc;
    const std::string text = corvex::test::first_string(
        corvex::test::call(conn(), kName, kPath, kName, "getStatus", 2000, nullptr));
    doc.Parse(text.c_str());
    return doc;
  }
  // The pointer refers into `doc`, so the document must outlive it. Null means that no thread of
  // that name is listed.
  const rapidjson::Value* thread(const rapidjson::Document& doc, const std::string& name) {
    for (const auto& t : doc["threads"].GetArray()) {
      if (name == t["thread"].GetString()) return &t;
    }
    return nullptr;
  }
};

TEST_F(Watchdog, WarnsWhenACountDownRunsOutAndNotForSuspendedThreads) {
  ASSERT_GT(bus().start("watchdog", kName), 0);
  corvex::test::SignalWaiter waiter;
  // Subscribed before the first feed, so an expiry signal cannot be sent before the test listens
  // for it.
  ASSERT_TRUE(
      waiter.add_match("type='signal',interface='iot.gateway.watchdog',member='countdownExpired'"));

  // Armed with 1 s and then suspended at once: without the second feed's effect this thread would
  // run out as well.
  ASSERT_TRUE(corvex::bus::feed_dog(conn(), corvex::bus::kWatchdogPath, "iot.test.svc", "suspended", 1));
  ASSERT_TRUE(corvex::bus::feed_dog(conn(), corvex::bus::kWatchdogPath, "iot.test.svc", "suspended", -1));
  ASSERT_TRUE(corvex::bus::feed_dog(conn(), corvex::bus::kWatchdogPath, "iot.test.svc", "late", 1));
  // A feed with the wrong argument types is ignored.
  Message bad = Message::signal(kPath, kName, "feedDog");
  // Two integers where on_feed() reads a string first, so the feed is dropped before it reaches
  // the table.
  ASSERT_TRUE(bad.append(int32_t(1), int32_t(2)));
  dbus_message_set_destination(bad.get(), kName);
  ASSERT_TRUE(conn().send(bad));

  // The count-down is 1 s; the limit of 10 s leaves room for a slow machine.
  Message expired = waiter.wait_signal(kName, "countdownExpired", 10000);
  ASSERT_TRUE(expired);
  corvex::bus::Reader r(expired);
  std::string service, thread_name;
  int32_t countdown = 0;
  ASSERT_TRUE(r.next_string(service) && r.next_string(thread_name) && r.next_int32(countdown));
  EXPECT_EQ(service, "iot.test.svc");
  EXPECT_EQ(thread_name, "late");
  EXPECT_EQ(countdown, 1);

  // The document stays in a local variable because `late` and `suspended` below point into it.
  rapidjson::Document doc = status();
  ASSERT_TRUE(doc.IsObject());
  EXPECT_EQ(doc["expiredTotal"].GetUint64(), 1u);
  // Only "late" and "suspended" are listed, so the malformed feed has created no entry.
  EXPECT_EQ(doc["threads"].Size(), 2u);
  const rapidjson::Value* late = thread(doc, "late");
  const rapidjson::Value* suspended = thread(doc, "suspended");
  ASSERT_TRUE(late && suspended);
  EXPECT_EQ((*late)["expired"].GetUint(), 1u);
  EXPECT_EQ((*suspended)["expired"].GetUint(), 0u);
  // One feed armed the thread and one suspended it. The watchdog also holds a match rule for
  // feedDog, and that must not make a feed count twice.
  EXPECT_EQ((*suspended)["feeds"].GetUint(), 2u) << "each feed counted once";
  EXPECT_FALSE((*suspended)["armed"].GetBool());
  // No second expiry signal is waiting, so neither a repeat for "late" nor one for "suspended" has
  // arrived.
  EXPECT_EQ(waiter.pending(), 0u);
  // The warning on_timer() logs must appear in the process's output with the thread, service and
  // count-down filled in.
  EXPECT_NE(bus()
                .output_of("watchdog")
                .find("thread late of iot.test.svc was not fed within its count-down of 1 s"),
            std::string::npos);
}

}  // namespace

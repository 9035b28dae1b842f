// The registration module's SST tables: device name pools, assignments, trinities and their
// loading at start.
#include <gtest/gtest.h>

#include <set>

#include "device_db.h"
#include "device_register.h"
#include "name_pool.h"
#include "unit_support.h"
#include "voda_codes.h"

namespace voda {
namespace {

using test::MemorySst;

// Checks the registration module's stored tables against an in-memory map, without a bus. Tests
// put raw JSON under the store's keys, call the module, its AssignmentTable or its DeviceNamePool,
// and compare the return code, the stored text and what the tables in memory report. failSets and
// failKeys make chosen writes fail, to show that memory and store still agree afterwards. The last
// two tests turn to the device database, whose writes are queued and committed in batches.
const std::string kPk = "PkTables001";
// Each product key has a pool of its own, stored under the prefix followed by the key.
const std::string kPool = std::string(kSstPoolPrefix) + kPk;

class Tables : public ::testing::Test {
 protected:
  void SetUp() override {
    data = std::make_shared<std::map<std::string, std::string>>();
    auto sst = std::make_unique<MemorySst>(data);
    // Taken before the move, since the module owns the store afterwards and the test has no other
    // way to reach the counter.
    failSets = sst->failSets;
    reg.setSst(std::move(sst));
  }
  std::shared_ptr<std::map<std::string, std::string>> data;
  std::shared_ptr<int> failSets;
  VodaRegisterRecipient reg;
  // Never opened; it only fills the connection parameter of the calls.
  corvex::bus::Connection none;
};

// The three failures stay distinct: an absent key is kStorageFailed, an empty list kPoolEmpty, and
// text that is no JSON array kInternal. An asked name that is not pooled is no error; "devX"
// yields "dev1".
TEST_F(Tables, FetchingAPoolNamePrefersTheAskedNameElseTheFirst) {
  const struct {
    const char* stored;  // null: key absent
    const char* preferred;
    int rc;
    const char* name;
  } cases[] = {
      {nullptr, "", kStorageFailed, ""},
      {"[]", "", kPoolEmpty, ""},
      {"not json", "", kInternal, ""},
      {R"({"a":"b"})", "", kInternal, ""},
      {R"(["dev1","dev2"])", "dev2", kOk, "dev2"},
      {R"(["dev1","dev2"])", "devX", kOk, "dev1"},
      {R"(["dev1","dev2"])", "", kOk, "dev1"},
  };
  for (const auto& c : cases) {
    data->clear();
    if (c.stored) (*data)[kPool] = c.stored;
    std::string name;
    EXPECT_EQ(reg.fetchAvailableDeviceNameInPoolUnlocked(none, kPk, c.preferred, name), c.rc)
        << (c.stored ? c.stored : "(absent)");
    // The name is compared only on success; the failing rows promise nothing about it.
    if (c.rc == kOk) {
      EXPECT_EQ(name, c.name);
    }
    // Fetching never changes the pool.
    if (c.stored) {
      EXPECT_EQ((*data)[kPool], c.stored);
    }
  }
}

TEST_F(Tables, AddingAndRemovingPoolNamesKeepsEachNameOnce) {
  (*data)[kPool] = R"(["dev1"])";
  EXPECT_EQ(reg.addToAvailableDeviceNamePoolUnlocked(none, kPk, "dev1"), kOk);
  EXPECT_EQ((*data)[kPool], R"(["dev1"])");
  EXPECT_EQ(reg.addToAvailableDeviceNamePoolUnlocked(none, kPk, "dev2"), kOk);
  EXPECT_EQ((*data)[kPool], R"(["dev1","dev2"])");
  EXPECT_EQ(reg.removeFromAvailableDeviceNamePoolUnlocked(none, kPk, "dev1"), kOk);
  EXPECT_EQ((*data)[kPool], R"(["dev2"])");
  // A name that is not there is ignored.
  EXPECT_EQ(reg.removeFromAvailableDeviceNamePoolUnlocked(none, kPk, "devX"), kOk);
  EXPECT_EQ((*data)[kPool], R"(["dev2"])");
  data->erase(kPool);
  // Adding does not create a pool: with the key gone the call fails.
  EXPECT_EQ(reg.addToAvailableDeviceNamePoolUnlocked(none, kPk, "dev1"), kStorageFailed);
}

// failSets counts down, so a 1 fails just the next write. The same call then succeeds, which shows
// that the failure left nothing behind in memory or in the store.
TEST_F(Tables, AStoreFailureLeavesTheAssignmentTableUnchanged) {
  *failSets = 1;
  EXPECT_EQ(reg.doAuthorizeDevice(none, kPk, "local", "dev1"), kStorageFailed);
  EXPECT_FALSE(reg.assignmentOf(kPk + "_local", nullptr));
  EXPECT_EQ(data->count(kSstRegisteredDict), 0u);
  EXPECT_EQ(reg.doAuthorizeDevice(none, kPk, "local", "dev1"), kOk);
  std::string cloudId;
  ASSERT_TRUE(reg.assignmentOf(kPk + "_local", &cloudId));
  EXPECT_EQ(cloudId, kPk + "_dev1");
  EXPECT_EQ((*data)[kSstRegisteredDict], R"({")" + kPk + R"(_local":")" + kPk + R"(_dev1"})");
}

// A grant touches two keys, the pool and the assignments, and either write may fail. A lost
// assignment write undoes the grant and restores the pool. A lost pool write keeps the grant,
// since a stale pool entry is harmless while assigned names are skipped.
TEST_F(Tables, AuthorizingStoresTheAssignmentAndThePoolTogetherOrLeavesBothAsTheyWere) {
  const std::string pool = R"(["dev1","dev2"])";
  const struct {
    const char* failing;  // the key whose write fails, or null
    int rc;
    const char* pool;  // the stored pool afterwards
    bool assigned;
  } cases[] = {
      {nullptr, kOk, R"(["dev2"])", true},
      // Only the pool was stored: it is put back as it was, in its order.
      {kSstRegisteredDict, kStorageFailed, R"(["dev1","dev2"])", false},
      // Only the assignment was stored: it holds, and taking names skips "dev1" from now on.
      {"pool", kOk, R"(["dev1","dev2"])", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing ? c.failing : "none");
    VodaRegisterRecipient r;
    auto data2 = std::make_shared<std::map<std::string, std::string>>();
    auto sst = std::make_unique<MemorySst>(data2);
    // Keeps a handle on the failing keys, which is needed after the store has been moved into the
    // module.
    const auto failKeys = sst->failKeys;
    // "pool" is a marker for kPool, whose text is built at run time.
    if (c.failing) failKeys->insert(std::string(c.failing) == "pool" ? kPool : c.failing);
    r.setSst(std::move(sst));
    (*data2)[kPool] = pool;
    std::string name;
    EXPECT_EQ(r.authorizeDevice(none, kPk, "lamp", &name), c.rc);
    EXPECT_EQ((*data2)[kPool], c.pool);
    EXPECT_EQ(r.assignmentOf(kPk + "_lamp", nullptr), c.assigned);
    if (c.assigned) {
      EXPECT_EQ(name, "dev1");
      // From here on writes succeed. In the last row the pool still lists dev1 first, yet "fan"
      // must get dev2, because dev1 belongs to "lamp".
      failKeys->clear();
      std::string next;
      EXPECT_EQ(r.authorizeDevice(none, kPk, "fan", &next), kOk);
      EXPECT_EQ(next, "dev2");
    }
  }
}

TEST_F(Tables, TheAssignmentTableKeepsBothDirectionsInStepWithWhatIsStored) {
  const std::unique_ptr<SstStore> store = std::make_unique<MemorySst>(data);
  // The table works through the owning pointer; this plain one is only for reaching failSets.
  auto* sst = static_cast<MemorySst*>(store.get());
  AssignmentTable table(store);
  const std::string local = kPk + "_local", first = kPk + "_dev1", second = kPk + "_dev2";
  ASSERT_EQ(table.assign(none, local, first), kOk);
  // Reassigning the key frees its old cloud identity in the reversed direction.
  ASSERT_EQ(table.assign(none, local, second), kOk);
  // Were the old entry left in the reversed direction, dev1 would look taken although no local key
  // holds it.
  EXPECT_FALSE(table.cloudIdAssigned(first));
  std::string found;
  EXPECT_TRUE(table.localKeyOf(second, &found) && found == local);

  // A failed write changes neither direction.
  *sst->failSets = 1;
  std::string cloudId;
  // The store refuses the write, so the entry must stay visible from both sides, as the next two
  // checks confirm.
  EXPECT_EQ(table.unassign(none, local, cloudId), kStorageFailed);
  EXPECT_TRUE(table.cloudIdOf(local, nullptr));
  EXPECT_TRUE(table.cloudIdAssigned(second));

  EXPECT_EQ(table.unassign(none, local, cloudId), kOk);
  // The freed cloud id is handed back through the output argument.
  EXPECT_EQ(cloudId, second);
  EXPECT_FALSE(table.cloudIdOf(local, nullptr));
  EXPECT_FALSE(table.cloudIdAssigned(second));
  EXPECT_EQ((*data)[kSstRegisteredDict], "{}");
  // Removing an entry twice has a result of its own, separate from a storage failure.
  EXPECT_EQ(table.unassign(none, local, cloudId), AssignmentTable::kNotAssigned);
}

TEST_F(Tables, TrinitiesAreValidatedAndStoredWhole) {
  // "short" has 5 characters where a product key needs 11.
  EXPECT_EQ(reg.putDeviceTrinity(none, "short", "dev1", "s"), kInvalidParam);
  EXPECT_EQ(reg.putDeviceTrinity(none, kPk, "dev1", "s1"), kOk);
  std::string secret;
  reg.getDeviceTrinity(kPk, "dev1", &secret);
  EXPECT_EQ(secret, "s1");
  EXPECT_EQ((*data)[kSstDeviceTrinity], R"({")" + kPk + R"(_dev1":"s1"})");
  std::string unknown = "unchanged";
  reg.getDeviceTrinity(kPk, "devX", &unknown);
  // An unknown device leaves the output as it was, so a caller has to initialise it.
  EXPECT_EQ(unknown, "unchanged");
}

TEST_F(Tables, AuthorizationTakesThePoolNameAndNeverLeavesItPooled) {
  (*data)[kPool] = R"(["dev1","dev2"])";
  std::string name;
  EXPECT_EQ(reg.authorizeDevice(none, kPk, "dev2", &name), kOk);
  EXPECT_EQ(name, "dev2");  // a local identifier that is a pooled name gets exactly that name
  EXPECT_EQ(reg.authorizeDevice(none, kPk, "sensor", &name), kOk);
  EXPECT_EQ(name, "dev1");
  EXPECT_EQ((*data)[kPool], "[]");
  // Already assigned: the same name again, nothing taken.
  EXPECT_EQ(reg.authorizeDevice(none, kPk, "sensor", &name), kOk);
  EXPECT_EQ(name, "dev1");
  // Both names are assigned by now and the pool is "[]", so a new local identifier gets nothing.
  EXPECT_EQ(reg.authorizeDevice(none, kPk, "other", &name), kPoolEmpty);
  // A pool entry that is no device name is never assigned.
  (*data)[kPool] = R"([5,"ok"])";
  // The first entry is the number 5. The call fails instead of passing on to the next entry, and
  // no assignment is made.
  EXPECT_EQ(reg.authorizeDevice(none, kPk, "other", &name), kInternal);
  EXPECT_FALSE(reg.assignmentOf(kPk + "_other", nullptr));
}

// Three ways of taking a name meet the same stale pool, and each must drop dev1 from it.
// authorizeDevice moves on to dev2; registerDevice asked for dev1 by name and is refused, leaving
// ["dev2"]; allocation returns dev2 and uses it as the local identifier too, so local key and
// cloud id are equal.
TEST_F(Tables, ANameAssignedAlreadyLeavesThePoolInsteadOfBeingHandedOutTwice) {
  const std::string dev1 = kPk + "_dev1", dev2 = kPk + "_dev2";
  const struct {
    const char* member;
    std::string arg;
    std::string reply;
    const char* pool;
    std::string localKey;  // the new device's local key and the cloud id it must end up with
    std::string cloudId;   // ("" when it must stay unassigned)
  } cases[] = {
      {"authorizeDevice", R"({"params":[[")" + kPk + R"(","sensor"]]})",
       R"({"code":0,"message":"Succeeded","params":{"failed":[]}})", "[]", kPk + "_sensor", dev2},
      {"registerDevice", R"({"productKey":")" + kPk + R"(","deviceName":"dev1"})",
       R"({"code":100001,"message":"DeviceName dev1 is not found in the usable list of )" + kPk +
           R"(","params":{}})",
       R"(["dev2"])", dev1, ""},
      {"allocateDeviceNameAndAuthorizeAsLocalId",
       R"({"params":{"productKey":")" + kPk + R"(","driverName":"drv","count":1}})",
       R"({"code":0,"message":"success","params":["dev2"]})", "[]", dev2, dev2},
  };
  for (const auto& c : cases) {
    // "dev1" is assigned, but a write that failed half-way left it in the pool as well.
    auto stored = std::make_shared<std::map<std::string, std::string>>();
    VodaRegisterRecipient r;
    r.setSst(std::make_unique<MemorySst>(stored));
    // Assigns dev1 directly, without going through the pool, which is written only afterwards with
    // dev1 still in it.
    ASSERT_EQ(r.doAuthorizeDevice(none, kPk, "lamp", "dev1"), kOk);
    (*stored)[kPool] = R"(["dev1","dev2"])";

    std::string reply;
    ASSERT_TRUE(r.handleCall(test::request(c.member, c.arg.c_str()), reply));
    EXPECT_EQ(reply, c.reply) << c.member;
    EXPECT_EQ((*stored)[kPool], c.pool) << c.member;
    std::string cloudId;
    // An empty expected cloud id means that the new device must not be assigned at all.
    EXPECT_EQ(r.assignmentOf(c.localKey, &cloudId), !c.cloudId.empty()) << c.member;
    EXPECT_EQ(cloudId, c.cloudId) << c.member;
    // The first owner keeps dev1 whatever the second request did.
    ASSERT_TRUE(r.assignmentOf(kPk + "_lamp", &cloudId));
    EXPECT_EQ(cloudId, dev1) << c.member;
  }
}

// Cleaning must take one write for the whole pool, not one per stale name. The free names are
// dev1, dev5, dev9 and so on: 50 of the 200.
TEST_F(Tables, ManyStaleNamesLeaveThePoolInOneReadAndOneWrite) {
  // 150 of 200 pooled names are assigned already (every name but each fourth).
  std::vector<std::string> names;
  std::string stored = "[";
  for (int i = 0; i < 200; ++i) {
    names.push_back("dev" + std::to_string(i));
    stored += (i ? ",\"" : "\"") + names.back() + "\"";
  }
  stored += "]";
  auto assigned = [&](const std::string& cloudId) {
    // Cuts off the product key and its underscore, leaving for example "dev5".
    const std::string n = cloudId.substr(kPk.size() + 1);
    // 5 % 4 is 1, so dev5 is free; 4 % 4 is 0, so dev4 is assigned.
    return std::stoi(n.substr(3)) % 4 != 1;
  };
  // The expected pool after cleaning holds the free names in their stored order.
  std::string kept = "[";
  for (int i = 1; i < 200; i += 4)
    kept += std::string(i > 1 ? "," : "") + "\"dev" + std::to_string(i) + "\"";
  kept += "]";

  const struct {
    const char* preferred;
    int failSets;
    int rc;
    const char* name;
    bool cleaned;
  } cases[] = {
      {"", 0, kOk, "dev1", true},
      {"dev5", 0, kOk, "dev5", true},
      {"dev4", 0, kOk, "dev1", true},  // the asked name is assigned: the first free one
      {"", 1, kStorageFailed, "", false},
  };
  for (const auto& c : cases) {
    auto data = std::make_shared<std::map<std::string, std::string>>();
    (*data)[kPool] = stored;
    auto sst = std::make_unique<MemorySst>(data);
    *sst->failSets = c.failSets;
    // Counts the writes the store reports. The last row expects 0, as its only write fails.
    int sets = 0;
    *sst->onSet = [&](const std::string&, const std::string&) { ++sets; };
    std::unique_ptr<SstStore> store = std::move(sst);
    // The pool works on the store by reference, so the store is declared first and outlives it.
    DeviceNamePool pool(store);
    std::string name;
    EXPECT_EQ(pool.fetchUnassigned(
                  none, kPk, c.preferred,
                  [&](const std::string& n) { return assigned(kPk + "_" + n); }, name),
              c.rc)
        << c.preferred;
    if (c.rc == kOk) {
      EXPECT_EQ(name, c.name) << c.preferred;
    }
    EXPECT_EQ(sets, c.cleaned ? 1 : 0) << c.preferred;
    // When the cleaning cannot be stored the old text stays, and no name is handed out.
    EXPECT_EQ((*data)[kPool], c.cleaned ? kept : stored) << c.preferred;
  }
}

// Each stored table needs work: the pool still lists an assigned name, and the trinity table has a
// value that is not text. The record is then put together from the assignment and the secret of
// dev1.
TEST_F(Tables, LoadingRepairsPoolsAndCompletesRecords) {
  (*data)[kSstRegisteredDict] = R"({")" + kPk + R"(_lamp":")" + kPk + R"(_dev1"})";
  (*data)[kPool] = R"(["dev1","dev2"])";
  (*data)[kSstDeviceTrinity] = R"({")" + kPk + R"(_dev1":"s1","bad":5})";
  EXPECT_EQ(reg.loadDeviceTrinity(), kStorageFailed);  // the string pairs are still taken
  EXPECT_EQ(reg.loadLocalIdAssignmentTable(), kOk);
  // Comes after both loads, because it joins their contents: "lamp" leads to dev1 and dev1 to the
  // secret "s1".
  reg.completeDeviceInfo();
  // dev1 was assigned as well as pooled, so loading takes it out of the pool.
  EXPECT_EQ((*data)[kPool], R"(["dev2"])");
  DevicePtr rec = reg.findRecord(kPk + "_lamp");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->deviceName, "dev1");
  EXPECT_EQ(rec->deviceSecret, "s1");
  EXPECT_EQ(rec->authorized, 1);
  EXPECT_EQ(rec->localId, "lamp");
}

TEST_F(Tables, UnreadableStoredTablesLoadAsEmpty) {
  (*data)[kSstRegisteredDict] = "garbage";
  (*data)[kSstDeviceTrinity] = "[1,2]";
  EXPECT_EQ(reg.loadDeviceTrinity(), kStorageFailed);
  EXPECT_EQ(reg.loadLocalIdAssignmentTable(), kInternal);
  reg.completeDeviceInfo();
  // No record is made up from tables that could not be read.
  EXPECT_EQ(reg.recordCount(), 0u);
}

TEST_F(Tables, SwitchesTakeOnlyOnAndOff) {
  EXPECT_EQ(reg.configModifiedHandler("gw_voda_autoauth", "off"), kOk);
  EXPECT_FALSE(reg.autoAuthorization());
  EXPECT_EQ(reg.configModifiedHandler("gw_voda_autoauth", "yes"), kInvalidParam);
  // A refused value leaves the switch at the "off" set before.
  EXPECT_FALSE(reg.autoAuthorization());
  EXPECT_EQ(reg.configModifiedHandler("gw_voda_dyreg", "on"), kOk);
  EXPECT_TRUE(reg.dynamicRegistration());
  EXPECT_EQ(reg.configModifiedHandler(nullptr, "on"), kInvalidParam);
  EXPECT_EQ(reg.configModifiedHandler("gw_other", "on"), kInvalidParam);
}

// Three partial writes share one key. The last_seen_epoch of the last one replaces 100 with 200,
// while driver_name and is_local, which the later writes do not mention, keep their first values.
TEST(DeviceDatabase, QueuedWritesOfOneRowMergeAndLandBeforeAnyRead) {
  ASSERT_EQ(device_db_create_info_table(), 0);
  const std::string key = "PkDatabase1_lamp";
  EXPECT_EQ(device_db_write_row(kDevInfoTable, {{"ProductKeyLocalId", false, key},
                                                {"last_seen_epoch", false, "100"},
                                                {"driver_name", false, "drvA"},
                                                {"is_local", true, "0"}}),
            0);
  EXPECT_EQ(device_db_write_row(kDevInfoTable, {{"ProductKeyLocalId", false, key},
                                                {"activation_state", true, "1"}}),
            0);
  EXPECT_EQ(device_db_write_row(kDevInfoTable, {{"ProductKeyLocalId", false, key},
                                                {"last_seen_epoch", false, "200"}}),
            0);
  std::map<std::string, std::string> found;
  // Selecting straight after queueing, with no wait, tests that reads see the writes queued before
  // them.
  ASSERT_EQ(device_db_select(kDevInfoTable,
                             {"ProductKeyLocalId", "activation_state", "last_seen_epoch",
                              "driver_name", "is_local"},
                             [&](const std::map<std::string, std::string>& r) {
                               auto k = r.find("ProductKeyLocalId");
                               // The table may hold rows of other tests, so only the one with this
                               // key is kept.
                               if (k != r.end() && k->second == key) found = r;
                             }),
            0);
  EXPECT_EQ(found["last_seen_epoch"], "200");
  EXPECT_EQ(found["activation_state"], "1");
  EXPECT_EQ(found["driver_name"], "drvA");
  EXPECT_EQ(found["is_local"], "0");
  // A row without any column is refused.
  EXPECT_EQ(device_db_write_row(kDevInfoTable, {}), -1);
}

TEST(DeviceDatabase, RowsQueuedForLaterRideWithTheNextCommit) {
  ASSERT_EQ(device_db_create_info_table(), 0);
  const std::string later = "PkDatabase2_later", now = "PkDatabase2_now";
  // Each write reports the number of the batch that will commit it; device_db_wait() takes that
  // number.
  uint64_t laterBatch = 0, nowBatch = 0, nextBatch = 0;
  ASSERT_EQ(device_db_write_row(kDevInfoTable, {{"ProductKeyLocalId", false, later}},
                                DbWrite::kLater, &laterBatch),
            0);
  ASSERT_EQ(device_db_write_row(kDevInfoTable, {{"ProductKeyLocalId", false, now}}, DbWrite::kNow,
                                &nowBatch),
            0);
  // One commit stores both rows.
  EXPECT_EQ(laterBatch, nowBatch);
  device_db_wait(nowBatch);
  ASSERT_EQ(device_db_write_row(kDevInfoTable, {{"ProductKeyLocalId", false, later}},
                                DbWrite::kLater, &nextBatch),
            0);
  // The earlier batch was committed by the wait above, so a new row opens the following one.
  EXPECT_EQ(nextBatch, nowBatch + 1);
  // Waiting for a row queued for later starts its commit.
  device_db_wait(nextBatch);
  std::set<std::string> keys;
  ASSERT_EQ(device_db_select(kDevInfoTable, {"ProductKeyLocalId"},
                             [&](const std::map<std::string, std::string>& r) {
                               keys.insert(r.at("ProductKeyLocalId"));
                             }),
            0);
  // Only these two keys are looked up, since the table may also hold rows from other tests.
  EXPECT_EQ(keys.count(later), 1u);
  EXPECT_EQ(keys.count(now), 1u);
}

}  // namespace
}  // namespace voda

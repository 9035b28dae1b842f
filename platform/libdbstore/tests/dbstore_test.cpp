/*
 * Checks the db_* calls end to end against a SQLite database kept in a temporary directory. Those
 * calls name tables rather than take a handle, so the open database is shared state: the fixture
 * sets the path, opens it and describes DEV_INFO before a test body runs, and closes it
 * afterwards. Tests write through the add, update and transaction calls, then read the table back
 * with select_all, which gathers rows through the collect callback.
 */
#include "dbstore.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

// Only the first column carries DB_FLAG_KEY; repeating its value makes an add fail. The others may
// be left out of an add and then read back as null. The length 4 is passed by hand in the calls
// that use this array.
const db_column_t kInfo[] = {
    {"ProductKeyLocalId", DB_TYPE_TEXT, 64, DB_FLAG_KEY, 0},
    {"activation_state", DB_TYPE_INTEGER, 1, 0, 0},
    {"last_seen_epoch", DB_TYPE_TEXT, 32, 0, 0},
    {"driver_name", DB_TYPE_TEXT, 64, 0, 0},
};

using Row = std::map<std::string, std::string>;

// Takes one result row per call; ctx must point to a std::vector<Row>. A null value leaves its
// column out of the map, because a std::string cannot be built from a null pointer, so a Row's
// size is its number of non-null columns.
int collect(void* ctx, int count, char** values, char** names) {
  Row row;
  for (int i = 0; i < count; ++i)
    if (values[i]) row[names[i]] = values[i];
  static_cast<std::vector<Row>*>(ctx)->push_back(row);
  return 0;
}

class DbStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    ASSERT_EQ(db_set_sqlite_path(dir_.c_str()), DB_OK);
    handle_ = db_init(nullptr, 0, "VODA_OVERALL_V2", 0, 0);
    ASSERT_NE(handle_, nullptr);
    ASSERT_EQ(db_create_table("DEV_INFO", kInfo, 4), DB_OK);
  }
  void TearDown() override { db_destroy(handle_); }
  std::vector<Row> select_all() {
    const char* cols[] = {"ProductKeyLocalId", "activation_state", "last_seen_epoch",
                          "driver_name"};
    std::vector<Row> rows;
    // EXPECT_EQ, because gtest's ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_EQ(db_select_table("DEV_INFO", cols, 4, collect, &rows), DB_OK);
    return rows;
  }
  // Must stay declared above dir_, whose initializer calls tmp_.path(): members are built in
  // declaration order.
  corvex::test::TempDir tmp_{"dbstore-test"};
  const std::string dir_ = tmp_.path();
  void* handle_ = nullptr;
};

TEST_F(DbStoreTest, AddThenUpdateKeepsOneRowPerKey) {
  const db_item_t row[] = {{"ProductKeyLocalId", DB_TYPE_TEXT, "a1b2c3d4e5f_dev1"},
                           {"last_seen_epoch", DB_TYPE_TEXT, "1700000000000"},
                           {"driver_name", DB_TYPE_TEXT, "modbus"}};
  ASSERT_EQ(db_add_item("DEV_INFO", row, 3), DB_OK);
  // A second add of the same key fails; the writer then updates the row.
  const db_item_t again[] = {{"ProductKeyLocalId", DB_TYPE_TEXT, "a1b2c3d4e5f_dev1"},
                             {"activation_state", DB_TYPE_INTEGER, "1"}};
  EXPECT_NE(db_add_item("DEV_INFO", again, 2), DB_OK);
  // again[0] selects the row, and the one-item list starting at again[1] gives the columns to set.
  // Columns the update does not name must keep the values of the first add.
  EXPECT_EQ(db_update_item("DEV_INFO", &again[0], &again[1], 1), DB_OK);

  std::vector<Row> rows = select_all();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["ProductKeyLocalId"], "a1b2c3d4e5f_dev1");
  EXPECT_EQ(rows[0]["activation_state"], "1");
  EXPECT_EQ(rows[0]["last_seen_epoch"], "1700000000000");
  EXPECT_EQ(rows[0]["driver_name"], "modbus");
}

TEST_F(DbStoreTest, UpdateOfAMissingKeyIsNotFound) {
  const db_item_t key = {"ProductKeyLocalId", DB_TYPE_TEXT, "nobody"};
  const db_item_t set = {"driver_name", DB_TYPE_TEXT, "x"};
  EXPECT_EQ(db_update_item("DEV_INFO", &key, &set, 1), DB_ERR_NOT_FOUND);
  EXPECT_TRUE(select_all().empty());
}

TEST_F(DbStoreTest, SelectSkipsNothingAndReportsNullsAsNull) {
  for (const char* k : {"k1", "k2", "k3"}) {
    const db_item_t row[] = {{"ProductKeyLocalId", DB_TYPE_TEXT, k}};
    ASSERT_EQ(db_add_item("DEV_INFO", row, 1), DB_OK);
  }
  std::vector<Row> rows = select_all();
  ASSERT_EQ(rows.size(), 3u);
  for (const Row& r : rows) EXPECT_EQ(r.size(), 1u);  // only the key is not null
}

TEST_F(DbStoreTest, ValuesAreStoredLiterallyNeverAsSql) {
  // Spliced into a statement, the quote would end the text early and the rest would run as SQL;
  // reading it back unchanged shows that it stayed a value.
  const std::string evil = "x'); DROP TABLE \"DEV_INFO\"; --";
  const db_item_t row[] = {{"ProductKeyLocalId", DB_TYPE_TEXT, evil.c_str()},
                           {"driver_name", DB_TYPE_TEXT, "\" OR 1=1 --"}};
  ASSERT_EQ(db_add_item("DEV_INFO", row, 2), DB_OK);
  std::vector<Row> rows = select_all();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["ProductKeyLocalId"], evil);
  EXPECT_EQ(rows[0]["driver_name"], "\" OR 1=1 --");
}

TEST_F(DbStoreTest, NamesOutsideTheDescriptorsAreRefused) {
  const db_item_t good = {"ProductKeyLocalId", DB_TYPE_TEXT, "k"};
  // The first item is valid, so the refusal must come from the second. The select at the end shows
  // that the valid item was not stored either.
  const db_item_t unknown_col[] = {good, {"evil\" TEXT); --", DB_TYPE_TEXT, "v"}};
  const db_item_t bad_int[] = {good, {"activation_state", DB_TYPE_INTEGER, "1; DROP"}};
  const db_column_t bad_desc[] = {{"a b", DB_TYPE_TEXT, 1, 0, 0}};
  EXPECT_EQ(db_add_item("NOT_DESCRIBED", &good, 1), DB_ERR_PARAM);
  EXPECT_EQ(db_add_item("DEV_INFO", unknown_col, 2), DB_ERR_PARAM);
  EXPECT_EQ(db_add_item("DEV_INFO", bad_int, 2), DB_ERR_PARAM);
  EXPECT_EQ(db_create_table("T\"; DROP", kInfo, 4), DB_ERR_PARAM);
  EXPECT_EQ(db_create_table("T2", bad_desc, 1), DB_ERR_PARAM);
  const char* cols[] = {"ProductKeyLocalId", "sqlite_master"};
  std::vector<Row> rows;
  EXPECT_EQ(db_select_table("DEV_INFO", cols, 2, collect, &rows), DB_ERR_PARAM);
  EXPECT_TRUE(select_all().empty());
}

TEST_F(DbStoreTest, RowsSurviveReopening) {
  const db_item_t row[] = {{"ProductKeyLocalId", DB_TYPE_TEXT, "kept"}};
  ASSERT_EQ(db_add_item("DEV_INFO", row, 1), DB_OK);
  db_destroy(handle_);
  EXPECT_EQ(db_add_item("DEV_INFO", row, 1), DB_ERR_NOT_OPEN);
  // Kept in handle_ so that TearDown closes this database and not the handle destroyed above.
  handle_ = db_init(nullptr, 0, "VODA_OVERALL_V2", 0, 0);
  ASSERT_NE(handle_, nullptr);
  EXPECT_EQ(db_init(nullptr, 0, "VODA_OVERALL_V2", 0, 0), nullptr);  // one database at a time
  ASSERT_EQ(db_create_table("DEV_INFO", kInfo, 4), DB_OK);           // exists: described again
  std::vector<Row> rows = select_all();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["ProductKeyLocalId"], "kept");
}

TEST_F(DbStoreTest, TheDatabaseKeepsAWriteAheadLog) {
  char mode[16] = {};
  ASSERT_EQ(db_journal_mode(mode, sizeof mode), DB_OK);
  EXPECT_STREQ(mode, "wal");
}

TEST_F(DbStoreTest, ATransactionLandsWholeOrNotAtAll) {
  const db_item_t a[] = {{"ProductKeyLocalId", DB_TYPE_TEXT, "a"}};
  const db_item_t b[] = {{"ProductKeyLocalId", DB_TYPE_TEXT, "b"}};
  const db_item_t act[] = {{"activation_state", DB_TYPE_INTEGER, "1"}};
  ASSERT_EQ(db_begin(), DB_OK);
  // The failed second begin leaves the first transaction open: the add, update and commit below
  // still belong to it.
  EXPECT_EQ(db_begin(), DB_ERR_SQL);  // no nesting
  ASSERT_EQ(db_add_item("DEV_INFO", a, 1), DB_OK);
  // A refused insert inside the transaction leaves the rest of it standing.
  EXPECT_EQ(db_add_item("DEV_INFO", a, 1), DB_ERR_SQL);
  ASSERT_EQ(db_update_item("DEV_INFO", a, act, 1), DB_OK);
  ASSERT_EQ(db_commit(), DB_OK);
  ASSERT_EQ(db_begin(), DB_OK);
  // Rolled back on the next line, so the only row left is "a", with the state set by the committed
  // update.
  ASSERT_EQ(db_add_item("DEV_INFO", b, 1), DB_OK);
  ASSERT_EQ(db_rollback(), DB_OK);
  EXPECT_EQ(db_commit(), DB_ERR_SQL);  // none open
  std::vector<Row> rows = select_all();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["ProductKeyLocalId"], "a");
  EXPECT_EQ(rows[0]["activation_state"], "1");
}

}  // namespace

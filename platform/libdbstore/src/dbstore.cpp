/*
 * Runs a small table interface over one SQLite connection. Creating a table records its columns in
 * process-wide state, and the row calls look their names up there before building any SQL, while
 * values are bound as parameters. The order is folder, open, describe tables, then rows; opening
 * and closing both forget the descriptions, so tables must be described again after each open. One
 * mutex guards the connection and the descriptions, and a selection releases it before calling
 * back. Transactions span several calls and belong to the connection, not to a thread.
 */
#include "dbstore.h"

#include <errno.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// What later calls need to know of a described column. The not-null flag is not kept, because
// SQLite enforces it from the table definition.
struct Column {
  std::string name;
  int32_t type;
  bool key;
};

// The mutex guards the other members. A null db means that no database is open, and it is what the
// calls test before touching SQLite.
struct State {
  std::mutex mu;
  std::string dir;
  sqlite3* db = nullptr;
  // Tables described in this process: the only names statements are built from.
  std::map<std::string, std::vector<Column>> tables;
};

// A function-local static is built on first use, and C++ makes that construction thread-safe, so
// there is no start-up order to respect.
State& state() {
  static State s;
  return s;
}

// Accepts only ASCII ranges, whatever the locale. "a1" passes, while "1a" fails because its digit
// comes at n = 0; 64 characters pass and 65 do not.
bool valid_name(const char* s) {
  if (!s || !*s) return false;
  size_t n = 0;
  for (const char* p = s; *p; ++p, ++n) {
    const char c = *p;
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!(alpha || (digit && n > 0))) return false;
  }
  return n <= 64;
}

// Identifiers are checked by valid_name and quoted besides, so no name can end the quote.
std::string quoted(const std::string& name) { return "\"" + name + "\""; }

// The comparison is exact, including case. The pointer returned points into the vector, so it
// holds only while the vector is not changed.
const Column* find_column(const std::vector<Column>& cols, const char* name) {
  if (!name) return nullptr;
  for (const Column& c : cols)
    if (c.name == name) return &c;
  return nullptr;
}

// Owns one prepared statement. A failed prepare leaves get() null, which callers check, and
// finalizing null does nothing. Callers declare it after the lock guard, so it is finalized before
// the mutex is released.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Binds an item's value at `index` with its column's type. False for an integer that is not
// a decimal number.
bool bind_item(sqlite3_stmt* st, int index, const Column& col, const db_item_t& item) {
  if (!item.value) return sqlite3_bind_null(st, index) == SQLITE_OK;
  if (col.type == DB_TYPE_INTEGER) {
    // strtoll does not clear errno on success, so an old error has to be reset first. Empty text
    // fails because end does not move, "12x" because end stops at the x, and a number beyond 64
    // bits because errno is set.
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(item.value, &end, 10);
    if (errno != 0 || end == item.value || *end != '\0') return false;
    return sqlite3_bind_int64(st, index, v) == SQLITE_OK;
  }
  // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's text need not outlive the
  // bind.
  return sqlite3_bind_text(st, index, item.value, -1, SQLITE_TRANSIENT) == SQLITE_OK;
}

// The table's columns, or null when the table was not described.
const std::vector<Column>* table_of(State& s, const char* table) {
  if (!table) return nullptr;
  auto it = s.tables.find(table);
  return it == s.tables.end() ? nullptr : &it->second;
}

}  // namespace

extern "C" int db_set_sqlite_path(const char* dir) {
  if (!dir || !*dir) return DB_ERR_PARAM;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // Trailing slashes are then removed, so "/data//" becomes "/data"; the size test keeps a lone
  // "/" from becoming empty.
  s.dir = dir;
  while (s.dir.size() > 1 && s.dir.back() == '/') s.dir.pop_back();
  return DB_OK;
}

extern "C" void* db_init(const void* key, int key_len, const char* name, int flags, int reserved) {
  if (key || key_len != 0 || flags != 0 || reserved != 0 || !valid_name(name)) return nullptr;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.db || s.dir.empty()) return nullptr;
  // With folder "/data" and name "gw" this gives "/data/gw.db". The name check admits neither
  // slashes nor dots, so the file stays directly in the folder.
  const std::string path = s.dir + "/" + name + ".db";
  sqlite3* db = nullptr;
  // SQLite's own connection mutex is switched off because every use of the connection happens
  // under s.mu.
  if (sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and it must still be closed;
    // closing null does nothing.
    sqlite3_close(db);
    return nullptr;
  }
  // Waits up to 2000 ms for a lock held by another connection before a statement fails as busy.
  sqlite3_busy_timeout(db, 2000);
  // A write-ahead log costs one sync of the log per commit where a rollback journal costs
  // about four over three files. synchronous=FULL syncs the log at every commit: with NORMAL
  // the last commits may be lost on power loss, so a row reported written would not be.
  if (sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL", nullptr, nullptr,
                   nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  s.db = db;
  s.tables.clear();
  return db;
}

extern "C" void db_destroy(void* handle) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // Comparing with the open handle makes a second destroy harmless while no other database is
  // open.
  if (!handle || handle != s.db) return;
  sqlite3_close(s.db);
  s.db = nullptr;
  s.tables.clear();
}

// Checks the descriptors and builds the SQL in one pass, before taking the lock. A text column
// "id" with flags 0x101 and a plain integer column "n" give ("id" TEXT NOT NULL PRIMARY KEY, "n"
// INTEGER).
extern "C" int db_create_table(const char* table, const db_column_t* columns, int count) {
  if (!valid_name(table) || !columns || count <= 0) return DB_ERR_PARAM;
  std::vector<Column> cols;
  std::string sql = "CREATE TABLE IF NOT EXISTS " + quoted(table) + " (";
  int keys = 0;
  for (int i = 0; i < count; ++i) {
    const db_column_t& c = columns[i];
    // Looking the name up among the columns collected so far is what refuses a repeated column.
    if (!valid_name(c.name) || (c.type != DB_TYPE_TEXT && c.type != DB_TYPE_INTEGER) ||
        c.reserved != 0 || find_column(cols, c.name))
      return DB_ERR_PARAM;
    // Only the primary bit decides, so flags 0x001 make a key column just as 0x101 do.
    const bool key = (c.flags & DB_FLAG_PRIMARY) != 0;
    keys += key ? 1 : 0;
    cols.push_back(Column{c.name, c.type, key});
    if (i) sql += ", ";
    sql += quoted(c.name) + (c.type == DB_TYPE_INTEGER ? " INTEGER" : " TEXT");
    if (c.flags & DB_FLAG_NOT_NULL) sql += " NOT NULL";
    if (key) sql += " PRIMARY KEY";
  }
  // Each key is written as an inline PRIMARY KEY, which SQLite allows once per table. A table
  // without a key is accepted, but db_update_item then has no column to address its rows by.
  if (keys > 1) return DB_ERR_PARAM;
  sql += ")";

  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.db) return DB_ERR_NOT_OPEN;
  if (sqlite3_exec(s.db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return DB_ERR_SQL;
  // Recorded only after SQLite accepted the statement, so a failed call leaves the earlier
  // description of the table in force.
  s.tables[table] = std::move(cols);
  return DB_OK;
}

extern "C" int db_add_item(const char* table, const db_item_t* items, int count) {
  if (!items || count <= 0) return DB_ERR_PARAM;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.db) return DB_ERR_NOT_OPEN;
  const std::vector<Column>* cols = table_of(s, table);
  if (!cols) return DB_ERR_PARAM;
  // Keeps the resolved column of each item in item order, so the binding loop knows the types
  // without a second look-up. Two items "id" and "n" give the names "id", "n" and the marks ?, ?.
  std::vector<const Column*> used;
  std::string names, marks;
  for (int i = 0; i < count; ++i) {
    const Column* c = find_column(*cols, items[i].name);
    if (!c) return DB_ERR_PARAM;
    used.push_back(c);
    names += (i ? ", " : "") + quoted(c->name);
    marks += i ? ", ?" : "?";
  }
  Statement st(s.db, "INSERT INTO " + quoted(table) + " (" + names + ") VALUES (" + marks + ")");
  if (!st.get()) return DB_ERR_SQL;
  // SQLite numbers parameters from 1, hence i + 1 for item i.
  for (int i = 0; i < count; ++i)
    if (!bind_item(st.get(), i + 1, *used[size_t(i)], items[i])) return DB_ERR_PARAM;
  // One step runs the whole insert; a key that already exists ends in a result other than
  // SQLITE_DONE.
  return sqlite3_step(st.get()) == SQLITE_DONE ? DB_OK : DB_ERR_SQL;
}

extern "C" int db_update_item(const char* table, const db_item_t* key, const db_item_t* items,
                              int count) {
  // A null key value is refused because a comparison with SQL NULL matches no row. A count of 0 is
  // allowed and only checks that the row exists.
  if (!key || !key->value || (!items && count > 0) || count < 0) return DB_ERR_PARAM;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.db) return DB_ERR_NOT_OPEN;
  const std::vector<Column>* cols = table_of(s, table);
  if (!cols) return DB_ERR_PARAM;
  const Column* key_col = find_column(*cols, key->name);
  // Only the primary key column may select the row, so an update touches at most one.
  if (!key_col || !key_col->key) return DB_ERR_PARAM;
  std::vector<const Column*> used;
  std::string sets;
  for (int i = 0; i < count; ++i) {
    const Column* c = find_column(*cols, items[i].name);
    // The key column cannot be among the items, so an update never changes a row's key.
    if (!c || c == key_col) return DB_ERR_PARAM;
    used.push_back(c);
    sets += (i ? ", " : "") + quoted(c->name) + " = ?";
  }
  if (count == 0) {
    // Nothing to set: the row must only exist.
    Statement st(s.db,
                 "SELECT 1 FROM " + quoted(table) + " WHERE " + quoted(key_col->name) + " = ?");
    if (!st.get() || !bind_item(st.get(), 1, *key_col, *key)) return DB_ERR_SQL;
    return sqlite3_step(st.get()) == SQLITE_ROW ? DB_OK : DB_ERR_NOT_FOUND;
  }
  Statement st(s.db, "UPDATE " + quoted(table) + " SET " + sets + " WHERE " +
                         quoted(key_col->name) + " = ?");
  if (!st.get()) return DB_ERR_SQL;
  for (int i = 0; i < count; ++i)
    if (!bind_item(st.get(), i + 1, *used[size_t(i)], items[i])) return DB_ERR_PARAM;
  // The key's mark follows those of the items: with two items they take parameters 1 and 2, and
  // the key takes 3.
  if (!bind_item(st.get(), count + 1, *key_col, *key)) return DB_ERR_PARAM;
  if (sqlite3_step(st.get()) != SQLITE_DONE) return DB_ERR_SQL;
  // SQLite counts a matched row as changed even when the new values equal the old ones, so 0 means
  // that no row had the key.
  return sqlite3_changes(s.db) > 0 ? DB_OK : DB_ERR_NOT_FOUND;
}

extern "C" int db_select_table(const char* table, const char* const* columns, int count,
                               db_row_callback cb, void* ctx) {
  if (!columns || count <= 0 || !cb) return DB_ERR_PARAM;
  // Rows are collected under the lock and handed out after it, so a callback may call the
  // library again.
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> rows;
  // Runs parallel to rows: nulls[r][i] tells SQL NULL apart from an empty text, since both leave
  // an empty string in rows[r][i].
  std::vector<std::vector<bool>> nulls;
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.db) return DB_ERR_NOT_OPEN;
    const std::vector<Column>* cols = table_of(s, table);
    if (!cols) return DB_ERR_PARAM;
    std::string list;
    for (int i = 0; i < count; ++i) {
      const Column* c = find_column(*cols, columns[i]);
      if (!c) return DB_ERR_PARAM;
      names.push_back(c->name);
      list += (i ? ", " : "") + quoted(c->name);
    }
    Statement st(s.db, "SELECT " + list + " FROM " + quoted(table));
    if (!st.get()) return DB_ERR_SQL;
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
      std::vector<std::string> row(static_cast<size_t>(count));
      std::vector<bool> is_null(static_cast<size_t>(count));
      for (int i = 0; i < count; ++i) {
        // SQLite converts an integer to decimal text here. The pointer lasts only until the next
        // step, so the text is copied into the row.
        const unsigned char* t = sqlite3_column_text(st.get(), i);
        is_null[size_t(i)] = t == nullptr;
        if (t) row[size_t(i)] = reinterpret_cast<const char*>(t);
      }
      rows.push_back(std::move(row));
      nulls.push_back(std::move(is_null));
    }
    // An error part way drops the rows read so far, so the callback sees either the complete
    // result or nothing.
    if (rc != SQLITE_DONE) return DB_ERR_SQL;
  }
  std::vector<char*> name_ptrs;
  // &n[0] gives the writable, zero-terminated pointer the callback type asks for. The strings must
  // not be changed in number or size from here on, or the pointers would dangle.
  for (std::string& n : names) name_ptrs.push_back(&n[0]);
  for (size_t r = 0; r < rows.size(); ++r) {
    std::vector<char*> values;
    for (size_t i = 0; i < rows[r].size(); ++i)
      values.push_back(nulls[r][i] ? nullptr : &rows[r][i][0]);
    if (cb(ctx, count, values.data(), name_ptrs.data()) != 0) break;
  }
  return DB_OK;
}

namespace {

// Takes the lock itself, and the mutex is not recursive, so it must not be called with the lock
// held. The lock covers one statement only: writes from any thread between begin and commit join
// the same transaction.
int exec_locked(const char* sql) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.db) return DB_ERR_NOT_OPEN;
  return sqlite3_exec(s.db, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? DB_OK : DB_ERR_SQL;
}

}  // namespace

// IMMEDIATE takes the write lock at once, so a competing writer shows up here and not at the first
// write inside the transaction.
extern "C" int db_begin(void) { return exec_locked("BEGIN IMMEDIATE"); }

// Returns the result of the COMMIT even when the rollback that follows succeeds, so the caller
// learns that its writes were not stored. With no database open there is nothing to undo, and the
// rollback is skipped.
extern "C" int db_commit(void) {
  const int rc = exec_locked("COMMIT");
  // A commit that failed leaves the transaction open: it is undone, so the next one starts
  // afresh.
  if (rc == DB_ERR_SQL) exec_locked("ROLLBACK");
  return rc;
}

extern "C" int db_rollback(void) { return exec_locked("ROLLBACK"); }

extern "C" int db_journal_mode(char* out, int size) {
  if (!out || size <= 0) return DB_ERR_PARAM;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.db) return DB_ERR_NOT_OPEN;
  Statement st(s.db, "PRAGMA journal_mode");
  if (!st.get() || sqlite3_step(st.get()) != SQLITE_ROW) return DB_ERR_SQL;
  const unsigned char* t = sqlite3_column_text(st.get(), 0);
  // snprintf cuts the text to fit and terminates it: a size of 3 turns "wal" into "wa", still with
  // DB_OK.
  snprintf(out, size_t(size), "%s", t ? reinterpret_cast<const char*>(t) : "");
  return DB_OK;
}

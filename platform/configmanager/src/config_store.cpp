/*
 * Keeps entries and subscriptions in two SQLite tables and mirrors them in memory. open() creates
 * the tables and loads both, after which lookups touch memory alone. Each change runs its SQL
 * first and updates memory only once that has succeeded, so a failed write leaves the two in step.
 * Statement owns a prepared statement, which lets the methods return early without leaking it.
 */
#include "config_store.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "slog_macros.h"

namespace configmanager {

namespace {

// One prepared statement, finalised on every path.
class Statement {
 public:
  // A failed prepare is logged here and leaves a null statement, so callers test the object before
  // binding or stepping.
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      SLOG_ERROR("sqlite prepare failed: %s", sqlite3_errmsg(db));
      stmt_ = nullptr;
    }
  }
  // Finalising a null statement is a harmless no-op in SQLite.
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  explicit operator bool() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() { return stmt_; }
  // Parameters count from 1, while the columns read by text() count from 0. SQLITE_TRANSIENT makes
  // SQLite take its own copy, so `s` need not outlive the call.
  bool bind(int i, const std::string& s) {
    return sqlite3_bind_text(stmt_, i, s.data(), int(s.size()), SQLITE_TRANSIENT) == SQLITE_OK;
  }
  bool bind(int i, int64_t v) { return sqlite3_bind_int64(stmt_, i, v) == SQLITE_OK; }
  std::string text(int col) {
    // The text is fetched before its length, as SQLite asks, so that the byte count is that of the
    // UTF-8 form. An SQL NULL becomes an empty string.
    const unsigned char* p = sqlite3_column_text(stmt_, col);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           size_t(sqlite3_column_bytes(stmt_, col)))
             : std::string();
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

// Statements live only inside single methods, so none is left open here to make sqlite3_close
// refuse.
ConfigStore::~ConfigStore() {
  if (db_) sqlite3_close(db_);
}

int ConfigStore::exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    SLOG_ERROR("sqlite failed: %s (%s)", msg ? msg : "", sql);
    // SQLite allocates the message, so it must be freed with SQLite's own function; null is
    // accepted.
    sqlite3_free(msg);
    return -1;
  }
  return 0;
}

// Must succeed before the other methods that use the database are called. It adds to the
// containers without clearing them, so a second call would list the subscriptions twice.
int ConfigStore::open(const std::string& path) {
  // Entries include the gateway's device secret: the database is the owner's alone. SQLite
  // gives its log files the database file's mode, so creating it first covers them too.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    SLOG_ERROR("cannot create database %s: %s", path.c_str(), strerror(errno));
    return -1;
  }
  ::close(fd);
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails. It supplies the message here and
    // is closed by the destructor.
    SLOG_ERROR("cannot open database %s: %s", path.c_str(), db_ ? sqlite3_errmsg(db_) : "");
    return -1;
  }
  // WAL with a full sync on every commit: a committed write is on disk before it is
  // acknowledged, and readers never see a half-written database.
  if (exec("PRAGMA journal_mode=WAL") != 0 || exec("PRAGMA synchronous=FULL") != 0 ||
      exec("CREATE TABLE IF NOT EXISTS config(key TEXT PRIMARY KEY, value TEXT NOT NULL, "
           "ts INTEGER NOT NULL)") != 0 ||
      exec("CREATE TABLE IF NOT EXISTS subscription(bus_name TEXT NOT NULL, key TEXT NOT NULL, "
           "flag INTEGER NOT NULL, PRIMARY KEY(bus_name, key))") != 0) {
    return -1;
  }
  Statement entries(db_, "SELECT key, value, ts FROM config");
  if (!entries) return -1;
  while (sqlite3_step(entries.get()) == SQLITE_ROW) {
    Entry& e = entries_[entries.text(0)];
    e.value = entries.text(1);
    // Reverses the cast in set(): a stored -1 is read back as 18446744073709551615.
    e.ts = uint64_t(sqlite3_column_int64(entries.get(), 2));
  }
  Statement subs(db_, "SELECT bus_name, key, flag FROM subscription");
  if (!subs) return -1;
  while (sqlite3_step(subs.get()) == SQLITE_ROW) {
    subscriptions_.push_back({subs.text(0), subs.text(1), sqlite3_column_int(subs.get(), 2)});
  }
  return 0;
}

// The pointer stays good while other keys are added, since map nodes do not move. A set() of the
// same key changes the entry behind it, and reset() leaves it dangling.
const Entry* ConfigStore::get(const std::string& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

// Outside a transaction the single statement commits by itself, so SQLITE_DONE means the write is
// complete. The timestamp is replaced even when the value stays the same.
int ConfigStore::set(const std::string& key, const std::string& value, uint64_t ts) {
  Statement st(db_,
               "INSERT INTO config(key, value, ts) VALUES(?1, ?2, ?3) "
               "ON CONFLICT(key) DO UPDATE SET value = excluded.value, ts = excluded.ts");
  // Timestamps above INT64_MAX keep their bits in SQLite's signed column.
  if (!st || !st.bind(1, key) || !st.bind(2, value) || !st.bind(3, int64_t(ts)) ||
      sqlite3_step(st.get()) != SQLITE_DONE) {
    SLOG_ERROR("cannot store key %s: %s", key.c_str(), sqlite3_errmsg(db_));
    return -1;
  }
  Entry& e = entries_[key];
  e.value = value;
  e.ts = ts;
  return 0;
}

int ConfigStore::reset() {
  if (exec("DELETE FROM config") != 0) return -1;
  entries_.clear();
  return 0;
}

// Committed writes are already durable in the log, so this is not needed to save them. A
// checkpoint that finds the database busy also returns -1.
int ConfigStore::flush() {
  int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_FULL, nullptr, nullptr);
  return rc == SQLITE_OK ? 0 : -1;
}

// The primary key allows one row per name and key. Subscribing the same pair with flag 0 and then
// 1 leaves a single subscription with flag 1.
int ConfigStore::subscribe(const std::string& bus_name, const std::string& key, int flag) {
  Statement st(db_,
               "INSERT INTO subscription(bus_name, key, flag) VALUES(?1, ?2, ?3) "
               "ON CONFLICT(bus_name, key) DO UPDATE SET flag = excluded.flag");
  if (!st || !st.bind(1, bus_name) || !st.bind(2, key) || !st.bind(3, int64_t(flag)) ||
      sqlite3_step(st.get()) != SQLITE_DONE) {
    SLOG_ERROR("cannot store subscription of %s: %s", bus_name.c_str(), sqlite3_errmsg(db_));
    return -1;
  }
  // Does in memory what ON CONFLICT did in the table, so that no subscriber is listed twice and
  // called twice.
  for (Subscription& s : subscriptions_) {
    if (s.bus_name == bus_name && s.key == key) {
      s.flag = flag;
      return 0;
    }
  }
  subscriptions_.push_back({bus_name, key, flag});
  return 0;
}

int ConfigStore::unsubscribe(const std::string& bus_name, const std::string& key) {
  Statement st(db_, "DELETE FROM subscription WHERE bus_name = ?1 AND key = ?2");
  // A DELETE that matches no row still ends in SQLITE_DONE, which is why an unknown pair returns
  // 0.
  if (!st || !st.bind(1, bus_name) || !st.bind(2, key) || sqlite3_step(st.get()) != SQLITE_DONE) {
    SLOG_ERROR("cannot remove subscription of %s: %s", bus_name.c_str(), sqlite3_errmsg(db_));
    return -1;
  }
  subscriptions_.erase(
      std::remove_if(subscriptions_.begin(), subscriptions_.end(),
                     [&](const Subscription& s) { return s.bus_name == bus_name && s.key == key; }),
      subscriptions_.end());
  return 0;
}

// Returns copies, so a caller can loop over them even if subscriptions change meanwhile.
std::vector<Subscription> ConfigStore::subscribers_of(const std::string& key) const {
  std::vector<Subscription> out;
  for (const Subscription& s : subscriptions_) {
    if (s.key == key) out.push_back(s);
  }
  return out;
}

}  // namespace configmanager

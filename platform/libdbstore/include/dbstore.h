/* The gateway's local table store, backed by SQLite.
 *
 * One database per process: `db_set_sqlite_path` names its folder, `db_init` opens
 * <folder>/<name>.db and returns its handle, `db_destroy` closes it. The table calls work on
 * that open database. Every call is serialised inside the library.
 *
 * Tables and columns are named only through descriptors given to `db_create_table`; the other
 * calls accept a table or column name only when it was described so in this process. Names are
 * letters, digits and '_' (not starting with a digit), at most 64 characters. Values always
 * travel as bound parameters.
 *
 * Result codes (int calls): 0 success, or one of the negative DB_ERR_* codes below. */
#ifndef DBSTORE_H
#define DBSTORE_H

#include <stdint.h>

#include "corvex/export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DB_OK 0
#define DB_ERR_PARAM (-1)     /* null or malformed argument, unknown table or column */
#define DB_ERR_NOT_OPEN (-2)  /* no database is open */
#define DB_ERR_SQL (-3)       /* SQLite refused the statement (e.g. a key that already exists) */
#define DB_ERR_NOT_FOUND (-4) /* db_update_item: no row has that key */
#define DB_ERR_NOMEM (-5)

#define DB_TYPE_TEXT 0
#define DB_TYPE_INTEGER 1

/* Column flags: the key column carries DB_FLAG_KEY (0x101). */
#define DB_FLAG_PRIMARY 0x001
#define DB_FLAG_NOT_NULL 0x100
#define DB_FLAG_KEY (DB_FLAG_PRIMARY | DB_FLAG_NOT_NULL)

/* One column of a table: name, DB_TYPE_*, size (a hint, not enforced), DB_FLAG_* flags, and a
 * reserved word that must be 0. */
typedef struct db_column {
  const char* name;
  int32_t type;
  int32_t size;
  int32_t flags;
  int32_t reserved;
} db_column_t;

/* One value of a row: column name, DB_TYPE_*, and the value as text (integers in decimal). A
 * null value writes SQL NULL. */
typedef struct db_item {
  const char* name;
  int32_t type;
  const char* value;
} db_item_t;

/* Receives one selected row: the number of columns, their values as texts (null for SQL NULL)
 * and their names, both in the order asked for. The texts are valid during the call only.
 * A non-zero return stops the selection, which then still returns 0. */
typedef int (*db_row_callback)(void* ctx, int count, char** values, char** names);

/* Folder of the database file (must exist). Copied; applies to the next db_init. */
CORVEX_EXPORT int db_set_sqlite_path(const char* dir);

/* Opens (creating when absent) the database `name` in the folder set before. `key` and
 * `key_len` are reserved for an encrypted database, which this library does not offer: pass
 * null and 0. `flags` and `reserved` must be 0. Returns the handle, or null on failure or when
 * a database is already open. */
CORVEX_EXPORT void* db_init(const void* key, int key_len, const char* name, int flags,
                            int reserved);

/* Creates `table` with the `count` columns described, unless it exists already (then 0). The
 * descriptors become the names the other calls accept for this table. */
CORVEX_EXPORT int db_create_table(const char* table, const db_column_t* columns, int count);

/* Inserts one row. A row whose key already exists is refused (DB_ERR_SQL). */
CORVEX_EXPORT int db_add_item(const char* table, const db_item_t* items, int count);

/* Sets the `count` items of the row whose key column equals `key`. DB_ERR_NOT_FOUND when no
 * row has that key. */
CORVEX_EXPORT int db_update_item(const char* table, const db_item_t* key, const db_item_t* items,
                                 int count);

/* Hands every row of `table` to `cb`, with the `count` columns named in `columns`. */
CORVEX_EXPORT int db_select_table(const char* table, const char* const* columns, int count,
                                  db_row_callback cb, void* ctx);

/* Groups the writes made until db_commit into one transaction, stored with one sync (the
 * database keeps a write-ahead log and syncs it at every commit). Without db_begin every
 * write is its own transaction. db_commit undoes the transaction when it cannot be stored;
 * db_rollback undoes it on request. DB_ERR_SQL when no transaction is open (commit, rollback)
 * or one is open already (begin). */
CORVEX_EXPORT int db_begin(void);
CORVEX_EXPORT int db_commit(void);
CORVEX_EXPORT int db_rollback(void);

/* The database's journal mode as SQLite names it ("wal"), into `out` of `size` bytes. */
CORVEX_EXPORT int db_journal_mode(char* out, int size);

/* Closes the database opened by db_init. Null or an unknown handle is ignored. */
CORVEX_EXPORT void db_destroy(void* handle);

#ifdef __cplusplus
}
#endif

#endif

/*
 * Every statement is prepared once in the constructor and reused: an operation binds its
 * parameters, steps the statement to its end and resets it. Inserts and removals run between
 * begin_ and commit_, so the table and its name index change together. insertRange builds
 * temporary offers and hands them to insert, which writes files before names because the second
 * takes its rowid from the first. An error from opening, preparing or stepping ends the process,
 * so callers get no error codes.
 */
#include "tools/bench/sqlite_reference.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "i4min/thread/critical_section.h"
#include "server/records/file_list.h"
#include "server/records/meta.h"
#include "server/records/meta_tag.h"
#include "tools/bench/bench_corpus.h"

namespace {

// content_rowid makes names.rowid equal to files.id, which the insert, the removal and the search
// join rely on.
const char* const kSchema =
    "CREATE TABLE files(id INTEGER PRIMARY KEY, name TEXT NOT NULL, size INTEGER, type TEXT,"
    " owner INTEGER NOT NULL);"
    "CREATE INDEX files_owner ON files(owner);"
    "CREATE VIRTUAL TABLE names USING fts5(name, content='files', content_rowid='id');";

[[noreturn]] void fail(sqlite3* db, const char* what) {
  // sqlite3_open can leave a null handle when memory runs out, hence the fixed text.
  std::fprintf(stderr, "SQLite reference: %s: %s\n", what, db ? sqlite3_errmsg(db) : "cannot open");
  std::abort();
}

// Runs a prepared statement to its end and resets it.
void run(sqlite3* db, sqlite3_stmt* statement, const char* what) {
  // Fits only statements that yield no rows, since SQLITE_ROW would count as a failure here.
  if (sqlite3_step(statement) != SQLITE_DONE) fail(db, what);
  sqlite3_reset(statement);
}

}  // namespace

SqliteReference::SqliteReference() {
  if (sqlite3_open(":memory:", &db_) != SQLITE_OK) fail(db_, "open");
  // The tables must exist before the prepares below, because SQLite resolves table names while
  // compiling.
  exec(kSchema);
  begin_ = prepare("BEGIN");
  commit_ = prepare("COMMIT");
  insertFile_ = prepare("INSERT INTO files(name, size, type, owner) VALUES (?1, ?2, ?3, ?4)");
  // last_insert_rowid() is the id the files insert has just given, so this statement must follow
  // that one directly.
  insertName_ = prepare("INSERT INTO names(rowid, name) VALUES (last_insert_rowid(), ?1)");
  // External content: FTS5 takes a row out of its index when given the row's old values.
  removeNames_ =
      prepare("INSERT INTO names(names, rowid, name) SELECT 'delete', id, name FROM files WHERE owner = ?1");
  removeFiles_ = prepare("DELETE FROM files WHERE owner = ?1");
  search_ = prepare(
      "SELECT files.id, files.name, files.size, files.type, files.owner"
      " FROM names JOIN files ON files.id = names.rowid"
      " WHERE names MATCH ?1 ORDER BY names.rowid LIMIT ?2");
  sqlite3_bind_int(search_, 2, kPageRows);  // kept across resets
}

SqliteReference::~SqliteReference() {
  // sqlite3_close refuses with SQLITE_BUSY while prepared statements remain, so they are finalized
  // first.
  for (sqlite3_stmt* statement :
       {begin_, commit_, insertFile_, insertName_, removeNames_, removeFiles_, search_})
    sqlite3_finalize(statement);
  sqlite3_close(db_);
}

void SqliteReference::insert(FileList& offer) {
  run(db_, begin_, "begin");
  {
    i4_lock guard(offer.lock());
    // The walk ends at the node without an item, not at a null node.
    for (PtrList::Node* n = offer.records().head(); n->item; n = n->next) {
      auto* record = static_cast<Meta*>(n->item);
      auto* name = static_cast<const char*>(record->getTagValue(tagIdText(kTagName)));
      auto* size = static_cast<const int32_t*>(record->getTagValue(tagIdText(kTagSize)));
      auto* type = static_cast<const char*>(record->getTagValue(tagIdText(kTagType)));
      // SQLITE_STATIC makes SQLite use the caller's bytes without a copy, so they must stay valid
      // until the statement has run. A missing name or type becomes an empty string, a missing
      // size NULL.
      sqlite3_bind_text(insertFile_, 1, name ? name : "", -1, SQLITE_STATIC);
      if (size)
        sqlite3_bind_int(insertFile_, 2, *size);
      else
        sqlite3_bind_null(insertFile_, 2);
      sqlite3_bind_text(insertFile_, 3, type ? type : "", -1, SQLITE_STATIC);
      sqlite3_bind_int64(insertFile_, 4, record->clientId());
      run(db_, insertFile_, "insert");
      // Must be the text stored in files.name: removal later hands FTS5 that stored name, and a
      // difference would leave stale terms in the index.
      sqlite3_bind_text(insertName_, 1, name ? name : "", -1, SQLITE_STATIC);
      run(db_, insertName_, "index");
    }
  }
  run(db_, commit_, "commit");
}

void SqliteReference::insertRange(uint32_t first, uint32_t count) {
  const uint32_t end = first + count;
  // With 100 records per client, insertRange(0, 250) makes offers of 100, 100 and 50.
  for (uint32_t from = first; from < end; from += bench::kRecordsPerClient) {
    FileList offer;
    bench::appendRecords(offer, from, std::min(bench::kRecordsPerClient, end - from));
    insert(offer);
    offer.deleteAll();
  }
}

int SqliteReference::removeClient(uint32_t owner) {
  run(db_, begin_, "begin");
  sqlite3_bind_int64(removeNames_, 1, owner);
  // Runs before the rows leave files, because it reads their ids and names from there.
  run(db_, removeNames_, "unindex");
  sqlite3_bind_int64(removeFiles_, 1, owner);
  run(db_, removeFiles_, "delete");
  // Taken after the delete because sqlite3_changes reports the latest INSERT, UPDATE or DELETE; an
  // owner without rows gives 0.
  const int removed = sqlite3_changes(db_);
  run(db_, commit_, "commit");
  return removed;
}

int SqliteReference::searchPage(const std::string& match) {
  sqlite3_bind_text(search_, 1, match.c_str(), static_cast<int>(match.size()), SQLITE_STATIC);
  int rows = 0;
  int rc;
  while ((rc = sqlite3_step(search_)) == SQLITE_ROW) {
    // Every column read, as the index serialises every field of a result.
    sqlite3_column_int64(search_, 0);
    sqlite3_column_text(search_, 1);
    sqlite3_column_int(search_, 2);
    sqlite3_column_text(search_, 3);
    sqlite3_column_int64(search_, 4);
    ++rows;
  }
  // The loop also ends on an error, such as a malformed MATCH expression, which shows up only when
  // stepping.
  if (rc != SQLITE_DONE) fail(db_, "search");
  // SQLite rejects a bind on a statement in mid-run, so the next search needs this reset.
  sqlite3_reset(search_);
  return rows;
}

int64_t SqliteReference::heapInUse() { return sqlite3_memory_used(); }

void SqliteReference::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db_, sql);
}

sqlite3_stmt* SqliteReference::prepare(const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK)
    fail(db_, sql);
  return statement;
}

// The benchmark reference: the benchmark corpus in an in-memory SQLite database
// (":memory:") with an FTS5 index on the file name, so the file index's figures can be
// read beside SQLite's for the same operations. One thread.
//
// Schema: a plain table `files` (id INTEGER PRIMARY KEY, name, size, type, owner), an
// index on owner, and an external-content FTS5 table `names` over files.name. External
// content is FTS5's standard form for indexing a column of an ordinary table: the name
// is stored once (in files) and FTS5 keeps only its inverted index. (A contentless
// table gives no name back and, in SQLite 3.40 (Debian 12), deletes a row only when
// given its name, so the name would be kept in files all the same; a full FTS5 table
// beside files would store every name twice.) This class keeps the FTS5 index in step,
// in the same transaction as the table, rather than the triggers the FTS5
// documentation shows: a statement run by a trigger opens a savepoint, at which FTS5
// writes out its pending terms, so every row became a segment to be merged and inserts
// were ten times slower. Rowids are given in the order rows arrive, so ordering by
// rowid is the index's order of publishing.
#pragma once
#include <cstdint>
#include <string>

struct sqlite3;
struct sqlite3_stmt;
class FileList;

class SqliteReference {
 public:
  // The rows a search page reads at most: the page of 200 and one more, as the index
  // gathers 201 on its keyword path.
  static constexpr int kPageRows = 201;

  // Opens the database and creates the schema; aborts with SQLite's message on failure
  // (also when this SQLite has no FTS5).
  SqliteReference();
  ~SqliteReference();

  // Inserts the records of one client's offer (name, size, type, client ID as owner)
  // in one transaction.
  void insert(FileList& offer);
  // Inserts corpus records first..first+count-1, one transaction per client.
  void insertRange(uint32_t first, uint32_t count);
  // Deletes every row of the owner, found through the owner index, from the table and
  // from the FTS5 index in one transaction; gives the rows deleted.
  int removeClient(uint32_t owner);
  // The first page of an FTS5 MATCH on the name, in rowid order, every column of each
  // row read; gives the rows read (at most kPageRows).
  int searchPage(const std::string& match);

  // Bytes of heap SQLite has allocated (sqlite3_memory_used), this process over.
  static int64_t heapInUse();

  SqliteReference(const SqliteReference&) = delete;
  SqliteReference& operator=(const SqliteReference&) = delete;

 private:
  void exec(const char* sql);
  sqlite3_stmt* prepare(const char* sql);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* insertFile_ = nullptr;
  sqlite3_stmt* insertName_ = nullptr;
  sqlite3_stmt* removeNames_ = nullptr;
  sqlite3_stmt* removeFiles_ = nullptr;
  sqlite3_stmt* search_ = nullptr;
};

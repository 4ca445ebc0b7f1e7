#include "sqlite.hpp"

namespace qel::storage::detail {

DatabaseError sqlite_error(sqlite3* db) {
  if (db == nullptr) return DatabaseError::sqlite(SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM));
  return DatabaseError::sqlite(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

std::string Row::text(int column) const {
  const auto* data = sqlite3_column_text(stmt_, column);
  if (data == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(data),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> Row::optional_text(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  return text(column);
}

std::optional<std::int64_t> Row::optional_int64(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  return int64(column);
}

std::string Row::blob(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  if (data == nullptr) return {};
  return std::string(static_cast<const char*>(data),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

void Statement::bind_one(int index, std::nullptr_t) {
  check(sqlite3_bind_null(stmt_, index));
}

void Statement::bind_one(int index, std::int64_t value) {
  check(sqlite3_bind_int64(stmt_, index, value));
}

void Statement::bind_one(int index, std::string_view value) {
  // An empty view may have no data pointer, which SQLite would bind as NULL.
  const char* data = value.data() != nullptr ? value.data() : "";
  check(sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_STATIC, SQLITE_UTF8));
}

void Statement::bind_one(int index, Blob value) {
  check(sqlite3_bind_blob64(stmt_, index, value.data, value.size, SQLITE_STATIC));
}

std::expected<bool, DatabaseError> Statement::step() {
  if (bind_rc_ != SQLITE_OK)
    return std::unexpected(DatabaseError::sqlite(bind_rc_, sqlite3_errstr(bind_rc_)));
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(sqlite_error(db_));
}

std::expected<std::unique_ptr<Connection>, DatabaseError> Connection::open(
    const std::filesystem::path& path, std::chrono::milliseconds busy_timeout) {
  sqlite3* db = nullptr;
  // A plain file path: no URI flag, and the callers pass absolute paths only, which
  // SQLite never reads as a URI even in builds that enable URIs by default.
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    DatabaseError error =
        db != nullptr ? sqlite_error(db) : DatabaseError::sqlite(rc, sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  // A file this process may not write is opened for reading alone, and only the
  // first write would fail, each of them until a restart: it is refused here.
  if (sqlite3_db_readonly(db, "main") == 1) {
    sqlite3_close_v2(db);
    return std::unexpected(DatabaseError::sqlite(SQLITE_READONLY, sqlite3_errstr(SQLITE_READONLY)));
  }
  std::unique_ptr<Connection> connection(new Connection(db));
  sqlite3_busy_timeout(db, static_cast<int>(busy_timeout.count()));
  // Foreign keys are off by default in the system's SQLite build and the pragma is a
  // no-op inside a transaction, so it is set here, on every new connection.
  if (auto done = connection->exec("PRAGMA foreign_keys = ON"); !done) {
    return std::unexpected(done.error());
  }
  auto mode = connection->prepare("PRAGMA journal_mode = WAL");
  if (!mode) return std::unexpected(mode.error());
  auto row = mode->step();
  if (!row) return std::unexpected(row.error());
  if (!*row || mode->row().text(0) != "wal") {
    return std::unexpected(
        DatabaseError::sqlite(SQLITE_CANTOPEN, "write-ahead journal could not be enabled"));
  }
  // A commit is answered only once the write-ahead log holding it is flushed: under
  // NORMAL, which some builds default the log to, the last commits before a power cut
  // roll back, and a change the launcher reported made would be gone.
  if (auto done = connection->exec("PRAGMA synchronous = FULL"); !done) {
    return std::unexpected(done.error());
  }
  return connection;
}

Connection::~Connection() {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

std::expected<Statement, DatabaseError> Connection::prepare(std::string_view sql) {
  auto found = cache_.find(sql);
  if (found != cache_.end()) return Statement(found->second, db_);
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_));
  cache_.emplace(std::string(sql), stmt);
  return Statement(stmt, db_);
}

std::expected<void, DatabaseError> Connection::exec(const std::string& sql) {
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(sqlite_error(db_));
  }
  return {};
}

}  // namespace qel::storage::detail

// StorageError: the one error value of every store operation.
//
// `Database` wraps a failure of the SQL access layer (`DatabaseError`: a missing
// row, an SQLite failure with its extended result code, a pool that handed out no
// connection in time, a refused configuration); `Migration` wraps a failure of the
// schema migration runner (`MigrationError`); `InvalidTheme` holds a stored theme
// text that is none of the three themes. The display text is what a user reads;
// `source` answers the wrapped cause; both come from the value held, as for every
// wrapping error (qel/base/module_error.hpp). Values are plain and copyable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "qel/base/module_error.hpp"

namespace qel::storage {

// A failure of the SQL access layer.
class DatabaseError {
 public:
  enum class Kind : std::uint8_t { RowNotFound, Sqlite, PoolTimedOut, Configuration };

  // A statement that had to return or change a row did not.
  static DatabaseError row_not_found();
  // SQLite refused: `code` is its extended result code, `message` its own text.
  static DatabaseError sqlite(int code, std::string message);
  static DatabaseError pool_timed_out();
  // The store was asked to open something it does not open (a relative path).
  static DatabaseError configuration(std::string message);

  Kind kind() const { return kind_; }
  int code() const { return code_; }
  const std::string& message() const { return message_; }

  // "no rows returned by a query that expected to return at least one row",
  // "error returned from database: (code: N) <SQLite's message>",
  // "pool timed out while waiting for an open connection" or
  // "invalid database configuration: <message>".
  std::string display() const;
  std::string debug() const;

  bool operator==(const DatabaseError&) const = default;

 private:
  DatabaseError(Kind kind, int code, std::string message)
      : kind_(kind), code_(code), message_(std::move(message)) {}

  Kind kind_;
  int code_ = 0;
  std::string message_;
};

// A failure of the migration runner about one recorded migration: "migration
// {version}" followed by `text`; its debug form is `name` followed by the version in
// parentheses.
template <base::Label name, base::Label text>
struct MigrationAt {
  std::int64_t version = 0;
  std::string display() const { return "migration " + std::to_string(version) + std::string(text.view()); }
  std::string debug() const { return std::string(name.view()) + "(" + std::to_string(version) + ")"; }
  bool operator==(const MigrationAt&) const = default;
};
// A recorded checksum that differs from the embedded script's.
using MigrationModified = MigrationAt<"Modified", " was previously applied but has been modified">;
// A recorded version that the program does not have.
using MigrationMissing =
    MigrationAt<"Missing", " was previously applied but is missing in the resolved migrations">;
// A bookkeeping row with success false.
using MigrationPartiallyApplied =
    MigrationAt<"PartiallyApplied",
                " is partially applied; repair the database, then remove its row from the "
                "_qel_migrations table by hand">;
// A script that failed; its transaction was rolled back. The database's failure is
// the cause.
struct MigrationFailed {
  std::int64_t version = 0;
  DatabaseError cause;
  std::string display() const;
  std::optional<std::string> source() const { return cause.display(); }
  std::string debug() const;
  bool operator==(const MigrationFailed&) const = default;
};

enum class MigrationErrorKind : std::uint8_t { Modified, Missing, PartiallyApplied, Execute, Bookkeeping };

// A failure of the migration runner. A database failure converts into `Bookkeeping`:
// the bookkeeping table could not be created or read.
class MigrationError
    : public base::ModuleError<
          base::Of<MigrationErrorKind::Modified, MigrationModified>,
          base::Of<MigrationErrorKind::Missing, MigrationMissing>,
          base::Of<MigrationErrorKind::PartiallyApplied, MigrationPartiallyApplied>,
          base::Of<MigrationErrorKind::Execute, MigrationFailed>,
          base::Of<MigrationErrorKind::Bookkeeping,
                   base::Wrapped<"Bookkeeping", "while executing migrations: ", DatabaseError>>> {
 public:
  using Kind = MigrationErrorKind;

  using ModuleError::ModuleError;
  static MigrationError modified(std::int64_t version) { return MigrationModified{version}; }
  static MigrationError missing(std::int64_t version) { return MigrationMissing{version}; }
  static MigrationError partially_applied(std::int64_t version) { return MigrationPartiallyApplied{version}; }
  static MigrationError execute(std::int64_t version, DatabaseError cause) {
    return MigrationFailed{version, std::move(cause)};
  }

  // `display()`: "migration {} was previously applied but has been modified",
  // "migration {} was previously applied but is missing in the resolved migrations",
  // "migration {} is partially applied; repair the database, then remove its row from
  // the _qel_migrations table by hand" (the bookkeeping table's name), "while
  // executing migration {}: {}" or "while executing migrations: {}". `debug()`: the
  // variant name followed by its payload in parentheses.
};

// A stored theme text that is none of the three themes.
struct InvalidTheme {
  std::string stored;
  std::string display() const { return "invalid persisted theme: " + stored; }
  std::string debug() const;
  bool operator==(const InvalidTheme&) const = default;
};

enum class StorageErrorKind : std::uint8_t { Database, Migration, InvalidTheme };

class StorageError
    : public base::ModuleError<
          base::Of<StorageErrorKind::Database, base::Wrapped<"Database", "database operation failed: ", DatabaseError>>,
          base::Of<StorageErrorKind::Migration,
                   base::Wrapped<"Migration", "database migration failed: ", MigrationError>>,
          base::Of<StorageErrorKind::InvalidTheme, InvalidTheme>> {
 public:
  using Kind = StorageErrorKind;
  using Database = base::Wrapped<"Database", "database operation failed: ", DatabaseError>;
  using Migration = base::Wrapped<"Migration", "database migration failed: ", MigrationError>;

  using ModuleError::ModuleError;
  static StorageError invalid_theme(std::string stored) { return InvalidTheme{std::move(stored)}; }

  // The wrapped error of `Database`; null for the other variants.
  const DatabaseError* database_error() const {
    const auto* wrapped = get<Database>();
    return wrapped ? &wrapped->error : nullptr;
  }
  // True for `Database` holding the row-not-found error: the refusal of a stale or
  // unknown caller by the conditions of a statement.
  bool is_row_not_found() const {
    const DatabaseError* e = database_error();
    return e != nullptr && e->kind() == DatabaseError::Kind::RowNotFound;
  }

  // `display()`: "database operation failed: {}", "database migration failed: {}" or
  // "invalid persisted theme: {}". `source()`: the wrapped error's display text, or
  // nothing for `InvalidTheme`. `debug()`: the variant name followed by its payload in
  // parentheses.
};

}  // namespace qel::storage

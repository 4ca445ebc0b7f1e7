/*
 * Builds the storage errors and renders each in two forms: a sentence for people and a structured
 * text in which messages are quoted. A failed migration wraps a database error and embeds that
 * error's text of the same form, so a change to a database text also changes the migration text.
 */
#include "qel/storage/error.hpp"

#include <utility>

#include "qel/base/debug_text.hpp"

#include "migrations.hpp"

namespace qel::storage {

using base::detail::debug_quoted;

// The zero code and empty message are fillers; neither text form prints them for this kind.
DatabaseError DatabaseError::row_not_found() {
  return {Kind::RowNotFound, 0, {}};
}

DatabaseError DatabaseError::sqlite(int code, std::string message) {
  return {Kind::Sqlite, code, std::move(message)};
}

DatabaseError DatabaseError::pool_timed_out() {
  return {Kind::PoolTimedOut, 0, {}};
}

DatabaseError DatabaseError::configuration(std::string message) {
  return {Kind::Configuration, 0, std::move(message)};
}

std::string DatabaseError::display() const {
  switch (kind_) {
    case Kind::RowNotFound:
      return "no rows returned by a query that expected to return at least one row";
    case Kind::Sqlite:
      // Code 5 with "database is locked" gives "error returned from database: (code: 5) database
      // is locked".
      return "error returned from database: (code: " + std::to_string(code_) + ") " + message_;
    case Kind::PoolTimedOut:
      return "pool timed out while waiting for an open connection";
    case Kind::Configuration:
      return "invalid database configuration: " + message_;
  }
  return message_;
}

std::string DatabaseError::debug() const {
  switch (kind_) {
    case Kind::RowNotFound:
      return "RowNotFound";
    case Kind::Sqlite:
      return "Sqlite { code: " + std::to_string(code_) + ", message: " + debug_quoted(message_) +
             " }";
    case Kind::PoolTimedOut:
      return "PoolTimedOut";
    case Kind::Configuration:
      return "Configuration(" + debug_quoted(message_) + ")";
  }
  return {};
}

std::string MigrationFailed::display() const {
  return "while executing migration " + std::to_string(version) + ": " + cause.display();
}
std::string MigrationFailed::debug() const {
  // Migration 3 failing with a missing row reads "Execute(3, RowNotFound)".
  return "Execute(" + std::to_string(version) + ", " + cause.debug() + ")";
}

std::string InvalidTheme::debug() const { return "InvalidTheme(" + debug_quoted(stored) + ")"; }

}  // namespace qel::storage

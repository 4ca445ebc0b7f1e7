// How the query modules run their statements: on a connection leased for one call
// (`with_connection`) or inside one transaction (`in_transaction`), through four
// shapes of result: every row, an optional row, exactly one row (else the
// row-not-found error) and a changed-row count (optionally required to be one).
// Every value is bound as a parameter; SQL texts are constants of the modules.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pool.hpp"
#include "qel/base/record.hpp"
#include "qel/storage/store.hpp"

namespace qel::storage::detail {

struct Access {
  static Result<Lease> lease(const Store& store);
  static Result<Transaction> begin(const Store& store);
  static bool is_open(const Transaction& transaction) { return transaction.lease_ != nullptr; }
  static Connection& connection(Transaction& transaction) {
    return transaction.lease_->connection();
  }
  static Store make_store(std::shared_ptr<Pool> pool) { return Store(std::move(pool)); }
  static Pool& pool(const Store& store) { return *store.pool_; }
};

// The refusal of a transaction that was committed or moved from.
inline std::unexpected<StorageError> transaction_ended() {
  return std::unexpected(
      StorageError(DatabaseError::sqlite(SQLITE_MISUSE, "transaction already ended")));
}

inline std::unexpected<StorageError> row_not_found() {
  return std::unexpected(StorageError(DatabaseError::row_not_found()));
}

// A job state column, stored as its spelling. The schema's CHECK constraint admits
// only the spellings, so the first state stands for a text that cannot be there.
template <class E>
E state_column(const Row& row, int column) {
  return base::record::from_spelling<E>(row.text(column)).value_or(E{});
}

// Runs `sql` with `values` bound and calls `on_row` for each result row.
template <class OnRow, class... Values>
Result<void> run(Connection& connection, std::string_view sql, OnRow&& on_row,
                 const Values&... values) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(StorageError(statement.error()));
  statement->bind(values...);
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(StorageError(row.error()));
    if (!*row) return {};
    on_row(statement->row());
  }
}

template <class Read>
using RowType = std::invoke_result_t<Read, const Row&>;

// `fetch_all` into a vector with room for `expected_rows` reserved up front, which
// spares long listings the copies and fresh pages of a growing vector.
template <class Read, class... Values>
Result<std::vector<RowType<Read>>> fetch_all_reserved(Connection& connection,
                                                      std::size_t expected_rows,
                                                      std::string_view sql, Read read,
                                                      const Values&... values) {
  std::vector<RowType<Read>> rows;
  rows.reserve(expected_rows);
  auto ran = run(
      connection, sql, [&](const Row& row) { rows.push_back(read(row)); }, values...);
  if (!ran) return std::unexpected(ran.error());
  return rows;
}

template <class Read, class... Values>
Result<std::vector<RowType<Read>>> fetch_all(Connection& connection, std::string_view sql,
                                             Read read, const Values&... values) {
  return fetch_all_reserved(connection, 0, sql, std::move(read), values...);
}

// The first row, if any; the statement still runs to its end.
template <class Read, class... Values>
Result<std::optional<RowType<Read>>> fetch_optional(Connection& connection, std::string_view sql,
                                                    Read read, const Values&... values) {
  std::optional<RowType<Read>> first;
  auto ran = run(
      connection, sql,
      [&](const Row& row) {
        if (!first) first = read(row);
      },
      values...);
  if (!ran) return std::unexpected(ran.error());
  return first;
}

template <class Read, class... Values>
Result<RowType<Read>> fetch_one(Connection& connection, std::string_view sql, Read read,
                                const Values&... values) {
  auto row = fetch_optional(connection, sql, std::move(read), values...);
  if (!row) return std::unexpected(row.error());
  if (!*row) return row_not_found();
  return std::move(**row);
}

// Runs a statement that returns no rows; answers the number of rows it changed.
template <class... Values>
Result<std::int64_t> execute(Connection& connection, std::string_view sql,
                             const Values&... values) {
  auto ran = run(
      connection, sql, [](const Row&) {}, values...);
  if (!ran) return std::unexpected(ran.error());
  return sqlite3_changes64(connection.handle());
}

// Runs a statement whose number of changed rows does not matter.
template <class... Values>
Result<void> execute_any(Connection& connection, std::string_view sql, const Values&... values) {
  return run(
      connection, sql, [](const Row&) {}, values...);
}

template <class... Values>
Result<void> execute_one(Connection& connection, std::string_view sql, const Values&... values) {
  auto changed = execute(connection, sql, values...);
  if (!changed) return std::unexpected(changed.error());
  if (*changed != 1) return row_not_found();
  return {};
}

// Calls `body` with a connection leased for this call only.
template <class Body>
auto with_connection(const Store& store, Body&& body)
    -> decltype(body(std::declval<Connection&>())) {
  auto lease = Access::lease(store);
  if (!lease) return std::unexpected(lease.error());
  return body(lease->connection());
}

// Calls `body` with the connection of a new transaction and commits when it succeeds;
// a failure of any step rolls the whole transaction back.
template <class Body>
auto in_transaction(const Store& store, Body&& body)
    -> decltype(body(std::declval<Transaction&>())) {
  auto transaction = store.begin();
  if (!transaction) return std::unexpected(transaction.error());
  auto result = body(*transaction);
  if (!result) return result;
  if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
  return result;
}

}  // namespace qel::storage::detail

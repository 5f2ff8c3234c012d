#pragma once

// Rows: results copied out of libpq's memory, and the readers that decode the server's text
// forms of their values (with the one writer of such a form, an array parameter's). Any thread.

#include <libpq-fe.h>

#include <cstdint>

#include "lib/errors/errors.hpp"
#include "lib/pg/pg.hpp"

namespace lib::pg::detail {

// Row i of a result (the one filler of a Row).
Row rowAt(const PGresult* res, int i);
// Every value of a result.
Rows toRows(const PGresult* res);
// The first row of a result, or ErrNoRows.
Result<Row> firstRow(const PGresult* res);
// The rows a command affected or copied.
std::int64_t rowsAffected(PGresult* res);

}  // namespace lib::pg::detail

#pragma once

// Connection strings: a DSN in URL or key=value form turned into the settings every connection
// of a pool opens with. Any thread.

#include <string_view>

#include "lib/errors/errors.hpp"
#include "lib/pg/conn.hpp"

namespace lib::pg::detail {

// Parameters that size or tune a pool (pool_max_conns, pool_max_conn_lifetime and the other
// pool_* keys, statement cache settings) are dropped: the pool's options decide those. Every
// connection gets TimeZone UTC, DateStyle ISO and hex bytea output, the text forms the row
// readers decode, and UTF8 as client encoding. A DSN libpq cannot parse fails with libpq's
// message.
Result<ConnSettings> parseDsn(std::string_view dsn);

}  // namespace lib::pg::detail

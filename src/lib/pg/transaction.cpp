// Statements of a transaction on the connection Pool::transaction borrowed, and COPY's text
// format.

#include "lib/pg/transaction.hpp"

#include "lib/pg/row.hpp"

namespace lib::pg {

Result<Rows> Tx::query(std::string_view sql, const Params& params) {
  if (auto st = impl_.ready(false); !st) return fail(st.error());
  if (auto e = impl_.call.timeUp("query")) return fail(*e);
  auto r = impl_.call.run(sql, params);
  if (!r) return fail(r.error());
  return detail::toRows(r->get());
}

Result<Row> Tx::queryRow(std::string_view sql, const Params& params) {
  auto rows = query(sql, params);
  if (!rows) return fail(rows.error());
  if (rows->rows.empty()) return fail(ErrNoRows);
  return std::move(rows->rows.front());
}

Result<std::int64_t> Tx::exec(std::string_view sql, const Params& params) {
  if (auto st = impl_.ready(false); !st) return fail(st.error());
  if (auto e = impl_.call.timeUp("query")) return fail(*e);
  auto r = impl_.call.run(sql, params);
  if (!r) return fail(r.error());
  return detail::rowsAffected(r->get());
}

Status Tx::copyFrom(std::string_view sql) {
  if (auto st = impl_.ready(false); !st) return st;
  auto st = impl_.call.copyStart(sql);
  if (st) impl_.copying = true;
  return st;
}

Status Tx::copyData(std::string_view data) {
  if (auto st = impl_.ready(true); !st) return st;
  return impl_.call.copyData(data);
}

Result<std::int64_t> Tx::copyEnd() {
  if (auto st = impl_.ready(true); !st) return fail(st.error());
  impl_.copying = false;
  return impl_.call.copyEnd();
}

void appendCopyField(std::string& out, std::string_view value) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char esc;
    switch (value[i]) {
      case '\\':
        esc = '\\';
        break;
      case '\t':
        esc = 't';
        break;
      case '\n':
        esc = 'n';
        break;
      case '\r':
        esc = 'r';
        break;
      default:
        continue;
    }
    out.append(value, start, i - start);
    out += '\\';
    out += esc;
    start = i + 1;
  }
  out.append(value, start);
}

}  // namespace lib::pg

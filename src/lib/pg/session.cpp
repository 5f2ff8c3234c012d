// Statements on the connection Pool::withSession holds, each a call of its own.

#include "lib/pg/session.hpp"

#include "lib/pg/call.hpp"
#include "lib/pg/row.hpp"

namespace lib::pg {

using detail::Call;

// Runs single statements on the connection a session holds. Each method refuses a connection
// marked broken, then builds a Call for this statement alone, with the deadline deadlineFor picks.
// Errors from the Call pass through, and a successful result becomes Rows or a row count.
Result<Rows> Session::query(const Context& ctx, std::string_view sql, const Params& params) {
  if (impl_.conn.broken) return fail("query: connection lost");
  Call call(impl_.conn, ctx, impl_.deadlineFor(ctx));
  auto r = call.run(sql, params);
  if (!r) return fail(r.error());
  // toRows copies the values, so they outlive r.
  return detail::toRows(r->get());
}

Result<std::int64_t> Session::exec(const Context& ctx, std::string_view sql, const Params& params) {
  if (impl_.conn.broken) return fail("exec: connection lost");
  Call call(impl_.conn, ctx, impl_.deadlineFor(ctx));
  auto r = call.run(sql, params);
  if (!r) return fail(r.error());
  return detail::rowsAffected(r->get());
}

Status Session::script(const Context& ctx, std::string_view sql) {
  if (impl_.conn.broken) return fail("script: connection lost");
  Call call(impl_.conn, ctx, impl_.deadlineFor(ctx));
  return call.script(sql);
}

}  // namespace lib::pg

// Statements of a transaction on the connection Pool::transaction borrowed, and COPY's text
// format.

#include "lib/pg/transaction.hpp"

#include "lib/pg/row.hpp"

namespace lib::pg {

// Runs a transaction's statements on its one shared Call, and converts fields to and from COPY's
// text format. Impl::ready guards each Tx method: ordinary statements and copyTo need copying to
// be false, copyData and copyEnd need it true. An upload therefore goes copyFrom, then copyData as
// often as needed, then copyEnd.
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
  // The full result is fetched first; rows after the first are dropped.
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
  // Set only once the COPY has started, so a refused one doesn't block later statements here.
  if (st) impl_.copying = true;
  return st;
}

Status Tx::copyData(std::string_view data) {
  if (auto st = impl_.ready(true); !st) return st;
  return impl_.call.copyData(data);
}

Result<std::int64_t> Tx::copyEnd() {
  if (auto st = impl_.ready(true); !st) return fail(st.error());
  // Cleared before the call, so the flag is down even when copyEnd fails.
  impl_.copying = false;
  return impl_.call.copyEnd();
}

Result<std::int64_t> Tx::copyTo(std::string_view sql,
                                const std::function<Status(std::string_view)>& fn) {
  if (auto st = impl_.ready(false); !st) return fail(st.error());
  return impl_.call.copyOut(sql, fn);
}

void appendCopyField(std::string& out, std::string_view value) {
  // start marks the first character not yet copied, so plain runs are appended in one piece. For
  // a, tab, b this appends "a", then backslash and t, then "b". The value \N gets its backslash
  // doubled and so can't be read back as NULL.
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
        // Continues the for loop, leaving the plain character for the next bulk append.
        continue;
    }
    out.append(value, start, i - start);
    out += '\\';
    out += esc;
    start = i + 1;
  }
  out.append(value, start);
}

bool CopyRow::parse(std::string_view row) {
  if (row.ends_with('\n')) row.remove_suffix(1);
  count_ = 0;
  std::size_t start = 0;
  while (true) {
    // A raw tab can only be a separator, since tabs within data are written as backslash and t.
    std::size_t end = row.find('\t', start);
    std::string_view text = row.substr(start, end == std::string_view::npos ? end : end - start);
    // fields_ grows but doesn't shrink, so its buffers serve later rows; count_ tells how many
    // entries belong to this one.
    if (count_ == fields_.size()) fields_.emplace_back();
    Field& f = fields_[count_++];
    // Tested before unescaping: data that reads \N arrives with a doubled backslash and stays
    // text.
    f.null = text == "\\N";
    f.decoded = false;
    f.text = f.null ? std::string_view() : text;
    if (!f.null && text.find('\\') != std::string_view::npos) {
      // The server writes only these escapes; others stand for the character itself.
      f.buf.clear();
      for (std::size_t i = 0; i < text.size(); ++i) {
        char ch = text[i];
        if (ch != '\\') {
          f.buf += ch;
          continue;
        }
        // A backslash ending the field has nothing to escape, so the row is rejected.
        if (++i == text.size()) return false;
        switch (text[i]) {
          case 'b':
            ch = '\b';
            break;
          case 'f':
            ch = '\f';
            break;
          case 'n':
            ch = '\n';
            break;
          case 'r':
            ch = '\r';
            break;
          case 't':
            ch = '\t';
            break;
          case 'v':
            ch = '\v';
            break;
          default:
            ch = text[i];
        }
        f.buf += ch;
      }
      f.decoded = true;
    }
    // The last field has no tab after it. An empty row thus gives one empty field, and "a"
    // followed by a tab gives two.
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace lib::pg

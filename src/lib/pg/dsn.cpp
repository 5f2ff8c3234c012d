// Turning a DSN into connection settings: the pool's own parameters stripped, libpq's parser
// checking the rest, and the session options that fix the text forms rows are read in. Any
// thread.
#include "lib/pg/dsn.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <memory>
#include <string>

namespace lib::pg::detail {

namespace {

// Settings every connection gets, so that the text forms the row readers decode are fixed.
constexpr std::string_view kSessionOptions = "-c TimeZone=UTC -c DateStyle=ISO -c bytea_output=hex";

struct ConninfoFreer {
  void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};

// Parameters a pool-aware DSN may carry that are ours to decide, not libpq's.
bool isPoolParam(std::string_view key) {
  return key.starts_with("pool_") || key == "statement_cache_capacity" ||
         key == "description_cache_capacity" || key == "default_query_exec_mode";
}

bool isSpaceChar(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Drops pool parameters from a key=value DSN. Anything it cannot tokenise is left as it is
// for libpq to report.
std::string stripKeywordDsn(std::string_view dsn) {
  std::string out;
  std::size_t i = 0, n = dsn.size();
  while (true) {
    while (i < n && isSpaceChar(dsn[i]))
      ++i;
    if (i >= n) break;
    std::size_t start = i;
    while (i < n && dsn[i] != '=' && !isSpaceChar(dsn[i]))
      ++i;
    std::string_view key = dsn.substr(start, i - start);
    while (i < n && isSpaceChar(dsn[i]))
      ++i;
    if (i >= n || dsn[i] != '=') return std::string(dsn);
    ++i;
    while (i < n && isSpaceChar(dsn[i]))
      ++i;
    if (i < n && dsn[i] == '\'') {
      ++i;
      while (i < n && dsn[i] != '\'')
        i += dsn[i] == '\\' ? 2 : 1;
      if (i >= n) return std::string(dsn);
      ++i;
    } else {
      while (i < n && !isSpaceChar(dsn[i]))
        i += dsn[i] == '\\' ? 2 : 1;
      i = std::min(i, n);
    }
    if (isPoolParam(key)) continue;
    if (!out.empty()) out += ' ';
    out += dsn.substr(start, i - start);
  }
  return out;
}

std::string stripUrlDsn(std::string_view dsn) {
  auto q = dsn.find('?');
  if (q == std::string_view::npos) return std::string(dsn);
  std::string out(dsn.substr(0, q));
  std::string_view query = dsn.substr(q + 1);
  char sep = '?';
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    if (isPoolParam(part.substr(0, part.find('=')))) continue;
    out += sep;
    out += part;
    sep = '&';
  }
  return out;
}

std::string stripPoolParams(std::string_view dsn) {
  if (dsn.starts_with("postgresql://") || dsn.starts_with("postgres://")) {
    return stripUrlDsn(dsn);
  }
  return stripKeywordDsn(dsn);
}

}  // namespace

Result<ConnSettings> parseDsn(std::string_view dsn) {
  std::string cleaned = stripPoolParams(dsn);
  char* err = nullptr;
  std::unique_ptr<PQconninfoOption, ConninfoFreer> parsed(PQconninfoParse(cleaned.c_str(), &err));
  if (!parsed) {
    std::string msg = err ? trimmed(err) : "out of memory";
    if (err) PQfreemem(err);
    return fail(msg);
  }
  ConnSettings out;
  std::string options;
  for (auto* o = parsed.get(); o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    std::string_view key = o->keyword;
    if (key == "options") {
      options = o->val;
      continue;
    }
    if (key == "client_encoding") continue;
    out.keywords.emplace_back(key);
    out.values.emplace_back(o->val);
  }
  if (!options.empty()) options += ' ';
  options += kSessionOptions;
  out.keywords.emplace_back("options");
  out.values.push_back(std::move(options));
  out.keywords.emplace_back("client_encoding");
  out.values.emplace_back("UTF8");
  return out;
}

}  // namespace lib::pg::detail

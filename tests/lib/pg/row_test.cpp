/*
 * Sends values to the server as parameters or SQL literals and checks that the row accessors give
 * them back unchanged, including binary data, NULLs, time zones and arrays whose elements need
 * quoting.
 */
#include "lib/pg/pg.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "lib/pg/pg_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using lib::pg::Param;
using pgtest::PgTest;
using pgtest::timeout;

TEST_F(PgTest, TypedValuesRoundTrip) {
  // The length is explicit because the data starts with a zero byte; 9 covers the eight characters
  // written and the literal's closing zero.
  std::string binary("\x00\x01\xff\xfe'\"\\x", 9);
  ASSERT_TRUE(pool_->exec(timeout(),
                          "insert into " + table_ + " (id, name, data) values ($1, $2, $3)",
                          {std::int64_t{9007199254740993}, "zoë", Param::bytes(binary)}));
  auto row = pool_->queryRow(timeout(), "select id, name, data from " + table_);
  ASSERT_TRUE(row) << row.error().text();
  // This is 2^53 + 1, which a double cannot hold: a detour through floating point would give
  // 9007199254740992.
  EXPECT_EQ(row->int64(0), 9007199254740993);
  EXPECT_EQ(row->text(1), "zoë");
  EXPECT_EQ(row->bytes(2), binary);

  auto typed = pool_->queryRow(
      timeout(),
      "select $1::timestamptz, $2::timestamptz, true, false, 1.5::float8, -2::int4, "
      "null::text, null::int8, null::bool, null::bytea, null::timestamptz, "
      "array['a', 'b c', 'd\"e', 'f\\g', null, 'NULL', '', '{x}']::text[], '{1,2,3}'::int[], "
      "'{}'::text[], $3::text",
      {"2026-12-15 12:00:00.123456+00", "2026-12-15 14:00:00.5+02", std::optional<std::string>{}});
  ASSERT_TRUE(typed) << typed.error().text();
  const auto& r = *typed;
  using std::chrono::sys_days;
  auto noon = sys_days(std::chrono::year(2026) / 12 / 15) + 12h;
  EXPECT_EQ(r.time(0), noon + 123456us);
  // 14:00:00.5 at +02 is 12:00:00.5 UTC.
  EXPECT_EQ(r.time(1), noon + 500ms);
  EXPECT_TRUE(r.boolean(2));
  EXPECT_FALSE(r.boolean(3));
  EXPECT_EQ(r.float64(4), 1.5);
  EXPECT_EQ(r.int64(5), -2);
  for (std::size_t i = 6; i <= 10; ++i)
    EXPECT_TRUE(r.isNull(i)) << i;
  // A NULL column reads as its type's empty or zero value, so only isNull tells it from a real
  // one.
  EXPECT_EQ(r.text(6), "");
  EXPECT_EQ(r.int64(7), 0);
  EXPECT_FALSE(r.boolean(8));
  EXPECT_EQ(r.bytes(9), "");
  EXPECT_EQ(r.time(10), std::chrono::system_clock::time_point{});
  // The unquoted null element reads as an empty string, while the quoted text NULL stays text.
  EXPECT_EQ(r.textArray(11),
            (std::vector<std::string>{"a", "b c", "d\"e", "f\\g", "", "NULL", "", "{x}"}));
  EXPECT_EQ(r.textArray(12), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_TRUE(r.textArray(13).empty());
  EXPECT_TRUE(r.isNull(14));
  EXPECT_FALSE(r.isNull(11));
}

TEST_F(PgTest, TextArrayParameterKeepsEveryElement) {
  const std::vector<std::string> items = {"a", "b c", "d\"e", "f\\g", "", "NULL", "{x}", "h,i"};
  for (const auto& given : {items, std::vector<std::string>{}}) {
    auto row = pool_->queryRow(timeout(), "select $1::text[], cardinality($1::text[])",
                               {Param::textArray(given)});
    ASSERT_TRUE(row) << row.error().text();
    EXPECT_EQ(row->textArray(0), given);
    // The server's own count catches an encoding slip that decoding might hide: if "h,i" were
    // split, it would be 9, not 8.
    EXPECT_EQ(row->int64(1), static_cast<std::int64_t>(given.size()));
  }
}

}  // namespace

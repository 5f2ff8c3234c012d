/*
 * Writes audit events through the logger, once to the test database and once to an address where
 * no database answers. Requests become events through server::auditEvent, and the stored rows are
 * then read back by type. Record gives the tests no result to check, so the captured log is where
 * success shows as silence and failure as one warning.
 */
#include "auth/internal/audit/audit.hpp"

#include <gtest/gtest.h>

#include "auth/internal/server/helpers.hpp"
#include "support/capture.hpp"
#include "support/db.hpp"

namespace auth::audit {
namespace {

using namespace std::chrono_literals;

lib::Context ctx() { return lib::Context::background().withTimeout(10s); }

TEST(AuditLog, RowsAsWritten) {
  auto pool = testsupport::testPool();
  testsupport::CapturedLog cap;
  auto audit = NewLogger(pool, cap.log);
  // A type of its own keeps rows from other tests and earlier runs out of the query.
  std::string tag = "audit-" + testsupport::uniqueSuffix();

  lib::http::Request r;
  // The peer is loopback, so the forwarded address is the one stored. The second request has no
  // such header and stores its peer address without the port.
  r.remoteAddr = "127.0.0.1:4000";
  r.header.add("X-Forwarded-For", "198.51.100.7");
  audit->Record(server::auditEvent(r, tag, 0, false, ""));
  lib::http::Request withAgent;
  withAgent.remoteAddr = "203.0.113.5:1";
  withAgent.header.add("User-Agent", "agent/1.0");
  audit->Record(server::auditEvent(withAgent, tag, 7, true, "session revoked"));

  auto rows = pool->query(ctx(),
                          "SELECT user_id, ip, user_agent, ok, detail FROM auth_events WHERE "
                          "type = $1 ORDER BY id",
                          {tag});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_TRUE(rows->rows[0].isNull(0)) << "no user is NULL";
  EXPECT_EQ(rows->rows[0].text(1), "198.51.100.7");
  EXPECT_FALSE(rows->rows[0].isNull(2));
  EXPECT_EQ(rows->rows[0].text(2), "");
  EXPECT_FALSE(rows->rows[0].isNull(4)) << "an empty detail is text, not NULL";
  EXPECT_EQ(rows->rows[1].int64(0), 7);
  EXPECT_EQ(rows->rows[1].text(1), "203.0.113.5");
  EXPECT_EQ(rows->rows[1].text(2), "agent/1.0");
  EXPECT_TRUE(rows->rows[1].boolean(3));
  EXPECT_EQ(rows->rows[1].text(4), "session revoked");
  EXPECT_EQ(cap.text(), "");
}

TEST(AuditLog, FailureIsLoggedAndSwallowed) {
  // Creating the pool must not need a server, or value() would fail here; the error has to come
  // from Record.
  auto dead = lib::pg::Pool::create("postgres://nobody@127.0.0.1:1/none?sslmode=disable").value();
  testsupport::CapturedLog cap;
  auto audit = NewLogger(dead, cap.log);
  audit->Record({.UserID = 9, .Type = "logout", .OK = true, .Detail = "", .IP = "1.2.3.4"});
  std::string line = cap.text();
  // The line is matched in two pieces because the error text between them comes from the database
  // client.
  EXPECT_NE(line.find("\"level\":\"WARN\",\"msg\":\"audit: write failed\",\"error\":"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("\"type\":\"logout\",\"user_id\":9,\"ip\":\"1.2.3.4\"}"), std::string::npos)
      << line;
}

}  // namespace
}  // namespace auth::audit

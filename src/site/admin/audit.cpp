// `site audit prune`: deletes old audit events a batch at a time, each batch under its own
// deadline.
#include "site/admin/audit.hpp"

#include <cstdlib>

#include "auth/admin.hpp"
#include "lib/time/rfc3339.hpp"

namespace site::admin {
namespace {

constexpr std::string_view kUsage = R"(usage: site audit COMMAND [flags]

  prune --older-than AGE [--batch N] [--json]
        delete audit events older than AGE (400d, 36h, 1d12h), N rows per statement
        (default 10000) so that the table is never locked for long; prints how many

Reads AUTH_POSTGRES_DSN from the environment, or else from the settings file (--env-file,
default /etc/vontra-site/env). Exit status 0 on success, 2 for a duration too large, 1 on any
other failure.
)";

// Also stated in kUsage; change both together.
constexpr std::int64_t kDefaultBatch = 10000;
// One batch is a short statement; this only bounds a stuck one.
constexpr std::chrono::seconds kBatchTimeout{60};

lib::Status prune(const Args& args) {
  if (!args.has("older-than")) return lib::fail("--older-than is required");
  // parseAge refuses zero and negative ages, so the cutoff below lies before now.
  auto age = parseAge(args.value("older-than"));
  if (!age) return lib::fail(age.error());
  std::int64_t batch = kDefaultBatch;
  if (args.has("batch")) {
    std::string text = args.value("batch");
    char* end = nullptr;
    long long n = std::strtoll(text.c_str(), &end, 10);
    // A leftover character refuses input such as "10k". strtoll clamps an overflowing number to
    // the type's limits, which the range test then refuses.
    if (text.empty() || *end != '\0' || n < 1 || n > 1000000) {
      return lib::fail("--batch must be a number from 1 to 1000000");
    }
    batch = n;
  }
  // An age is under ~292 years, so this lies after 1700: inside what the clock holds.
  auto before = std::chrono::system_clock::now() -
                std::chrono::duration_cast<std::chrono::system_clock::duration>(*age);
  // Connects only after the flags have been checked, so a mistyped one fails without touching the
  // database.
  auto pool = connect(args);
  if (!pool) return lib::fail(pool.error());
  auth::admin::Operator op(*pool);
  std::int64_t total = 0;
  while (true) {
    auto ctx = lib::Context::background().withTimeout(kBatchTimeout);
    // The cutoff was fixed before the loop, so events that age past it during a long run are not
    // chased.
    auto n = op.pruneEvents(ctx, before, batch);
    if (!n) {
      return lib::fail("after deleting " + std::to_string(total) + " rows: " + n.error().text());
    }
    total += *n;
    // A batch that is not full means nothing is left. With 25000 old rows and the default size the
    // passes delete 10000, 10000 and 5000; with exactly 20000 a third pass deletes 0 and ends it.
    if (*n < batch) break;
  }
  if (args.has("json")) {
    printJSON({{"before", lib::time::formatRFC3339(before)}, {"deleted", total}});
  } else {
    printLine("deleted " + std::to_string(total) + " audit events from before " +
              lib::time::formatRFC3339(before));
  }
  return {};
}

}  // namespace

const Group& auditGroup() {
  // Built once and kept for the life of the process, so the pointer groupFor returns stays valid.
  // The --json and --env-file flags are missing from the table because parseArgs adds them to
  // every command.
  static const Group group{
      .name = "audit",
      .usage = kUsage,
      .commands =
          {
              {.name = "prune", .flags = {{"older-than", true}, {"batch", true}}, .run = prune},
          },
  };
  return group;
}

}  // namespace site::admin

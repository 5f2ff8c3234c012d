// `site migrate`: applies the built-in migrations (or a directory's, with --dir), or lists their
// state with --status.
#include "site/admin/migrate.hpp"

#include "auth/admin.hpp"
#include "lib/time/rfc3339.hpp"

namespace site::admin {
namespace {

// Brings the schema up to date, or reports how far it is. The group's one command has an empty
// name, so runGroup gives it the whole argument list instead of reading the first word as a
// command. migrate picks the set of migrations and connects; it then either leaves the rest to
// status or applies the set, printing each name from a callback as the work goes on.
constexpr std::string_view kUsage = R"(usage: site migrate [--status] [--json]

  Applies the schema migrations this build carries that the database has not recorded in
  schema_migrations, in name order, each in its own transaction, under a PostgreSQL advisory
  lock (a second run at the same time waits, then finds nothing left to do). A failing
  migration leaves nothing of itself behind; the ones before it stay applied.

  --status    list every migration as applied (with its time), pending, or unknown (recorded
              by a newer build) instead
  --dir DIR   use the *.sql files of DIR instead of the built-in set (for trying out a set)

Reads AUTH_POSTGRES_DSN from the environment, or else from the settings file (--env-file,
default /etc/vontra-site/env). Exit status 0 on success, 1 on any failure.
)";

lib::Status status(const Args& args, const auth::admin::Operator& op,
                   const std::vector<auth::admin::Migration>& set) {
  auto ctx = lib::Context::background().withTimeout(kStepTimeout);
  auto st = op.migrations(ctx, set);
  if (!st) return lib::fail(st.error());
  bool json = args.has("json");
  for (const auto& a : st->applied) {
    if (json) {
      printJSON(
          {{"applied_at", lib::time::formatRFC3339(a.at)}, {"name", a.name}, {"state", "applied"}});
    } else {
      printLine("applied  " + a.name + "  " + lib::time::formatRFC3339(a.at));
    }
  }
  for (const auto& name : st->pending) {
    // applied_at is written as null, not left out, so that the lines for all three states carry
    // the same keys.
    if (json) {
      printJSON({{"applied_at", nullptr}, {"name", name}, {"state", "pending"}});
    } else {
      printLine("pending  " + name);
    }
  }
  for (const auto& name : st->unknown) {
    if (json) {
      printJSON({{"applied_at", nullptr}, {"name", name}, {"state", "unknown"}});
    } else {
      printLine("unknown  " + name + "  (recorded by a newer build)");
    }
  }
  return {};
}

lib::Status migrate(const Args& args) {
  std::vector<auth::admin::Migration> set;
  // The set is loaded before connecting, so a directory that cannot be loaded fails without
  // reaching the database.
  if (args.has("dir")) {
    auto fromDir = auth::admin::migrationsFromDir(args.value("dir"));
    if (!fromDir) return lib::fail(fromDir.error());
    set = std::move(*fromDir);
  } else {
    set = auth::admin::embeddedMigrations();
  }
  auto pool = connect(args);
  if (!pool) return lib::fail(pool.error());
  const auth::admin::Operator op(*pool);
  if (args.has("status")) return status(args, op, set);

  bool json = args.has("json");
  // No deadline here, unlike in status: a migration, or the wait for another run to release the
  // lock, may well take longer than kStepTimeout.
  auto applied = op.migrate(lib::Context::background(), set, [&](const std::string& name) {
    if (json) {
      printJSON({{"applied", name}});
    } else {
      printLine("applied " + name);
    }
    // Standard output to a pipe or file is buffered, so without this the names would appear only
    // at the end, and would be lost if the process were killed midway.
    std::fflush(stdout);
  });
  if (!applied) return lib::fail(applied.error());
  // With --json there is no closing line: when nothing was pending the output is empty and the
  // exit status 0.
  if (!json) {
    printLine(applied->empty()
                  ? "schema up to date; nothing to apply"
                  : "schema up to date; " + std::to_string(applied->size()) + " applied");
  }
  return {};
}

}  // namespace

const Group& migrateGroup() {
  static const Group group{
      .name = "migrate",
      .usage = kUsage,
      .commands = {{.name = "", .flags = {{"status", false}, {"dir", true}}, .run = migrate}},
  };
  return group;
}

}  // namespace site::admin

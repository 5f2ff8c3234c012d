-- What the recordings pages read: a member's runs newest first with their sizes, and a run's
-- schema and events without walking its frame rows.

-- Counted once at upload, so listing runs never touches debug_rows.
ALTER TABLE debug_runs
    ADD COLUMN frames bigint NOT NULL DEFAULT 0,
    ADD COLUMN events bigint NOT NULL DEFAULT 0,
    ADD COLUMN bytes  bigint NOT NULL DEFAULT 0;

-- Runs stored before the counts existed; their size is that of the stored rows.
UPDATE debug_runs r
   SET frames = c.frames, events = c.events, bytes = c.bytes
  FROM (SELECT run_id,
               count(*) FILTER (WHERE kind = 'frame') AS frames,
               count(*) FILTER (WHERE kind = 'event') AS events,
               coalesce(sum(octet_length(data::text)), 0) AS bytes
          FROM debug_rows GROUP BY run_id) c
 WHERE c.run_id = r.id;

-- A member's runs newest first, with or without a demo filter.
CREATE INDEX debug_runs_user_created_idx ON debug_runs (user_id, created_at DESC, id DESC);
CREATE INDEX debug_runs_user_demo_created_idx
    ON debug_runs (user_id, demo, created_at DESC, id DESC);
-- Pruning, oldest first.
CREATE INDEX debug_runs_created_at_idx ON debug_runs (created_at);
-- A run's schema and events in order; its frame rows are read by the primary key
-- (run_id, seq).
CREATE INDEX debug_rows_run_other_idx ON debug_rows (run_id, seq) WHERE kind <> 'frame';

-- Serves pruning old audit rows in small batches, oldest first, without scanning the table
-- for every batch.

CREATE INDEX auth_events_created_at_idx ON auth_events (created_at);

-- Who did it: the admin whose console action an event records. NULL for the member's own
-- activity and for the operator's shell. No foreign key, as user_id has none: the trail
-- outlives the accounts it names.

ALTER TABLE auth_events ADD COLUMN actor_id bigint;

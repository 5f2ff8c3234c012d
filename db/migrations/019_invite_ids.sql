-- A number naming each invite in the console's listing and its cursor: the token (the key)
-- is a secret's digest and says nothing about order. Existing rows are numbered as they lie.

ALTER TABLE registration_invites ADD COLUMN id bigserial;
CREATE UNIQUE INDEX registration_invites_id_idx ON registration_invites (id);

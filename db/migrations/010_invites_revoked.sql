-- Invites withdrawn by the operator. A revoked invite also has its expiry moved to the moment
-- of revocation, so it answers exactly like an expired one; this column tells the two apart
-- in listings.

ALTER TABLE registration_invites ADD COLUMN revoked_at timestamptz;

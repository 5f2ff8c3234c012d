-- Remembers the last accepted TOTP time step so a replayed code is refused.

ALTER TABLE totp_secrets ADD COLUMN last_used_step bigint;

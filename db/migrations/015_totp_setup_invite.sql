-- The invite an authenticator-app setup began with (its stored form), so that the setup's finish
-- can refuse to go on once the operator revoked that invite. NULL for secrets that no invite
-- stands behind (the account page, recovery links) and for setups begun before this was kept.

ALTER TABLE totp_secrets ADD COLUMN invite_token text;

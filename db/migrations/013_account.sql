-- What members manage on their account page: the sign-in each session came from, a handle
-- that names a session without revealing its cookie, passkey names, and an authenticator-app
-- secret waiting to replace the current one.

-- NULL for sessions issued before these were recorded: removing a factor leaves those alone.
-- method is 'passkey' or 'totp'; credential_id is the passkey's raw id.
ALTER TABLE sessions ADD COLUMN method text;
ALTER TABLE sessions ADD COLUMN credential_id bytea;

-- Random, unrelated to the id the cookie carries; existing rows get one each.
ALTER TABLE sessions ADD COLUMN handle text NOT NULL
    DEFAULT replace(gen_random_uuid()::text, '-', '');
CREATE UNIQUE INDEX sessions_handle_idx ON sessions (handle);

-- Ending the sessions signed in with a removed passkey.
CREATE INDEX sessions_credential_id_idx ON sessions (credential_id)
    WHERE credential_id IS NOT NULL;

-- NULL: the authenticator's name, else "Passkey".
ALTER TABLE webauthn_credentials ADD COLUMN name text;

-- Encrypted like secret; it takes secret's place only when a code from it is accepted.
ALTER TABLE totp_secrets ADD COLUMN pending_secret text;

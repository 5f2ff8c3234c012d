-- One-time-code (TOTP) secrets, at most one per account.

CREATE TABLE totp_secrets (
    -- Unique: the conflict target when a new enrolment replaces the secret.
    user_id    bigint      PRIMARY KEY REFERENCES users (id) ON DELETE CASCADE,
    -- Encrypted at rest by the application ("v1:" + base64); legacy rows may
    -- hold plain Base32.
    secret     text        NOT NULL,
    verified   boolean     NOT NULL DEFAULT false,
    created_at timestamptz NOT NULL DEFAULT now()
);

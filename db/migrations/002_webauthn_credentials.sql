-- Passkeys (WebAuthn credentials) of each account.

CREATE TABLE webauthn_credentials (
    -- The authenticator's raw credential id; unique across all accounts
    -- because a passkey is found by its id alone.
    id                 bytea       PRIMARY KEY CHECK (octet_length(id) > 0),
    user_id            bigint      NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    public_key         bytea       NOT NULL,
    attestation_type   text        NOT NULL DEFAULT '',
    attestation_format text        NOT NULL DEFAULT '',
    -- An unsigned 32-bit counter: bigint holds all of it, the check keeps
    -- it in range.
    sign_count         bigint      NOT NULL DEFAULT 0
                                   CHECK (sign_count BETWEEN 0 AND 4294967295),
    -- NULL is tolerated and read as "no transports".
    transports         text[]      DEFAULT '{}',
    -- NULL when the authenticator reported no AAGUID.
    aaguid             bytea,
    backup_eligible    boolean     NOT NULL DEFAULT false,
    backup_state       boolean     NOT NULL DEFAULT false,
    created_at         timestamptz NOT NULL DEFAULT now(),
    last_used_at       timestamptz
);

CREATE INDEX webauthn_credentials_user_id_idx ON webauthn_credentials (user_id);

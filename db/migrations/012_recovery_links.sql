-- Account recovery links issued by the operator (`site members recover`): one new factor for an
-- existing account, once, before the link expires.

CREATE TABLE recovery_links (
    -- "sha256:" plus the hex digest of the token, as for invites; the token itself is never
    -- stored.
    token           text        PRIMARY KEY CHECK (token <> ''),
    user_id         bigint      NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    -- What using the link also does, in the same transaction as storing the new factor.
    remove_passkeys boolean     NOT NULL DEFAULT false,
    remove_totp     boolean     NOT NULL DEFAULT false,
    created_at      timestamptz NOT NULL DEFAULT now(),
    expires_at      timestamptz NOT NULL,
    consumed_at     timestamptz,
    -- An authenticator-app secret offered on the link's page, sealed as totp_secrets holds it;
    -- it replaces the account's secret only when a code for it is confirmed.
    totp_secret     text
);

CREATE INDEX recovery_links_user_id_idx ON recovery_links (user_id);

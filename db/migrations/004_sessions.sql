-- Sign-in sessions; rows are revoked or expire but are never deleted.

CREATE TABLE sessions (
    -- 64 hex characters, random; the cookie carries it signed.
    id         text        PRIMARY KEY,
    -- Deliberately no foreign key: a session must outlive its user row so a
    -- cookie of a deleted account is recognised and logged, not silently
    -- treated as anonymous.
    user_id    bigint      NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    expires_at timestamptz NOT NULL,
    ip         text,
    user_agent text,
    revoked    boolean     NOT NULL DEFAULT false
);

-- Serves logout-all, which revokes every live session of one user.
CREATE INDEX sessions_user_id_idx ON sessions (user_id);

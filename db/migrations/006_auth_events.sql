-- Append-only audit trail of sign-in, enrolment and sign-out events.

CREATE TABLE auth_events (
    id         bigserial   PRIMARY KEY,
    -- NULL when no user is known. No foreign key: the trail must accept any
    -- event and outlive the accounts it mentions.
    user_id    bigint,
    type       text        NOT NULL,
    ip         text        NOT NULL DEFAULT '',
    user_agent text        NOT NULL DEFAULT '',
    ok         boolean     NOT NULL,
    detail     text        NOT NULL DEFAULT '',
    created_at timestamptz NOT NULL DEFAULT now()
);

-- For reviewing one account's history; events without a user are skipped.
CREATE INDEX auth_events_user_id_created_at_idx
    ON auth_events (user_id, created_at)
    WHERE user_id IS NOT NULL;

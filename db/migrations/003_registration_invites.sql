-- Registration invites written by the invite tool and consumed at enrolment.

CREATE TABLE registration_invites (
    -- "sha256:" plus the hex digest of the token; older rows may hold the
    -- token itself. Either way it is the lookup key.
    token       text        PRIMARY KEY CHECK (token <> ''),
    -- As the operator typed it; not normalised here.
    email       text        NOT NULL CHECK (email <> ''),
    username    text        NOT NULL CHECK (username <> ''),
    created_at  timestamptz NOT NULL DEFAULT now(),
    -- No ordering check against created_at: a zero or negative validity
    -- deliberately yields an invite that is already expired.
    expires_at  timestamptz NOT NULL,
    consumed_at timestamptz
);

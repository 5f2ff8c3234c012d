-- Debug recordings uploaded by modules: one run per upload and its rows.

CREATE TABLE debug_runs (
    id         bigserial   PRIMARY KEY,
    -- No foreign key: a recording is debug data and is kept even if the
    -- uploader's account goes away.
    user_id    bigint      NOT NULL,
    demo       text        NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE debug_rows (
    run_id bigint  NOT NULL REFERENCES debug_runs (id) ON DELETE CASCADE,
    seq    integer NOT NULL CHECK (seq >= 0),
    kind   text    NOT NULL CHECK (kind IN ('schema', 'frame', 'event')),
    frame  bigint,
    -- json rather than jsonb: events must keep their exact original text.
    data   json    NOT NULL,
    PRIMARY KEY (run_id, seq)
);

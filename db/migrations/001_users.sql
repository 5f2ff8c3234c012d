-- Accounts, roles and the roles each account holds; seeds the "player" role.

CREATE TABLE users (
    id              bigserial   PRIMARY KEY,
    -- Stored already normalised (trimmed, lower-cased) by the application.
    email           text        NOT NULL,
    -- Kept exactly as chosen, case included; username_ci is its lower-cased
    -- twin and carries the case-insensitive uniqueness.
    username        text        NOT NULL,
    username_ci     text        NOT NULL,
    -- Random WebAuthn user handle, fixed for the life of the account.
    webauthn_handle bytea       NOT NULL,
    status          text        NOT NULL DEFAULT 'pending',
    created_at      timestamptz NOT NULL DEFAULT now(),
    last_login_at   timestamptz,
    CONSTRAINT users_email_key UNIQUE (email),
    CONSTRAINT users_username_ci_key UNIQUE (username_ci),
    -- Also the index behind the lookup by handle during passkey sign-in.
    CONSTRAINT users_webauthn_handle_key UNIQUE (webauthn_handle)
);

CREATE TABLE roles (
    id         bigserial   PRIMARY KEY,
    name       text        NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT roles_name_key UNIQUE (name)
);

-- The primary key makes a repeated grant a conflict, which the application
-- turns into a no-op; its leading user_id column serves the per-user listing.
CREATE TABLE user_roles (
    user_id    bigint      NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    role_id    bigint      NOT NULL REFERENCES roles (id) ON DELETE CASCADE,
    created_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (user_id, role_id)
);

CREATE INDEX user_roles_role_id_idx ON user_roles (role_id);

-- Activation grants this role; without it activation grants nothing.
INSERT INTO roles (name) VALUES ('player') ON CONFLICT DO NOTHING;

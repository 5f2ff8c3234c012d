-- The roles an invite gives, besides player, when its account becomes active. Rows referencing
-- roles rather than a text[] of names: the role must exist when the invite is written, checked by
-- the database in the same transaction, and removing a role takes it off every invite at once, so
-- an invite never grants a role that was removed (nor one later made again under the same name).

CREATE TABLE invite_roles (
    invite_token text   NOT NULL REFERENCES registration_invites (token) ON DELETE CASCADE,
    role_id      bigint NOT NULL REFERENCES roles (id) ON DELETE CASCADE,
    PRIMARY KEY (invite_token, role_id)
);

-- Removing a role finds its invites through this, not by reading the whole table.
CREATE INDEX invite_roles_role_id_idx ON invite_roles (role_id);

-- The operator's role: held by the members who may administer the site.

INSERT INTO roles (name) VALUES ('admin') ON CONFLICT DO NOTHING;

-- Suspension by the operator: the status an account had before it, given back on
-- reactivation. NULL while the account is not suspended.

ALTER TABLE users ADD COLUMN suspended_from text;

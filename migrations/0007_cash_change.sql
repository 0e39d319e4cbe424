ALTER TABLE bills ADD COLUMN cash_given_minor INTEGER;
ALTER TABLE bills ADD COLUMN change_minor INTEGER;

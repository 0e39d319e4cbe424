ALTER TABLE bills ADD COLUMN invoice_no TEXT;
ALTER TABLE bills ADD COLUMN sync_error TEXT;

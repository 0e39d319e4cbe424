CREATE TABLE bills (
  id TEXT PRIMARY KEY,
  org_id TEXT NOT NULL,
  provisional_no TEXT NOT NULL,
  party_id TEXT,
  payment_method TEXT NOT NULL,
  subtotal_minor INTEGER NOT NULL,
  discount_minor INTEGER NOT NULL,
  tax_minor INTEGER NOT NULL,
  total_minor INTEGER NOT NULL,
  paid_minor INTEGER NOT NULL,
  currency_code TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  created_at_utc TEXT NOT NULL
);

CREATE TABLE bill_lines (
  id TEXT PRIMARY KEY,
  bill_id TEXT NOT NULL,
  product_id TEXT NOT NULL,
  product_name TEXT NOT NULL,
  batch_id TEXT NOT NULL,
  batch_no TEXT NOT NULL,
  qty INTEGER NOT NULL,
  unit_price_minor INTEGER NOT NULL,
  discount_bps INTEGER NOT NULL DEFAULT 0,
  tax_minor INTEGER NOT NULL DEFAULT 0,
  line_total_minor INTEGER NOT NULL,
  currency_code TEXT NOT NULL
);

CREATE TABLE local_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

CREATE INDEX idx_bills_status ON bills (status);
CREATE INDEX idx_bill_lines_bill ON bill_lines (bill_id);

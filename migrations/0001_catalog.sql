CREATE TABLE org (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  currency_code TEXT NOT NULL,
  timezone TEXT NOT NULL
);

CREATE TABLE products (
  id TEXT PRIMARY KEY,
  org_id TEXT NOT NULL,
  name TEXT NOT NULL,
  salt TEXT,
  manufacturer TEXT,
  barcode TEXT,
  pack_size TEXT,
  category TEXT,
  is_active INTEGER NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE batches (
  id TEXT PRIMARY KEY,
  org_id TEXT NOT NULL,
  product_id TEXT NOT NULL,
  batch_no TEXT NOT NULL,
  exp_date TEXT NOT NULL,
  qty_remaining INTEGER NOT NULL,
  sale_price_minor INTEGER NOT NULL,
  currency_code TEXT NOT NULL,
  is_active INTEGER NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE parties (
  id TEXT PRIMARY KEY,
  org_id TEXT NOT NULL,
  type TEXT NOT NULL,
  name TEXT NOT NULL,
  phone TEXT,
  credit_limit_minor INTEGER,
  is_active INTEGER NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE tax_rules (
  id TEXT PRIMARY KEY,
  org_id TEXT NOT NULL,
  name TEXT NOT NULL,
  rate_bps INTEGER NOT NULL,
  applies_to TEXT NOT NULL,
  is_active INTEGER NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE sync_meta (
  table_name TEXT PRIMARY KEY,
  last_cursor TEXT NOT NULL,
  last_synced_at TEXT NOT NULL
);

CREATE INDEX idx_products_name ON products (name);
CREATE INDEX idx_products_barcode ON products (barcode);
CREATE INDEX idx_batches_product ON batches (product_id);
CREATE INDEX idx_parties_name ON parties (name);

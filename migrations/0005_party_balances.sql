CREATE TABLE party_balances (
  party_id TEXT PRIMARY KEY,
  org_id TEXT NOT NULL,
  balance_minor INTEGER NOT NULL,
  synced_at TEXT NOT NULL
);

CREATE INDEX idx_party_balances_org ON party_balances (org_id);
ALTER TABLE bills ADD COLUMN balance_pending INTEGER NOT NULL DEFAULT 0;
CREATE INDEX idx_bills_party ON bills (party_id);

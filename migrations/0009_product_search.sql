-- Product search by substring without reading every product: an index of the three-character
-- pieces of each product's name and salt (FTS5 with the trigram tokenizer, case folded), kept in
-- step with `products` by triggers. The search uses it only to pick candidates and still tests
-- each one with its LIKE predicate, so its answers are those of the plain query.
CREATE VIRTUAL TABLE products_search USING fts5(name, salt, tokenize = 'trigram');

INSERT INTO products_search (rowid, name, salt) SELECT rowid, name, salt FROM products;

-- The sync stores products with INSERT OR REPLACE. The row it replaces is deleted without firing
-- delete triggers (recursive triggers are off), so its index entry goes before the insert.
CREATE TRIGGER products_search_before_insert BEFORE INSERT ON products BEGIN
  DELETE FROM products_search WHERE rowid IN (SELECT rowid FROM products WHERE id = new.id);
END;

CREATE TRIGGER products_search_after_insert AFTER INSERT ON products BEGIN
  INSERT INTO products_search (rowid, name, salt) VALUES (new.rowid, new.name, new.salt);
END;

CREATE TRIGGER products_search_after_delete AFTER DELETE ON products BEGIN
  DELETE FROM products_search WHERE rowid = old.rowid;
END;

CREATE TRIGGER products_search_after_update AFTER UPDATE ON products BEGIN
  DELETE FROM products_search WHERE rowid = old.rowid;
  INSERT INTO products_search (rowid, name, salt) VALUES (new.rowid, new.name, new.salt);
END;

-- The search walks products in name order when a text is too short for the index or matches
-- many products; this index holds every column that walk tests, so it never reads the table.
CREATE INDEX idx_products_listing ON products (name, id, is_active, salt, barcode);

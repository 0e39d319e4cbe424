-- The substring index of product names and salts again, made so that a first download of the
-- catalogue can leave it alone and build it once at the end: kept row by row, it made writing
-- 100,000 products several times slower, while one build over the finished table costs a fraction
-- of that. The index now reads the names and salts from `products` itself (external content) and
-- so can be rebuilt from the table with one command.
DROP TRIGGER products_search_before_insert;
DROP TRIGGER products_search_after_insert;
DROP TRIGGER products_search_after_delete;
DROP TRIGGER products_search_after_update;
DROP TABLE products_search;

-- While this table holds a row the index is out of step with `products`: the triggers below leave
-- it alone, the product search does not use it (it tests every product instead), and the next
-- download of the products rebuilds it and empties this table in the same transaction. Being a
-- row in the database, the mark survives a crash or a power cut in the middle of a download.
CREATE TABLE products_search_stale (
  marked_at TEXT NOT NULL
);

CREATE VIRTUAL TABLE products_search USING fts5(name, salt, content = 'products', tokenize = 'trigram');

INSERT INTO products_search (products_search) VALUES ('rebuild');

-- An index with outside content is told what to remove: the old name and salt, read from the row
-- before it goes. INSERT OR REPLACE deletes the row it replaces without firing delete triggers
-- (recursive triggers are off), so its entry goes before the insert.
CREATE TRIGGER products_search_before_insert BEFORE INSERT ON products
WHEN NOT EXISTS (SELECT 1 FROM products_search_stale) BEGIN
  INSERT INTO products_search (products_search, rowid, name, salt)
    SELECT 'delete', rowid, name, salt FROM products WHERE id = new.id;
END;

CREATE TRIGGER products_search_after_insert AFTER INSERT ON products
WHEN NOT EXISTS (SELECT 1 FROM products_search_stale) BEGIN
  INSERT INTO products_search (rowid, name, salt) VALUES (new.rowid, new.name, new.salt);
END;

CREATE TRIGGER products_search_after_delete AFTER DELETE ON products
WHEN NOT EXISTS (SELECT 1 FROM products_search_stale) BEGIN
  INSERT INTO products_search (products_search, rowid, name, salt) VALUES ('delete', old.rowid, old.name, old.salt);
END;

CREATE TRIGGER products_search_after_update AFTER UPDATE ON products
WHEN NOT EXISTS (SELECT 1 FROM products_search_stale) BEGIN
  INSERT INTO products_search (products_search, rowid, name, salt) VALUES ('delete', old.rowid, old.name, old.salt);
  INSERT INTO products_search (rowid, name, salt) VALUES (new.rowid, new.name, new.salt);
END;

-- The products' name index goes: idx_products_listing begins with the name too and serves every
-- read in name order, so the second index only doubled the upkeep of each product written.
DROP INDEX idx_products_name;

-- The secondary indexes of a catalogue table that a download of the whole table has dropped, each
-- with the statement that makes it again. Kept row by row, an index whose keys come in random order
-- (the products' names and barcodes, the batches' product) touches a different page for nearly
-- every row, which made such a download several times slower than the writes alone; one build over
-- the finished table is a fraction of that. The row goes in the same transaction as the drop and
-- out in the same transaction as the build, so a download cut short by a crash or a power cut
-- leaves the row, and the next download of the table (which starts again from the same position)
-- builds the index at its end. Meanwhile the reads stay correct, only slower.
CREATE TABLE catalogue_index_deferred (
  name TEXT PRIMARY KEY,
  table_name TEXT NOT NULL,
  definition TEXT NOT NULL
);

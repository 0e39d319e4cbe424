-- Deterministic seed of the stand-in: a demo pharmacy and a second shop for isolation tests.
-- Run by the server as the superuser, in one transaction, after these settings were set:
--   seed.products, seed.batches, seed.customers  sizes of the demo pharmacy's catalogue
--   seed.password_hash                           hash of the demo password (every account)
-- Ids come from md5 of a fixed name, catalogue times are fixed (rows come in groups of three
-- with the same updated_at, so the counter's keyset paging meets ties). Expiry dates are
-- counted from the seeding day so that "expired" and "expiring soon" stay true.

TRUNCATE public.bill_problem_reports, public.customer_ledger, public.bill_lines, public.bills,
  public.invoice_counters, public.tax_rules, public.parties, public.batches, public.products,
  public.logos, public.bill_formats, public.org_members, public.orgs,
  auth.site_sessions, auth.refresh_tokens, auth.sessions, auth.users CASCADE;

CREATE TEMP TABLE seed_size ON COMMIT DROP AS
SELECT current_setting('seed.products')::int  AS products,
       current_setting('seed.batches')::int   AS batches,
       current_setting('seed.customers')::int AS customers,
       current_setting('seed.password_hash')  AS password_hash;

CREATE FUNCTION pg_temp.sid(t text) RETURNS uuid LANGUAGE sql IMMUTABLE AS $$ SELECT md5(t)::uuid $$;

-- --- shops ---------------------------------------------------------------------------------

INSERT INTO public.orgs (id, name, currency_code, timezone, data_reset_at, address, phone, receipt_footer,
  drug_licence_no, ntn, strn, terms_text, trade_label, edition, logo_id, invoice_prefix) VALUES
 (pg_temp.sid('org/demo'), 'Al-Noor Pharmacy', 'PKR', 'Asia/Karachi', NULL,
  '12 Main Boulevard, Gulberg III, Lahore', '042-35712345',
  'Get well soon. Medicines can be returned within 7 days with this receipt.',
  'DL-LHR-0423-2021', '1234567-8', '17-00-1234-567-89',
  E'No return of refrigerated items.\nKeep all medicines out of reach of children.',
  'Pharmacy', 'Pro', pg_temp.sid('logo/demo'), 'ANP-'),
 (pg_temp.sid('org/second'), 'Second Street Chemist', 'PKR', 'Asia/Karachi', NULL,
  'Shop 4, Second Street, Saddar, Karachi', '021-32223344', NULL,
  'DL-KHI-0991-2019', NULL, NULL, NULL, 'Chemist', NULL, NULL, 'SSC-');

INSERT INTO public.bill_formats (org_id, doc_type, look, show) VALUES
 (pg_temp.sid('org/demo'), 'sale', 'table',
  '{"shop_address": true, "shop_phone": true, "shop_tax_ids": true, "shop_licence": true,
    "cust_name": true, "item_batch": true, "tot_discount": true, "tot_tax": false,
    "tot_cash_given": true, "tot_method": true, "foot_note": true, "foot_terms": true}'),
 (pg_temp.sid('org/demo'), 'purchase', 'classic', '{}');

-- --- accounts ------------------------------------------------------------------------------

INSERT INTO auth.users (id, email, phone, password_hash, full_name)
SELECT pg_temp.sid('user/' || u.email), u.email, u.phone, (SELECT password_hash FROM seed_size), u.full_name
FROM (VALUES
  ('owner@demo.halvo.test',       '+923001112233', 'Nadia Owner'),
  ('cashier@demo.halvo.test',     '+923001234567', 'Bilal Cashier'),
  ('viewer@demo.halvo.test',      NULL,            'Sana Viewer'),
  ('nodiscount@demo.halvo.test',  '+923004445566', 'Kamran Counter'),
  ('formerstaff@demo.halvo.test', NULL,            'Former Staff'),
  ('nomember@demo.halvo.test',    NULL,            'No Shop'),
  ('twoshops@demo.halvo.test',    NULL,            'Two Shops'),
  ('owner@second.halvo.test',     '+923009876543', 'Second Owner'),
  ('cashier@second.halvo.test',   '+923007654321', 'Second Cashier')
) AS u(email, phone, full_name);

INSERT INTO public.org_members (user_id, org_id, role, is_active, can_discount)
SELECT pg_temp.sid('user/' || m.email), pg_temp.sid('org/' || m.org), m.role, m.active, m.discount
FROM (VALUES
  ('owner@demo.halvo.test',       'demo',   'owner',   true,  true),
  ('cashier@demo.halvo.test',     'demo',   'cashier', true,  true),
  ('viewer@demo.halvo.test',      'demo',   'viewer',  true,  false),
  ('nodiscount@demo.halvo.test',  'demo',   'cashier', true,  false),
  ('formerstaff@demo.halvo.test', 'demo',   'cashier', false, true),
  ('twoshops@demo.halvo.test',    'demo',   'cashier', true,  true),
  ('twoshops@demo.halvo.test',    'second', 'cashier', true,  true),
  ('owner@second.halvo.test',     'second', 'owner',   true,  true),
  ('cashier@second.halvo.test',   'second', 'cashier', true,  true)
) AS m(email, org, role, active, discount);

-- --- demo pharmacy: products ---------------------------------------------------------------

CREATE TEMP TABLE seed_curated (n int, name text, salt text, maker text, pack text, category text, barcode text, price bigint) ON COMMIT DROP;
INSERT INTO seed_curated VALUES
 (1,  'Paramol 500mg Tablet',         'Paracetamol 500mg',                  'Hilal Pharma',     '10 x 10',   'Analgesic',      '8961000000011', 3500),
 (2,  'Paramol Syrup 120ml',          'Paracetamol 120mg/5ml',              'Hilal Pharma',     '120 ml',    'Analgesic',      '8961000000028', 9500),
 (3,  'Brufex 400mg Tablet',          'Ibuprofen 400mg',                    'Crescent Labs',    '10 x 10',   'NSAID',          '8961000000035', 6000),
 (4,  'Amoxiclav 625mg Tablet',       'Amoxicillin 500mg + Clavulanic acid 125mg', 'Indus Biotech', '6 tablets', 'Antibiotic', '8961000000042', 48500),
 (5,  'Azimax 500mg Capsule',         'Azithromycin 500mg',                 'Indus Biotech',    '6 capsules','Antibiotic',     '8961000000059', 39000),
 (6,  'Omezol 20mg Capsule',          'Omeprazole 20mg',                    'Crescent Labs',    '14 capsules','Antacid',       '8961000000066', 21000),
 (7,  'Gastrin Suspension 120ml',     'Magnesium hydroxide + Aluminium hydroxide', 'Ravi Pharma', '120 ml', 'Antacid',      '8961000000073', 14500),
 (8,  'Loratin 10mg Tablet',          'Loratadine 10mg',                    'Ravi Pharma',      '10 tablets','Antihistamine',  '8961000000080', 8000),
 (9,  'Cetrin 10mg Tablet',           'Cetirizine 10mg',                    'Hilal Pharma',     '10 tablets','Antihistamine',  '8961000000097', 5500),
 (10, 'Metfor 500mg Tablet',          'Metformin 500mg',                    'Sindh Generics',   '5 x 10',    'Antidiabetic',   '8961000000103', 12000),
 (11, 'Glimer 2mg Tablet',            'Glimepiride 2mg',                    'Sindh Generics',   '2 x 10',    'Antidiabetic',   '8961000000110', 26500),
 (12, 'Amlodip 5mg Tablet',           'Amlodipine 5mg',                     'Crescent Labs',    '3 x 10',    'Antihypertensive','8961000000127', 17500),
 (13, 'Losarten 50mg Tablet',         'Losartan potassium 50mg',            'Indus Biotech',    '2 x 10',    'Antihypertensive','8961000000134', 32000),
 (14, 'Atorva 20mg Tablet',           'Atorvastatin 20mg',                  'Ravi Pharma',      '10 tablets','Lipid lowering', '8961000000141', 29500),
 (15, 'ORS Lemon Sachet',             'Oral rehydration salts',             'Hilal Pharma',     '1 sachet',  'Rehydration',    '8961000000158', 2500),
 (16, 'Vitamin C 500mg Chewable',     'Ascorbic acid 500mg',                'Sindh Generics',   '30 tablets','Supplement',     '8961000000165', 45000),
 (17, 'Calcivit D Tablet',            'Calcium carbonate 1250mg + Vitamin D3 400IU', 'Ravi Pharma', '30 tablets', 'Supplement', '8961000000172', 52000),
 (18, 'Salbu Inhaler 100mcg',         'Salbutamol 100mcg/dose',             'Crescent Labs',    '200 doses', 'Bronchodilator', '8961000000189', 42000),
 (19, 'Dexa Eye Drops 5ml',           'Dexamethasone 0.1% + Neomycin',      'Indus Biotech',    '5 ml',      'Ophthalmic',     '8961000000196', 18500),
 (20, 'Insulin Regular 10ml Vial',    'Human insulin 100IU/ml',             'Sindh Generics',   '10 ml vial','Antidiabetic',   '8961000000202', 125000),
 (21, 'Cough Relief Syrup 100ml',     'Dextromethorphan + Chlorpheniramine','Ravi Pharma',      '100 ml',    'Cough and cold', '8961000000219', 16000),
 (22, 'Zinc Sulphate Syrup 100ml',    'Zinc sulphate 20mg/5ml',             'Hilal Pharma',     '100 ml',    'Supplement',     '8961000000226', 11000),
 (23, 'Antiseptic Liquid 250ml',      NULL,                                 'Clean Home Co',    '250 ml',    'Household',      '8961000000233', 33000),
 (24, 'Surgical Mask (box of 50)',    NULL,                                 'SafeWear',         '50 masks',  'Surgical',       NULL,            90000);

CREATE TEMP TABLE seed_words ON COMMIT DROP AS SELECT
  ARRAY['Cipro','Levo','Clari','Doxy','Metro','Fluco','Ranit','Famo','Pantop','Esome','Diclo','Napro',
        'Tramad','Predni','Montel','Fexo','Sitag','Valsa','Bisop','Rosuv','Clopid','Warf','Levoth','Sertra',
        'Escit','Alpraz','Gaba','Prega','Domper','Ondans'] AS stems,
  ARRAY['Ciprofloxacin','Levofloxacin','Clarithromycin','Doxycycline','Metronidazole','Fluconazole','Ranitidine',
        'Famotidine','Pantoprazole','Esomeprazole','Diclofenac sodium','Naproxen','Tramadol','Prednisolone',
        'Montelukast','Fexofenadine','Sitagliptin','Valsartan','Bisoprolol','Rosuvastatin','Clopidogrel',
        'Warfarin','Levothyroxine','Sertraline','Escitalopram','Alprazolam','Gabapentin','Pregabalin',
        'Domperidone','Ondansetron'] AS salts,
  ARRAY['5mg','10mg','20mg','25mg','50mg','100mg','250mg','500mg'] AS strengths,
  ARRAY['Tablet','Capsule','Syrup 60ml','Injection','Suspension 90ml','Sachet'] AS forms,
  ARRAY['Hilal Pharma','Crescent Labs','Indus Biotech','Ravi Pharma','Sindh Generics'] AS makers,
  ARRAY['Antibiotic','Antacid','Analgesic','Antihistamine','Cardiac','CNS','Antidiabetic','Supplement'] AS categories;

INSERT INTO public.products (id, org_id, name, salt, manufacturer, barcode, pack_size, category, is_active, updated_at)
SELECT pg_temp.sid('product/demo/' || i),
       pg_temp.sid('org/demo'),
       CASE WHEN c.n IS NOT NULL THEN c.name
            ELSE w.stems[1 + i % 30] || ' ' || w.strengths[1 + (i / 30) % 8] || ' ' || w.forms[1 + (i / 240) % 6]
                 || ' (' || i || ')' END,
       CASE WHEN c.n IS NOT NULL THEN c.salt ELSE w.salts[1 + i % 30] || ' ' || w.strengths[1 + (i / 30) % 8] END,
       coalesce(c.maker, w.makers[1 + i % 5]),
       CASE WHEN c.n IS NOT NULL THEN c.barcode
            WHEN i % 10 = 7 THEN NULL
            ELSE '8964' || lpad(i::text, 9, '0') END,
       coalesce(c.pack, (1 + i % 5) || ' x 10'),
       coalesce(c.category, w.categories[1 + i % 8]),
       -- a few products are withdrawn (never deleted)
       NOT (i % 50 = 0),
       timestamptz '2026-01-01 08:00:00+00' + ((i - 1) / 3) * interval '1 second'
FROM generate_series(1, (SELECT products FROM seed_size)) AS i
CROSS JOIN seed_words w
LEFT JOIN seed_curated c ON c.n = i;

-- Base price of each product, for its batches.
CREATE TEMP TABLE seed_price ON COMMIT DROP AS
SELECT i, coalesce(c.price, 1500 + (i * 7919) % 60000 / 50 * 50)::bigint AS price
FROM generate_series(1, (SELECT products FROM seed_size)) AS i
LEFT JOIN seed_curated c ON c.n = i;

-- --- demo pharmacy: batches ----------------------------------------------------------------
-- Batch k of product i. k = 1: good stock, far expiry. k = 2: expired for every fifth product,
-- expiring within a month for every fourth, else far; dearer for every third product. k = 3:
-- empty for every third product. Further k (large sizes) are plain stock.

INSERT INTO public.batches (id, org_id, product_id, batch_no, exp_date, qty_remaining, sale_price_minor,
  currency_code, is_active, updated_at)
SELECT pg_temp.sid('batch/demo/' || p.i || '/' || k),
       pg_temp.sid('org/demo'),
       pg_temp.sid('product/demo/' || p.i),
       'B' || lpad(((p.i * 31 + k * 17) % 100000)::text, 5, '0') || chr(64 + k),
       CASE
         WHEN k = 2 AND p.i % 5 = 0 THEN current_date - (5 + p.i % 60)
         WHEN k = 2 AND p.i % 4 = 0 THEN current_date + (7 + p.i % 21)
         WHEN k = 1 THEN current_date + (120 + (p.i * 37) % 600)
         ELSE current_date + (400 + (p.i * 11 + k) % 500)
       END,
       CASE
         WHEN k = 3 AND p.i % 3 = 0 THEN 0
         WHEN k = 1 THEN 20 + (p.i * 13) % 180
         ELSE 5 + (p.i * 7 + k) % 90
       END,
       p.price + CASE WHEN k = 2 AND p.i % 3 = 0 THEN 500 ELSE 0 END,
       'PKR',
       NOT ((p.i * 3 + k) % 97 = 0),
       timestamptz '2026-01-02 08:00:00+00' + ((((p.i - 1) * per.n + (k - 1))) / 3) * interval '1 second'
FROM seed_price p
CROSS JOIN (SELECT greatest(1, ceil((SELECT batches FROM seed_size)::numeric / greatest(1, (SELECT products FROM seed_size))))::int AS n) per
CROSS JOIN LATERAL generate_series(1, per.n) AS k
WHERE (p.i - 1) * per.n + k <= (SELECT batches FROM seed_size);

-- --- demo pharmacy: customers and their opening balances -----------------------------------

CREATE TEMP TABLE seed_people ON COMMIT DROP AS SELECT
  ARRAY['Ahmed','Ayesha','Usman','Fatima','Hamza','Zainab','Ali','Maryam','Hassan','Sara',
        'Imran','Hina','Farhan','Rabia','Tariq','Saima','Waqas','Amna','Junaid','Iqra'] AS first_names,
  ARRAY['Khan','Malik','Qureshi','Sheikh','Butt','Chaudhry','Raza','Siddiqui','Mirza','Javed'] AS last_names;

INSERT INTO public.parties (id, org_id, type, name, phone, credit_limit_minor, is_active, updated_at)
SELECT pg_temp.sid('party/demo/' || i),
       pg_temp.sid('org/demo'),
       CASE WHEN i % 25 = 0 THEN 'supplier' WHEN i % 10 = 0 THEN 'both' ELSE 'customer' END,
       pp.first_names[1 + i % 20] || ' ' || pp.last_names[1 + (i / 20) % 10]
         || CASE WHEN i > 200 THEN ' ' || i ELSE '' END,
       CASE WHEN i % 6 = 5 THEN NULL ELSE '+92300' || lpad((1000000 + i * 37)::text, 7, '0') END,
       -- no limit, a generous one, a tight one, and every 40th customer may take no credit at all
       CASE WHEN i % 40 = 0 THEN 0
            WHEN i % 3 = 0 THEN NULL
            WHEN i % 3 = 1 THEN 500000
            ELSE 100000 END,
       NOT (i % 33 = 0),
       timestamptz '2026-01-03 08:00:00+00' + ((i - 1) / 3) * interval '1 second'
FROM generate_series(1, (SELECT customers FROM seed_size)) AS i
CROSS JOIN seed_people pp;

INSERT INTO public.customer_ledger (org_id, party_id, entry_type, amount_minor, created_at)
SELECT pg_temp.sid('org/demo'), pg_temp.sid('party/demo/' || i), 'opening',
       1000 + (i * 1237) % 60000, timestamptz '2026-01-03 09:00:00+00'
FROM generate_series(1, (SELECT customers FROM seed_size)) AS i
WHERE i % 4 = 1 AND i % 40 <> 0;

-- One customer paid everything back: opening and payment cancel out, so no debt remains.
INSERT INTO public.customer_ledger (org_id, party_id, entry_type, amount_minor, created_at)
SELECT pg_temp.sid('org/demo'), pg_temp.sid('party/demo/' || i), e.t, e.a, timestamptz '2026-01-04 09:00:00+00'
FROM generate_series(2, 2) AS i, (VALUES ('opening', 25000), ('payment', -25000)) AS e(t, a)
WHERE (SELECT customers FROM seed_size) >= 2;

-- --- demo pharmacy: tax rules --------------------------------------------------------------

INSERT INTO public.tax_rules (id, org_id, name, rate_bps, applies_to, is_active, updated_at) VALUES
 (pg_temp.sid('tax/demo/1'), pg_temp.sid('org/demo'), 'GST 17%',            1700, 'all',       true,  '2026-01-05 08:00:00+00'),
 (pg_temp.sid('tax/demo/2'), pg_temp.sid('org/demo'), 'Medicines exempt',   0,    'medicine',  true,  '2026-01-05 08:00:00+00'),
 (pg_temp.sid('tax/demo/3'), pg_temp.sid('org/demo'), 'Cosmetics 18%',      1800, 'cosmetics', true,  '2026-01-05 08:00:01+00'),
 (pg_temp.sid('tax/demo/4'), pg_temp.sid('org/demo'), 'GST 16% (old rate)', 1600, 'all',       false, '2026-01-05 08:00:02+00');

-- --- the second shop -----------------------------------------------------------------------

INSERT INTO public.products (id, org_id, name, salt, manufacturer, barcode, pack_size, category, is_active, updated_at)
SELECT pg_temp.sid('product/second/' || i), pg_temp.sid('org/second'),
       'Second Shop Item ' || i, 'Salt ' || i, 'Karachi Labs', '8969000000' || lpad(i::text, 3, '0'),
       '1 x 10', 'General', true,
       -- the same times as the demo pharmacy: isolation must come from the shop, not the cursor
       timestamptz '2026-01-01 08:00:00+00' + ((i - 1) / 3) * interval '1 second'
FROM generate_series(1, 8) AS i;

INSERT INTO public.batches (id, org_id, product_id, batch_no, exp_date, qty_remaining, sale_price_minor,
  currency_code, is_active, updated_at)
SELECT pg_temp.sid('batch/second/' || i), pg_temp.sid('org/second'), pg_temp.sid('product/second/' || i),
       'S' || lpad(i::text, 4, '0'), current_date + 365, 100, 1000 * i, 'PKR', true,
       timestamptz '2026-01-02 08:00:00+00' + ((i - 1) / 3) * interval '1 second'
FROM generate_series(1, 8) AS i;

INSERT INTO public.parties (id, org_id, type, name, phone, credit_limit_minor, is_active, updated_at)
SELECT pg_temp.sid('party/second/' || i), pg_temp.sid('org/second'), 'customer',
       'Second Shop Customer ' || i, NULL, 100000, true,
       timestamptz '2026-01-03 08:00:00+00' + (i - 1) * interval '1 second'
FROM generate_series(1, 3) AS i;

INSERT INTO public.customer_ledger (org_id, party_id, entry_type, amount_minor, created_at)
VALUES (pg_temp.sid('org/second'), pg_temp.sid('party/second/1'), 'opening', 7700, '2026-01-03 09:00:00+00');

INSERT INTO public.tax_rules (id, org_id, name, rate_bps, applies_to, is_active, updated_at) VALUES
 (pg_temp.sid('tax/second/1'), pg_temp.sid('org/second'), 'GST 17%', 1700, 'all', true, '2026-01-05 08:00:00+00');

-- --- bookkeeping ---------------------------------------------------------------------------

DELETE FROM app.seed_info;
INSERT INTO app.seed_info (key, value)
SELECT 'size', products || '/' || batches || '/' || customers FROM seed_size;

-- Schema of the stand-in backend. Run by the server as the owner role `app_owner` inside one
-- transaction on an empty database (the server drops and rebuilds everything when this file
-- changes). Shop isolation is PostgreSQL's row-level security: the REST layer runs every query
-- as the caller's role (`anon` or `authenticated`) with the caller's JWT claims set.

CREATE SCHEMA auth;
CREATE SCHEMA app;

-- --- accounts and sessions (served by the Auth endpoints; never exposed through REST) --------

CREATE TABLE auth.users (
  id              uuid PRIMARY KEY,
  email           text UNIQUE,
  phone           text UNIQUE,
  password_hash   text NOT NULL,
  full_name       text NOT NULL DEFAULT '',
  created_at      timestamptz NOT NULL DEFAULT now(),
  last_sign_in_at timestamptz
);

CREATE TABLE auth.sessions (
  id         uuid PRIMARY KEY,
  user_id    uuid NOT NULL REFERENCES auth.users ON DELETE CASCADE,
  created_at timestamptz NOT NULL DEFAULT now(),
  ended_at   timestamptz
);

-- Refresh tokens rotate: using one revokes it and issues its child. Only hashes are stored.
CREATE TABLE auth.refresh_tokens (
  token_hash  text PRIMARY KEY,
  session_id  uuid NOT NULL REFERENCES auth.sessions ON DELETE CASCADE,
  parent_hash text,
  created_at  timestamptz NOT NULL DEFAULT now(),
  revoked_at  timestamptz
);
CREATE INDEX refresh_tokens_parent ON auth.refresh_tokens (parent_hash);

-- The back-office site's own cookie sessions, made by the desktop bridge or the sign-in form.
CREATE TABLE auth.site_sessions (
  id_hash         text PRIMARY KEY,
  user_id         uuid NOT NULL REFERENCES auth.users ON DELETE CASCADE,
  auth_session_id uuid REFERENCES auth.sessions ON DELETE SET NULL,
  created_at      timestamptz NOT NULL DEFAULT now(),
  expires_at      timestamptz NOT NULL
);

-- Claims of the caller, as the REST layer set them for this transaction.
CREATE FUNCTION auth.jwt() RETURNS jsonb LANGUAGE sql STABLE AS $$
  SELECT coalesce(nullif(current_setting('request.jwt.claims', true), ''), '{}')::jsonb
$$;

CREATE FUNCTION auth.uid() RETURNS uuid LANGUAGE sql STABLE AS $$
  SELECT nullif(auth.jwt() ->> 'sub', '')::uuid
$$;

-- --- helpers -------------------------------------------------------------------------------

-- What the current seed holds (its sizes), so a start with another size knows to seed again.
CREATE TABLE app.seed_info (key text PRIMARY KEY, value text NOT NULL);

CREATE FUNCTION app.is_uuid(v text) RETURNS boolean LANGUAGE sql IMMUTABLE AS $$
  SELECT v ~ '^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$'
$$;

-- Raises updated_at on every real change, so the counter's keyset download sees the row again.
-- On insert an explicit value is kept (the seed writes fixed times).
CREATE FUNCTION app.touch_updated_at() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP = 'INSERT' THEN
    NEW.updated_at := coalesce(NEW.updated_at, clock_timestamp());
  ELSIF NEW IS DISTINCT FROM OLD THEN
    -- never equal to or below the old value, even when the clock stands still or goes back
    NEW.updated_at := greatest(clock_timestamp(), OLD.updated_at + interval '1 millisecond');
  END IF;
  RETURN NEW;
END
$$;

-- --- shops and members ---------------------------------------------------------------------

CREATE TABLE public.orgs (
  id              uuid PRIMARY KEY,
  name            text NOT NULL,
  currency_code   text NOT NULL DEFAULT 'PKR' CHECK (currency_code ~ '^[A-Z]{3}$'),
  timezone        text NOT NULL DEFAULT 'Asia/Karachi',
  data_reset_at   timestamptz,
  address         text,
  phone           text,
  receipt_footer  text,
  drug_licence_no text,
  ntn             text,
  strn            text,
  terms_text      text,
  trade_label     text NOT NULL DEFAULT 'Pharmacy',
  edition         text,
  logo_id         uuid,
  invoice_prefix  text NOT NULL DEFAULT 'INV-',
  created_at      timestamptz NOT NULL DEFAULT now(),
  updated_at      timestamptz
);

CREATE TABLE public.org_members (
  id           uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  user_id      uuid NOT NULL REFERENCES auth.users ON DELETE CASCADE,
  org_id       uuid NOT NULL REFERENCES public.orgs ON DELETE CASCADE,
  role         text NOT NULL CHECK (role IN ('owner', 'manager', 'cashier', 'viewer')),
  is_active    boolean NOT NULL DEFAULT true,
  -- a cashier without it may not give a bill discount (enforced by row-level security on bills)
  can_discount boolean NOT NULL DEFAULT true,
  created_at   timestamptz NOT NULL DEFAULT now(),
  UNIQUE (user_id, org_id)
);

-- The caller's shops: every shop of an active membership. Security definer so that policies
-- can call it without seeing org_members through their own policy.
CREATE FUNCTION app.my_org_ids() RETURNS uuid[] LANGUAGE sql STABLE SECURITY DEFINER
SET search_path = pg_catalog, public AS $$
  SELECT coalesce(array_agg(org_id), '{}') FROM public.org_members
  WHERE user_id = auth.uid() AND is_active
$$;

-- Whether the caller may put a bill with this discount on the shop's books.
CREATE FUNCTION app.may_bill(p_org uuid, p_discount bigint) RETURNS boolean LANGUAGE sql STABLE
SECURITY DEFINER SET search_path = pg_catalog, public AS $$
  SELECT EXISTS (
    SELECT 1 FROM public.org_members
    WHERE user_id = auth.uid() AND org_id = p_org AND is_active
      AND role IN ('owner', 'manager', 'cashier')
      AND (p_discount = 0 OR can_discount OR role IN ('owner', 'manager')))
$$;

CREATE TABLE public.bill_formats (
  id         uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  org_id     uuid NOT NULL REFERENCES public.orgs ON DELETE CASCADE,
  doc_type   text NOT NULL,
  look       text,
  show       jsonb,
  updated_at timestamptz,
  UNIQUE (org_id, doc_type)
);

CREATE TABLE public.logos (
  id           uuid PRIMARY KEY,
  org_id       uuid NOT NULL REFERENCES public.orgs ON DELETE CASCADE,
  content_type text NOT NULL,
  data         bytea NOT NULL
);

-- --- catalogue -----------------------------------------------------------------------------

CREATE TABLE public.products (
  id           uuid PRIMARY KEY,
  org_id       uuid NOT NULL REFERENCES public.orgs ON DELETE CASCADE,
  name         text NOT NULL,
  salt         text,
  manufacturer text,
  barcode      text,
  pack_size    text,
  category     text,
  is_active    boolean NOT NULL DEFAULT true,
  updated_at   timestamptz NOT NULL
);
CREATE INDEX products_keyset ON public.products (updated_at, id);
CREATE INDEX products_org ON public.products (org_id);

CREATE TABLE public.batches (
  id               uuid PRIMARY KEY,
  org_id           uuid NOT NULL REFERENCES public.orgs ON DELETE CASCADE,
  product_id       uuid NOT NULL REFERENCES public.products ON DELETE CASCADE,
  batch_no         text NOT NULL,
  exp_date         date NOT NULL,
  qty_remaining    integer NOT NULL DEFAULT 0 CHECK (qty_remaining >= 0),
  sale_price_minor bigint NOT NULL CHECK (sale_price_minor >= 0),
  currency_code    text NOT NULL DEFAULT 'PKR',
  is_active        boolean NOT NULL DEFAULT true,
  updated_at       timestamptz NOT NULL
);
CREATE INDEX batches_keyset ON public.batches (updated_at, id);
CREATE INDEX batches_product ON public.batches (product_id);

CREATE TABLE public.parties (
  id                 uuid PRIMARY KEY,
  org_id             uuid NOT NULL REFERENCES public.orgs ON DELETE CASCADE,
  type               text NOT NULL CHECK (type IN ('customer', 'supplier', 'both')),
  name               text NOT NULL,
  phone              text,
  credit_limit_minor bigint CHECK (credit_limit_minor >= 0),
  is_active          boolean NOT NULL DEFAULT true,
  updated_at         timestamptz NOT NULL
);
CREATE INDEX parties_keyset ON public.parties (updated_at, id);

CREATE TABLE public.tax_rules (
  id         uuid PRIMARY KEY,
  org_id     uuid NOT NULL REFERENCES public.orgs ON DELETE CASCADE,
  name       text NOT NULL,
  rate_bps   integer NOT NULL CHECK (rate_bps >= 0),
  applies_to text NOT NULL,
  is_active  boolean NOT NULL DEFAULT true,
  updated_at timestamptz NOT NULL
);
CREATE INDEX tax_rules_keyset ON public.tax_rules (updated_at, id);

CREATE TRIGGER orgs_touch BEFORE INSERT OR UPDATE ON public.orgs FOR EACH ROW EXECUTE FUNCTION app.touch_updated_at();
CREATE TRIGGER bill_formats_touch BEFORE INSERT OR UPDATE ON public.bill_formats FOR EACH ROW EXECUTE FUNCTION app.touch_updated_at();
CREATE TRIGGER products_touch BEFORE INSERT OR UPDATE ON public.products FOR EACH ROW EXECUTE FUNCTION app.touch_updated_at();
CREATE TRIGGER batches_touch BEFORE INSERT OR UPDATE ON public.batches FOR EACH ROW EXECUTE FUNCTION app.touch_updated_at();
CREATE TRIGGER parties_touch BEFORE INSERT OR UPDATE ON public.parties FOR EACH ROW EXECUTE FUNCTION app.touch_updated_at();
CREATE TRIGGER tax_rules_touch BEFORE INSERT OR UPDATE ON public.tax_rules FOR EACH ROW EXECUTE FUNCTION app.touch_updated_at();

-- --- the shop's books: bills, lines, customer ledger, invoice numbers, problem reports -------

CREATE TABLE public.invoice_counters (
  org_id  uuid PRIMARY KEY REFERENCES public.orgs ON DELETE CASCADE,
  last_no bigint NOT NULL
);

CREATE TABLE public.bills (
  id                uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  org_id            uuid NOT NULL REFERENCES public.orgs,
  client_uuid       uuid NOT NULL,
  invoice_no        text NOT NULL,
  provisional_no    text,
  party_id          uuid REFERENCES public.parties,
  payment_method    text NOT NULL,
  subtotal_minor    bigint NOT NULL,
  discount_minor    bigint NOT NULL,
  total_minor       bigint NOT NULL,
  paid_minor        bigint NOT NULL,
  cash_given_minor  bigint,
  currency_code     text NOT NULL,
  billing_name      text,
  notes             text,
  device_created_at timestamptz,
  created_by        uuid NOT NULL,
  received_at       timestamptz NOT NULL DEFAULT now(),
  UNIQUE (org_id, client_uuid),
  UNIQUE (org_id, invoice_no)
);

CREATE TABLE public.bill_lines (
  id               uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  bill_id          uuid NOT NULL REFERENCES public.bills ON DELETE CASCADE,
  org_id           uuid NOT NULL,
  line_no          integer NOT NULL,
  product_id       uuid NOT NULL,
  batch_id         uuid NOT NULL,
  product_name     text NOT NULL,
  qty              integer NOT NULL,
  unit_price_minor bigint NOT NULL,
  line_total_minor bigint NOT NULL
);
CREATE INDEX bill_lines_bill ON public.bill_lines (bill_id);

-- Positive amounts put the customer in debt (credit sales, opening balances); payments are negative.
CREATE TABLE public.customer_ledger (
  id           bigserial PRIMARY KEY,
  org_id       uuid NOT NULL REFERENCES public.orgs,
  party_id     uuid NOT NULL REFERENCES public.parties,
  bill_id      uuid REFERENCES public.bills,
  entry_type   text NOT NULL CHECK (entry_type IN ('opening', 'credit_sale', 'payment')),
  amount_minor bigint NOT NULL,
  created_at   timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX customer_ledger_org_party ON public.customer_ledger (org_id, party_id);

CREATE TABLE public.bill_problem_reports (
  id            bigserial PRIMARY KEY,
  org_id        uuid,
  user_id       uuid NOT NULL,
  client_uuid   text NOT NULL,
  provisional_no text,
  error         text NOT NULL,
  attempts      integer NOT NULL,
  total_minor   bigint NOT NULL,
  currency      text NOT NULL,
  app_version   text NOT NULL,
  received_at   timestamptz NOT NULL DEFAULT now()
);

-- --- row-level security --------------------------------------------------------------------

ALTER TABLE public.orgs ENABLE ROW LEVEL SECURITY;
ALTER TABLE public.org_members ENABLE ROW LEVEL SECURITY;
ALTER TABLE public.bill_formats ENABLE ROW LEVEL SECURITY;
ALTER TABLE public.products ENABLE ROW LEVEL SECURITY;
ALTER TABLE public.batches ENABLE ROW LEVEL SECURITY;
ALTER TABLE public.parties ENABLE ROW LEVEL SECURITY;
ALTER TABLE public.tax_rules ENABLE ROW LEVEL SECURITY;
ALTER TABLE public.bill_lines ENABLE ROW LEVEL SECURITY;
ALTER TABLE public.customer_ledger ENABLE ROW LEVEL SECURITY;
ALTER TABLE public.logos ENABLE ROW LEVEL SECURITY;
-- Bills are written only by ingest_offline_bill, which runs as this schema's owner; FORCE makes
-- the owner obey the bill policies too, so a member's rights decide whether the bill may land.
ALTER TABLE public.bills ENABLE ROW LEVEL SECURITY;
ALTER TABLE public.bills FORCE ROW LEVEL SECURITY;

CREATE POLICY own_memberships ON public.org_members FOR SELECT TO authenticated
  USING (user_id = (SELECT auth.uid()));
CREATE POLICY member_shop ON public.orgs FOR SELECT TO authenticated
  USING (id = ANY ((SELECT app.my_org_ids())::uuid[]));
CREATE POLICY member_shop ON public.bill_formats FOR SELECT TO authenticated
  USING (org_id = ANY ((SELECT app.my_org_ids())::uuid[]));
CREATE POLICY member_shop ON public.products FOR SELECT TO authenticated
  USING (org_id = ANY ((SELECT app.my_org_ids())::uuid[]));
CREATE POLICY member_shop ON public.batches FOR SELECT TO authenticated
  USING (org_id = ANY ((SELECT app.my_org_ids())::uuid[]));
CREATE POLICY member_shop ON public.parties FOR SELECT TO authenticated
  USING (org_id = ANY ((SELECT app.my_org_ids())::uuid[]));
CREATE POLICY member_shop ON public.tax_rules FOR SELECT TO authenticated
  USING (org_id = ANY ((SELECT app.my_org_ids())::uuid[]));
CREATE POLICY member_shop ON public.bill_lines FOR SELECT TO authenticated
  USING (org_id = ANY ((SELECT app.my_org_ids())::uuid[]));
CREATE POLICY member_shop ON public.customer_ledger FOR SELECT TO authenticated
  USING (org_id = ANY ((SELECT app.my_org_ids())::uuid[]));
CREATE POLICY member_shop ON public.logos FOR SELECT TO authenticated
  USING (org_id = ANY ((SELECT app.my_org_ids())::uuid[]));
CREATE POLICY member_shop ON public.bills FOR SELECT TO authenticated
  USING (org_id = ANY ((SELECT app.my_org_ids())::uuid[]));
CREATE POLICY owner_reads ON public.bills FOR SELECT TO app_owner USING (true);
CREATE POLICY staff_may_bill ON public.bills FOR INSERT TO app_owner
  WITH CHECK (app.may_bill(org_id, discount_minor));

-- --- procedures ----------------------------------------------------------------------------

-- Takes one bill made offline by a counter. Idempotent by (shop, client id): a repeat answers
-- the first invoice number and changes nothing. Every refusal is an exception whose message
-- begins with its code, so the counter can tell a refusal from a passing fault.
CREATE FUNCTION public.ingest_offline_bill(
  p_org_id           text DEFAULT NULL,
  p_client_uuid      text DEFAULT NULL,
  p_lines            jsonb DEFAULT NULL,
  p_discount_minor   bigint DEFAULT 0,
  p_method           text DEFAULT NULL,
  p_paid_minor       bigint DEFAULT NULL,
  p_party_id         text DEFAULT NULL,
  p_created_at       timestamptz DEFAULT NULL,
  p_provisional_no   text DEFAULT NULL,
  p_billing_name     text DEFAULT NULL,
  p_notes            text DEFAULT NULL,
  p_cash_given_minor bigint DEFAULT NULL
) RETURNS jsonb
LANGUAGE plpgsql VOLATILE SECURITY DEFINER
SET search_path = pg_catalog, public, app
AS $$
DECLARE
  c_max_lines    CONSTANT integer := 500;      -- a counter bill is far shorter; bounds the work
  c_max_qty      CONSTANT bigint  := 1000000;  -- units of one line
  c_max_name     CONSTANT integer := 120;      -- customer name typed at the counter
  c_max_notes    CONSTANT integer := 300;      -- remark typed at the counter
  c_max_prov     CONSTANT integer := 40;
  c_max_product  CONSTANT integer := 300;
  v_uid          uuid := auth.uid();
  v_org          uuid;
  v_client       uuid;
  v_party        uuid;
  v_role         text;
  v_currency     text;
  v_prefix       text;
  v_existing     text;
  v_line         jsonb;
  v_no           integer;
  v_qty          bigint;
  v_price        bigint;
  v_line_total   bigint;
  v_product_id   uuid;
  v_batch_id     uuid;
  v_batch        public.batches%ROWTYPE;
  v_product      public.products%ROWTYPE;
  v_subtotal     bigint := 0;
  v_discount     bigint := coalesce(p_discount_minor, 0);
  v_total        bigint;
  v_bill_id      uuid := gen_random_uuid();
  v_counter      bigint;
  v_invoice      text;
  v_batch_ids    uuid[] := '{}';
BEGIN
  IF p_client_uuid IS NULL OR btrim(p_client_uuid) = '' THEN
    RAISE EXCEPTION 'MISSING_CLIENT_UUID: the bill carries no client id';
  END IF;
  IF NOT app.is_uuid(p_client_uuid) THEN
    RAISE EXCEPTION 'MISSING_CLIENT_UUID: the client id is not a UUID';
  END IF;
  v_client := p_client_uuid::uuid;

  IF v_uid IS NULL OR p_org_id IS NULL OR NOT app.is_uuid(p_org_id) THEN
    RAISE EXCEPTION 'NOT_ORG_MEMBER: this login is not a member of the shop';
  END IF;
  v_org := p_org_id::uuid;

  -- One ingest per client id at a time, so two uploads of the same bill cannot both land.
  PERFORM pg_advisory_xact_lock(hashtextextended(v_org::text || '/' || v_client::text, 0));
  -- A repeat is recognised before the rights are checked: a bill that landed but whose answer was
  -- lost comes back as the same bill even when the caller's role has changed since (a counter
  -- sends a bill again until it records an answer). The first answer is given only to the login
  -- that uploaded the bill or to an active member of the shop, never to an outsider.
  SELECT b.invoice_no INTO v_existing FROM public.bills b
   WHERE b.org_id = v_org AND b.client_uuid = v_client
     AND (b.created_by = v_uid
          OR EXISTS (SELECT 1 FROM public.org_members m WHERE m.user_id = v_uid AND m.org_id = v_org AND m.is_active));
  IF FOUND THEN
    RETURN jsonb_build_object('invoice_no', v_existing, 'repeat', true);
  END IF;

  SELECT role INTO v_role FROM public.org_members
   WHERE user_id = v_uid AND org_id = v_org AND is_active;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'NOT_ORG_MEMBER: this login is not an active member of the shop';
  END IF;
  IF v_role NOT IN ('owner', 'manager', 'cashier') THEN
    RAISE EXCEPTION 'NOT_STAFF: the role % may view but not bill', v_role;
  END IF;

  IF p_lines IS NULL OR jsonb_typeof(p_lines) <> 'array' OR jsonb_array_length(p_lines) = 0 THEN
    RAISE EXCEPTION 'EMPTY_CART: the bill has no lines';
  END IF;
  IF jsonb_array_length(p_lines) > c_max_lines THEN
    RAISE EXCEPTION 'FIELD_TOO_LONG: a bill holds at most % lines', c_max_lines;
  END IF;
  IF length(p_billing_name) > c_max_name THEN
    RAISE EXCEPTION 'FIELD_TOO_LONG: the customer name is longer than % characters', c_max_name;
  END IF;
  IF length(p_notes) > c_max_notes THEN
    RAISE EXCEPTION 'FIELD_TOO_LONG: the remark is longer than % characters', c_max_notes;
  END IF;
  IF length(p_provisional_no) > c_max_prov THEN
    RAISE EXCEPTION 'FIELD_TOO_LONG: the provisional number is longer than % characters', c_max_prov;
  END IF;
  IF p_method IS NULL OR p_method NOT IN ('cash', 'card', 'jazzcash', 'easypaisa', 'bank_transfer', 'other') THEN
    RAISE EXCEPTION 'INVALID_PAYMENT: unknown payment method';
  END IF;

  -- First pass: the shape of every line, and the batches to lock.
  FOR v_line, v_no IN SELECT e, o::integer FROM jsonb_array_elements(p_lines) WITH ORDINALITY AS t(e, o) LOOP
    IF jsonb_typeof(v_line) <> 'object' THEN
      RAISE EXCEPTION 'INVALID_QTY: line % is not an object', v_no;
    END IF;
    IF jsonb_typeof(v_line -> 'qty') IS DISTINCT FROM 'number' OR (v_line ->> 'qty')::numeric <> trunc((v_line ->> 'qty')::numeric)
       OR (v_line ->> 'qty')::numeric < 1 OR (v_line ->> 'qty')::numeric > c_max_qty THEN
      RAISE EXCEPTION 'INVALID_QTY: line % has quantity %', v_no, coalesce(left(v_line ->> 'qty', 20), 'none');
    END IF;
    IF jsonb_typeof(v_line -> 'batch_id') IS DISTINCT FROM 'string' OR NOT app.is_uuid(v_line ->> 'batch_id') THEN
      RAISE EXCEPTION 'BATCH_NOT_FOUND: line % names no valid batch', v_no;
    END IF;
    IF jsonb_typeof(v_line -> 'product_id') IS DISTINCT FROM 'string' OR NOT app.is_uuid(v_line ->> 'product_id') THEN
      RAISE EXCEPTION 'BATCH_PRODUCT_MISMATCH: line % names no valid product', v_no;
    END IF;
    IF length(v_line ->> 'product_name') > c_max_product THEN
      RAISE EXCEPTION 'FIELD_TOO_LONG: the product name on line % is too long', v_no;
    END IF;
    v_batch_ids := v_batch_ids || (v_line ->> 'batch_id')::uuid;
  END LOOP;

  -- Lock the batches in one order, so concurrent bills over the same batches never deadlock.
  PERFORM 1 FROM public.batches WHERE id = ANY (v_batch_ids) ORDER BY id FOR UPDATE;

  -- Second pass: each line against the shop's own records.
  FOR v_line, v_no IN SELECT e, o::integer FROM jsonb_array_elements(p_lines) WITH ORDINALITY AS t(e, o) LOOP
    v_qty := (v_line ->> 'qty')::numeric::bigint;
    v_batch_id := (v_line ->> 'batch_id')::uuid;
    v_product_id := (v_line ->> 'product_id')::uuid;
    SELECT * INTO v_batch FROM public.batches WHERE id = v_batch_id AND org_id = v_org AND is_active;
    IF NOT FOUND THEN
      RAISE EXCEPTION 'BATCH_NOT_FOUND: the batch on line % does not exist in this shop', v_no;
    END IF;
    IF v_batch.product_id <> v_product_id THEN
      RAISE EXCEPTION 'BATCH_PRODUCT_MISMATCH: the batch on line % belongs to another product', v_no;
    END IF;
    SELECT * INTO v_product FROM public.products WHERE id = v_product_id AND org_id = v_org AND is_active;
    IF NOT FOUND THEN
      RAISE EXCEPTION 'BATCH_NOT_FOUND: the product on line % does not exist in this shop', v_no;
    END IF;
    IF jsonb_typeof(v_line -> 'unit_price_minor') IS DISTINCT FROM 'number'
       OR (v_line ->> 'unit_price_minor')::numeric <> trunc((v_line ->> 'unit_price_minor')::numeric)
       OR (v_line ->> 'unit_price_minor')::numeric <> v_batch.sale_price_minor THEN
      RAISE EXCEPTION 'PRICE_MISMATCH:%', v_product.name;
    END IF;
    v_price := (v_line ->> 'unit_price_minor')::numeric::bigint;
    IF jsonb_typeof(v_line -> 'line_total_minor') IS DISTINCT FROM 'number'
       OR (v_line ->> 'line_total_minor')::numeric <> (v_qty * v_price)::numeric THEN
      RAISE EXCEPTION 'LINE_TOTAL_MISMATCH: line % should total %', v_no, v_qty * v_price;
    END IF;
    v_line_total := v_qty * v_price;
    v_subtotal := v_subtotal + v_line_total;
  END LOOP;

  IF p_party_id IS NOT NULL THEN
    IF NOT app.is_uuid(p_party_id) THEN
      RAISE EXCEPTION 'PARTY_NOT_FOUND: the customer id is not valid';
    END IF;
    v_party := p_party_id::uuid;
    PERFORM 1 FROM public.parties WHERE id = v_party AND org_id = v_org AND is_active;
    IF NOT FOUND THEN
      RAISE EXCEPTION 'PARTY_NOT_FOUND: the customer does not exist in this shop';
    END IF;
  END IF;

  IF v_discount < 0 OR v_discount > v_subtotal THEN
    RAISE EXCEPTION 'INVALID_AMOUNT: the discount % is outside 0 to %', v_discount, v_subtotal;
  END IF;
  v_total := v_subtotal - v_discount;
  IF p_paid_minor IS NULL OR p_paid_minor < 0 OR p_paid_minor > v_total THEN
    RAISE EXCEPTION 'INVALID_AMOUNT: the paid amount must lie between 0 and %', v_total;
  END IF;
  IF p_paid_minor < v_total AND v_party IS NULL THEN
    RAISE EXCEPTION 'SHORT_PAID_NO_PARTY: % of % paid and no customer named', p_paid_minor, v_total;
  END IF;
  IF p_cash_given_minor IS NOT NULL AND p_cash_given_minor < p_paid_minor THEN
    RAISE EXCEPTION 'INVALID_AMOUNT: the cash given is below the paid amount';
  END IF;

  SELECT currency_code, invoice_prefix INTO v_currency, v_prefix FROM public.orgs WHERE id = v_org;
  INSERT INTO public.invoice_counters AS c (org_id, last_no) VALUES (v_org, 1)
  ON CONFLICT (org_id) DO UPDATE SET last_no = c.last_no + 1
  RETURNING last_no INTO v_counter;
  v_invoice := v_prefix || lpad(v_counter::text, 6, '0');

  -- Subject to the bills policy: a member without the right (say, a discount) is refused here
  -- with PostgreSQL's row-level security error.
  INSERT INTO public.bills (id, org_id, client_uuid, invoice_no, provisional_no, party_id, payment_method,
    subtotal_minor, discount_minor, total_minor, paid_minor, cash_given_minor, currency_code,
    billing_name, notes, device_created_at, created_by)
  VALUES (v_bill_id, v_org, v_client, v_invoice, p_provisional_no, v_party, p_method,
    v_subtotal, v_discount, v_total, p_paid_minor, p_cash_given_minor, v_currency,
    nullif(btrim(p_billing_name), ''), nullif(btrim(p_notes), ''), p_created_at, v_uid);

  INSERT INTO public.bill_lines (bill_id, org_id, line_no, product_id, batch_id, product_name, qty,
    unit_price_minor, line_total_minor)
  SELECT v_bill_id, v_org, o::integer, (e ->> 'product_id')::uuid, (e ->> 'batch_id')::uuid,
    coalesce(e ->> 'product_name', p.name), (e ->> 'qty')::numeric::integer,
    (e ->> 'unit_price_minor')::numeric::bigint, (e ->> 'line_total_minor')::numeric::bigint
  FROM jsonb_array_elements(p_lines) WITH ORDINALITY AS t(e, o)
  JOIN public.products p ON p.id = (e ->> 'product_id')::uuid;

  -- Stock never goes below zero: a counter that sold offline may have sold what was not there.
  UPDATE public.batches b SET qty_remaining = greatest(0, b.qty_remaining - s.qty)
  FROM (SELECT (e ->> 'batch_id')::uuid AS batch_id, sum((e ->> 'qty')::numeric::bigint) AS qty
        FROM jsonb_array_elements(p_lines) AS t(e) GROUP BY 1) s
  WHERE b.id = s.batch_id;

  IF v_party IS NOT NULL AND v_total - p_paid_minor > 0 THEN
    INSERT INTO public.customer_ledger (org_id, party_id, bill_id, entry_type, amount_minor)
    VALUES (v_org, v_party, v_bill_id, 'credit_sale', v_total - p_paid_minor);
  END IF;

  RETURN jsonb_build_object('invoice_no', v_invoice, 'repeat', false);
END
$$;

-- What each customer of the shop owes, one row per customer owing more than 0. Runs as the
-- caller, so row-level security on the ledger keeps other shops out.
CREATE FUNCTION public.get_debtors(p_org_id uuid)
RETURNS TABLE (party_id uuid, balance_minor bigint)
LANGUAGE sql STABLE SECURITY INVOKER
SET search_path = pg_catalog, public
AS $$
  SELECT l.party_id, sum(l.amount_minor)::bigint
  FROM public.customer_ledger l
  WHERE l.org_id = p_org_id
  GROUP BY l.party_id
  HAVING sum(l.amount_minor) > 0
$$;

-- --- privileges ----------------------------------------------------------------------------

REVOKE ALL ON ALL FUNCTIONS IN SCHEMA public, app, auth FROM PUBLIC;
GRANT USAGE ON SCHEMA public, app, auth TO anon, authenticated;
GRANT EXECUTE ON FUNCTION auth.jwt(), auth.uid(), app.my_org_ids(), app.is_uuid(text) TO anon, authenticated;
GRANT SELECT ON public.orgs, public.org_members, public.bill_formats, public.products, public.batches,
  public.parties, public.tax_rules, public.bills, public.bill_lines, public.customer_ledger, public.logos TO authenticated;
GRANT EXECUTE ON FUNCTION public.ingest_offline_bill(text, text, jsonb, bigint, text, bigint, text, timestamptz, text, text, text, bigint) TO authenticated;
GRANT EXECUTE ON FUNCTION public.get_debtors(uuid) TO authenticated;

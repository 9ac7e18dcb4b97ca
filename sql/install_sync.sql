-- Change tracking for rz-tolveki-sync. Run once per database, as a user allowed to create
-- schemas and functions; safe to run again, and running it again upgrades the functions in place:
--   psql -d DBNAME -f install_sync.sql
-- The service itself creates sync.sync_table, sync.synch_deleted_keys and sync.change_log, and
-- installs each served table's change capture (sync.install_capture) on first use, unless
-- createtablesandtriggers is false in its configuration.

CREATE SCHEMA IF NOT EXISTS sync;

-- One key value as the service reads it back exactly: numbers stay JSON numbers unless a double
-- cannot hold them (integers beyond 2^53, decimals of more than 15 significant digits, -0);
-- booleans and strings keep their JSON form; every other value (timestamps, dates, uuid, bytea,
-- float NaN and Infinity, ...) is the JSON string of PostgreSQL's own text for it, which its
-- input reads back for any value, infinity, BC and years beyond 9999 included. The caller pins
-- the settings that text depends on, and the search_path.
-- It runs inside the delete triggers, with the rights of the sync schema's owner, on the key of a
-- table that an application owns: no code that a user can define may run here. Casts are found
-- whatever the search_path, and to_json uses a type's cast to json, so a type that is not built
-- in (an enum, a composite, a range, an array of one, an extension's type) is only ever turned
-- into text by its own output routine, through format('%s'), which only a superuser can define.
-- A domain arrives here as its base type.
CREATE OR REPLACE FUNCTION sync.key_value(value anyelement, category "char") RETURNS json
LANGUAGE plpgsql STABLE AS $$
DECLARE
    number json;
    digits text;
BEGIN
    IF value IS NULL THEN
        RETURN 'null'::json;
    END IF;
    IF pg_typeof(value)::oid >= 16384 THEN
        RETURN to_json(format('%s', value));
    END IF;
    IF category IN ('B', 'S') THEN
        RETURN to_json(value);
    END IF;
    IF category = 'N' THEN
        number := to_json(value);
        IF json_typeof(number) = 'number' AND number::text <> '-0' THEN
            IF number::text ~ '^-?[0-9]+$' THEN
                IF abs(number::text::numeric) <= 9007199254740992 THEN
                    RETURN number;
                END IF;
            ELSE
                digits := regexp_replace(split_part(lower(number::text), 'e', 1), '[^0-9]', '', 'g');
                IF length(trim(both '0' from digits)) <= 15 THEN
                    RETURN number;
                END IF;
            END IF;
        END IF;
    END IF;
    RETURN to_json(value::text);
END
$$;

-- The primary key of row (a row of table relation) as a JSON object with one member per key
-- column. Only the key columns are read, so no other column's content (a json value holding
-- \u0000, a lone surrogate, a large value) can make it fail or cost.
CREATE OR REPLACE FUNCTION sync.key_object(relation oid, row_value anyelement) RETURNS json
LANGUAGE plpgsql STABLE
SET DateStyle = 'ISO, YMD' SET IntervalStyle = 'postgres' SET extra_float_digits = 1
SET bytea_output = 'hex' SET search_path = pg_catalog, sync, pg_temp
AS $$
DECLARE
    members text;
    result json;
BEGIN
    SELECT string_agg(format('%L, sync.key_value(($1).%I, %L)', a.attname, a.attname,
                             t.typcategory), ', ' ORDER BY k.n)
      INTO members
      FROM pg_index i
     CROSS JOIN unnest(i.indkey) WITH ORDINALITY k(attnum, n)
      JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.attnum
      JOIN pg_type t ON t.oid = a.atttypid
     WHERE i.indrelid = relation AND i.indisprimary;
    IF members IS NULL THEN
        RETURN '{}'::json;
    END IF;
    EXECUTE 'SELECT json_build_object(' || members || ')' INTO result USING row_value;
    RETURN result;
END
$$;

-- An earlier version compared the keys in the update trigger, at a catalog lookup per UPDATE.
DROP FUNCTION IF EXISTS sync.key_changed(oid, anyelement, anyelement);

-- Records the primary key of every deleted row in sync.synch_deleted_keys, as a JSON object of
-- the key columns (sync.key_object), and the deletion in sync.change_log.
CREATE OR REPLACE FUNCTION sync.delete_sync_func() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
    deleted_key json := sync.key_object(TG_RELID, OLD);
BEGIN
    INSERT INTO sync.synch_deleted_keys ("schema", "table", keys)
    VALUES (TG_TABLE_SCHEMA, TG_TABLE_NAME, deleted_key);
    PERFORM sync.log_key(TG_RELID, deleted_key);
    RETURN OLD;
END
$$;

-- Marks an updated row as changed now. An UPDATE that assigns modified itself keeps its value:
-- the sync client writes the sender's time, and overwriting it would make every applied row look
-- newly changed and send it back and forth between sites that pull from each other.
CREATE OR REPLACE FUNCTION sync.update_trig_func() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF NEW.modified IS NOT DISTINCT FROM OLD.modified THEN
        NEW.modified := localtimestamp;
    END IF;
    RETURN NEW;
END
$$;

-- Records the old primary key of a row whose UPDATE changed it, exactly as the delete trigger
-- would, so that pullers remove the row under its old key. Runs from the trigger
-- tg_key_<table>, AFTER UPDATE FOR EACH ROW WHEN any key column IS DISTINCT FROM its old value;
-- the condition keeps every other UPDATE free of it.
CREATE OR REPLACE FUNCTION sync.key_change_func() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
    old_key json := sync.key_object(TG_RELID, OLD);
BEGIN
    INSERT INTO sync.synch_deleted_keys ("schema", "table", keys)
    VALUES (TG_TABLE_SCHEMA, TG_TABLE_NAME, old_key);
    PERFORM sync.log_key(TG_RELID, old_key);
    RETURN NULL;
END
$$;

-- The sync tables exist from installation on, so that grants can be given before the first pull
-- and whoever installs owns them (best: the service's own role). The service still creates them
-- in databases installed before this.
CREATE TABLE IF NOT EXISTS sync.sync_table (
    id            serial PRIMARY KEY,
    server_id     varchar(40) NOT NULL,
    "schema"      varchar(40) NOT NULL,
    table_to_sync varchar(40) NOT NULL,
    sync_time     timestamp without time zone NOT NULL DEFAULT now());
CREATE TABLE IF NOT EXISTS sync.synch_deleted_keys (
    id      serial PRIMARY KEY,
    "schema" varchar(40) NOT NULL,
    "table" varchar(40) NOT NULL,
    keys    json NOT NULL,
    deleted timestamp without time zone NOT NULL DEFAULT now());
ALTER TABLE sync.sync_table ADD COLUMN IF NOT EXISTS feed_cursor text;

-- The change feed: one entry for every row written (inserted, updated, deleted, and the old key of
-- a key change) in a captured table, by the writing transaction's id. A puller's cursor is a
-- snapshot; the changes since it are the entries whose transaction it did not see. key holds the
-- key columns' PostgreSQL text in key order; origin the peer that an applying session names in
-- rz_sync.origin. Entries are only appended: the position (txid, id) orders a batch for paging.
CREATE TABLE IF NOT EXISTS sync.change_log (
    relid  regclass NOT NULL,
    txid   xid8 NOT NULL,
    id     bigserial NOT NULL,
    key    text[] NOT NULL,
    origin text);
CREATE INDEX IF NOT EXISTS change_log_relid_txid_id ON sync.change_log (relid, txid, id);
-- Marks of the log's age, one a day (horizon: the xmin of a snapshot taken then). Entries of
-- transactions below a trimmed mark are gone: a cursor that had not seen them all has expired.
CREATE TABLE IF NOT EXISTS sync.change_log_marks (
    taken   timestamp with time zone NOT NULL DEFAULT now(),
    horizon xid8 NOT NULL,
    trimmed boolean NOT NULL DEFAULT false);

-- Logs a key that sync.key_object built (a deleted row, the old key of a key change) as the
-- capture logs the keys of written rows: its members' texts in key order.
CREATE OR REPLACE FUNCTION sync.log_key(relation oid, key_json json) RETURNS void
LANGUAGE sql AS $$
    INSERT INTO sync.change_log (relid, txid, key, origin)
    SELECT relation, pg_current_xact_id(), ARRAY(SELECT value FROM json_each_text(key_json)),
           current_setting('rz_sync.origin', true)
$$;

-- The functions that record deleted keys run with their owner's rights, so an application role
-- that changes a synchronised table needs no grant on schema sync; they only ever insert the key
-- of the row their trigger fired for, built without code a user can define (sync.key_value). The
-- update trigger touches nothing of schema sync and runs with the rights of whoever updates, so
-- that the assignment to modified (a cast, should its type be an application's) never runs with
-- the owner's. The fixed search_path keeps the caller's objects (temporary ones included, searched
-- last) out of their name lookups.
ALTER FUNCTION sync.delete_sync_func() SECURITY DEFINER SET search_path = pg_catalog, sync, pg_temp;
ALTER FUNCTION sync.update_trig_func() SECURITY INVOKER SET search_path = pg_catalog, sync, pg_temp;
ALTER FUNCTION sync.key_change_func() SECURITY DEFINER SET search_path = pg_catalog, sync, pg_temp;

-- Pages of deleted keys are read by table in (deleted, id) order; the index keeps every page as
-- cheap as the first while the table grows.
CREATE INDEX IF NOT EXISTS synch_deleted_keys_table_deleted_id
    ON sync.synch_deleted_keys ("table", deleted, id);

ALTER FUNCTION sync.log_key(oid, json) SECURITY DEFINER SET search_path = pg_catalog, sync, pg_temp;

-- Types whose text does not depend on a session's settings. The capture of a table keyed by
-- another type pins those settings, at the cost of setting them on every call.
CREATE OR REPLACE FUNCTION sync.key_text_is_plain(type oid) RETURNS boolean
LANGUAGE sql IMMUTABLE AS $$
    SELECT type IN ('int2'::regtype, 'int4'::regtype, 'int8'::regtype, 'numeric'::regtype,
                    'text'::regtype, 'varchar'::regtype, 'bpchar'::regtype, 'uuid'::regtype,
                    'bool'::regtype, 'name'::regtype, 'oid'::regtype, 'char'::regtype)
$$;

-- Installs the change capture of relation: a function of its own, sync.capture_<oid>, run by the
-- triggers tg_sync BEFORE UPDATE and tg_sync_insert AFTER INSERT, FOR EACH ROW (each row written
-- fires one of them; an INSERT ... ON CONFLICT that writes nothing fires neither, so that a row
-- an applying session finds equal is not logged and not sent on), which
--   - marks an updated row as changed now, as sync.update_trig_func does, unless the UPDATE
--     assigns modified itself, and never earlier than the row's present modified;
--   - records the old key of an UPDATE that changes the key, as sync.key_change_func does;
--   - logs the row's key in sync.change_log;
-- and the delete trigger tg_del_<table> where the table has none. The table's triggers of
-- sync.update_trig_func and sync.key_change_func are dropped: one trigger call a row does their
-- work. Where modified is not of a built-in time type the capture leaves it alone and the update
-- trigger stays, since assigning it could run an application's code with the capture owner's
-- rights. Run it again after the primary key changes; safe to run twice.
--
-- The capture runs with the rights of its owner, so that an application role needs no grant on
-- schema sync. It pins no search_path, which would cost a setting on every row: every name in it
-- is qualified, every operator is written OPERATOR(pg_catalog.x), and a key of a type that is not
-- built in is turned into text by its output routine (format).
CREATE OR REPLACE FUNCTION sync.install_capture(relation regclass) RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, sync, pg_temp SET client_min_messages = warning AS $install$
DECLARE
    capture text := format('sync.%I', 'capture_' || relation::oid);
    new_texts text;
    old_texts text;
    key_changed text;
    plain_keys boolean;
    modified_type oid;
    stamps boolean;
    stamp text := '';
    unit text;
    settings text := '';
    old_trigger name;
BEGIN
    SELECT string_agg(replace(t.expr, '$row', 'NEW'), ', ' ORDER BY t.n),
           string_agg(replace(t.expr, '$row', 'OLD'), ', ' ORDER BY t.n),
           string_agg(format('%s OPERATOR(pg_catalog.<>) %s', replace(t.expr, '$row', 'NEW'),
                             replace(t.expr, '$row', 'OLD')), ' OR ' ORDER BY t.n),
           bool_and(sync.key_text_is_plain(t.atttypid))
      INTO new_texts, old_texts, key_changed, plain_keys
      FROM (SELECT k.n, a.atttypid,
                   CASE WHEN a.atttypid < 16384 THEN format('($row.%I)::text', a.attname)
                        ELSE format('pg_catalog.format(''%%s'', $row.%I)', a.attname) END AS expr
              FROM pg_index i
             CROSS JOIN unnest(i.indkey) WITH ORDINALITY k(attnum, n)
              JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.attnum
             WHERE i.indrelid = relation AND i.indisprimary) t;
    IF new_texts IS NULL THEN
        RAISE EXCEPTION 'table % has no primary key', relation;
    END IF;
    SELECT atttypid INTO modified_type FROM pg_attribute
     WHERE attrelid = relation AND attname = 'modified' AND attnum > 0 AND NOT attisdropped;
    IF modified_type IS NULL THEN
        RAISE EXCEPTION 'table % has no modified column', relation;
    END IF;
    stamps := modified_type IN ('timestamp'::regtype, 'timestamptz'::regtype);
    IF stamps THEN
        -- The stamp is the transaction's start: of two transactions updating one row, the one
        -- that waited for the other's lock and commits last may have started first. A stamp that
        -- would not lie after the row's present one is its successor by one unit of the column's
        -- precision instead, so that a row's modified only grows and no puller keeps the earlier
        -- version as the newer one.
        SELECT CASE WHEN atttypmod BETWEEN 0 AND 5 THEN (10.0 ^ (-atttypmod))::text || ' seconds'
                    ELSE '1 microsecond' END
          INTO unit FROM pg_attribute
         WHERE attrelid = relation AND attname = 'modified' AND attnum > 0 AND NOT attisdropped;
        stamp := 'IF (NEW.modified IS NULL AND OLD.modified IS NULL)'
              || ' OR NEW.modified OPERATOR(pg_catalog.=) OLD.modified THEN'
              || ' NEW.modified := localtimestamp;'
              || ' IF NEW.modified OPERATOR(pg_catalog.<=) OLD.modified THEN'
              || format(' NEW.modified := OLD.modified OPERATOR(pg_catalog.+) interval %L;', unit)
              || ' END IF; END IF;';
    END IF;
    IF NOT plain_keys THEN
        settings := 'SET DateStyle = ''ISO, YMD'' SET IntervalStyle = ''postgres'''
                 || ' SET extra_float_digits = 3 SET bytea_output = ''hex''';
    END IF;
    EXECUTE format($body$
CREATE OR REPLACE FUNCTION %1$s() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER %2$s AS $capture$
BEGIN
    IF TG_OP OPERATOR(pg_catalog.=) 'UPDATE' THEN
        %3$s
        IF %4$s THEN
            INSERT INTO sync.synch_deleted_keys ("schema", "table", keys)
            VALUES (TG_TABLE_SCHEMA, TG_TABLE_NAME, sync.key_object(TG_RELID, OLD));
            INSERT INTO sync.change_log (relid, txid, key, origin)
            VALUES (TG_RELID, pg_catalog.pg_current_xact_id(), ARRAY[%5$s],
                    pg_catalog.current_setting('rz_sync.origin', true));
        END IF;
    END IF;
    INSERT INTO sync.change_log (relid, txid, key, origin)
    VALUES (TG_RELID, pg_catalog.pg_current_xact_id(), ARRAY[%6$s],
            pg_catalog.current_setting('rz_sync.origin', true));
    RETURN NEW;
END
$capture$$body$, capture, settings, stamp, key_changed, old_texts, new_texts);
    EXECUTE format('COMMENT ON FUNCTION %s() IS %L', capture,
                   'change capture of ' || relation::text || ' (sync.install_capture)');
    EXECUTE format('DROP TRIGGER IF EXISTS tg_sync ON %s', relation);
    EXECUTE format('DROP TRIGGER IF EXISTS tg_sync_insert ON %s', relation);
    EXECUTE format('CREATE TRIGGER tg_sync BEFORE UPDATE ON %s FOR EACH ROW'
                   ' EXECUTE FUNCTION %s()', relation, capture);
    EXECUTE format('CREATE TRIGGER tg_sync_insert AFTER INSERT ON %s FOR EACH ROW'
                   ' EXECUTE FUNCTION %s()', relation, capture);
    FOR old_trigger IN
        SELECT g.tgname FROM pg_trigger g
         WHERE g.tgrelid = relation
           AND (g.tgfoid = 'sync.key_change_func()'::regprocedure
                OR (stamps AND g.tgfoid = 'sync.update_trig_func()'::regprocedure))
    LOOP
        EXECUTE format('DROP TRIGGER %I ON %s', old_trigger, relation);
    END LOOP;
    IF NOT stamps AND NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgrelid = relation
                                     AND tgfoid = 'sync.update_trig_func()'::regprocedure) THEN
        EXECUTE format('CREATE TRIGGER %I BEFORE UPDATE ON %s FOR EACH ROW'
                       ' EXECUTE FUNCTION sync.update_trig_func()',
                       'tg_upd_' || replace(relation::text, '.', '_'), relation);
    END IF;
    IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgrelid = relation
                      AND tgfoid = 'sync.delete_sync_func()'::regprocedure) THEN
        EXECUTE format('CREATE TRIGGER %I BEFORE DELETE ON %s FOR EACH ROW'
                       ' EXECUTE FUNCTION sync.delete_sync_func()',
                       'tg_del_' || replace(relation::text, '.', '_'), relation);
    END IF;
END
$install$;

-- Change tracking for rz-tolveki-sync. Run once per database, as a user allowed to create
-- schemas and functions; safe to run again, and running it again upgrades the functions in place:
--   psql -d DBNAME -f install_sync.sql
-- The service itself creates sync.sync_table, sync.synch_deleted_keys and the per-table
-- triggers tg_upd_<table>, tg_key_<table> and tg_del_<table> on first use (unless createtablesandtriggers is
-- false in its configuration).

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
-- the key columns (sync.key_object).
CREATE OR REPLACE FUNCTION sync.delete_sync_func() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO sync.synch_deleted_keys ("schema", "table", keys)
    VALUES (TG_TABLE_SCHEMA, TG_TABLE_NAME, sync.key_object(TG_RELID, OLD));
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
BEGIN
    INSERT INTO sync.synch_deleted_keys ("schema", "table", keys)
    VALUES (TG_TABLE_SCHEMA, TG_TABLE_NAME, sync.key_object(TG_RELID, OLD));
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

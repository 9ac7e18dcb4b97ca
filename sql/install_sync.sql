-- Change tracking for rz-tolveki-sync. Run once per database, as a user allowed to create
-- schemas and functions; safe to run again:
--   psql -d DBNAME -f install_sync.sql
-- The service itself creates sync.sync_table, sync.synch_deleted_keys and the per-table
-- triggers tg_upd_<table> and tg_del_<table> on first use (unless createtablesandtriggers is
-- false in its configuration).

CREATE SCHEMA IF NOT EXISTS sync;

-- Records the primary key of every deleted row in sync.synch_deleted_keys, as a JSON object of
-- the key columns. Numbers stay JSON numbers unless a double cannot hold them exactly (integers
-- beyond 2^53, decimals of more than 15 significant digits): those are stored as strings of their
-- exact text, the form the service exports such values in.
CREATE OR REPLACE FUNCTION sync.delete_sync_func() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
    key_columns text[];
    key_values json;
BEGIN
    SELECT array_agg(a.attname::text)
      INTO key_columns
      FROM pg_index i
      JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = ANY (i.indkey)
     WHERE i.indrelid = TG_RELID AND i.indisprimary;

    SELECT json_object_agg(e.key,
               CASE WHEN json_typeof(e.value) <> 'number' THEN e.value
                    WHEN e.value::text ~ '^-?[0-9]+$' THEN
                        CASE WHEN abs(e.value::text::numeric) <= 9007199254740992 THEN e.value
                             ELSE to_json(e.value::text) END
                    WHEN length(trim(both '0' from regexp_replace(
                             split_part(lower(e.value::text), 'e', 1), '[^0-9]', '', 'g'))) <= 15
                        THEN e.value
                    ELSE to_json(e.value::text) END)
      INTO key_values
      FROM json_each(row_to_json(OLD)) e
     WHERE e.key = ANY (key_columns);

    INSERT INTO sync.synch_deleted_keys ("schema", "table", keys)
    VALUES (TG_TABLE_SCHEMA, TG_TABLE_NAME, COALESCE(key_values, '{}'::json));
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

-- The trigger functions run with their owner's rights, so an application role that changes a
-- synchronised table needs no grant on schema sync. The fixed search_path keeps the caller's
-- objects (temporary ones included, searched last) out of their name lookups.
ALTER FUNCTION sync.delete_sync_func() SECURITY DEFINER SET search_path = pg_catalog, sync, pg_temp;
ALTER FUNCTION sync.update_trig_func() SECURITY DEFINER SET search_path = pg_catalog, sync, pg_temp;

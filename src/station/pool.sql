-- The pool of node IDs of a production line whose stations run on several
-- PCs: the address ranges, and one row for every board that received an
-- address from them.  The database keeps the pool's promise whatever a
-- station PC sends: the stations may only read the tables, and write through
-- the functions below, which give each address once, in its range, and
-- change a board's result only from IN FLIGHT, for the station that took it.
--
-- Applied by the line's administrator, as a role that may create tables and
-- roles (the functions run with that role's rights):
--     psql -X -v ON_ERROR_STOP=1 -d vornak -f /usr/share/vornak/pool.sql
-- It makes a new pool, or upgrades one made by an earlier pool.sql, rows and
-- ranges kept; run again it changes nothing.  Old data that breaks a rule of
-- the new pool (ranges that share addresses, boards past their range's
-- next_id) makes it refuse as a whole, naming them.
-- Then a range (the first address and the end address, which is never
-- programmed; the two share their first three bytes):
--     INSERT INTO vornak_range (name, next_id, end_id)
--         VALUES ('line-1', '02:a0:b1:00:00:01', '02:a0:b1:ff:ff:ff');
-- and a login role for the stations in the group vornak_station:
--     CREATE ROLE station_pc LOGIN PASSWORD '...' IN ROLE vornak_station;

BEGIN;

-- The groups: vornak_station takes addresses and writes the boards' results;
-- vornak_report reads.  Roles belong to the whole server, so they are made
-- only when missing (a second database of the same server shares them).
DO $$
BEGIN
    IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'vornak_station') THEN
        CREATE ROLE vornak_station NOLOGIN;
    END IF;
    IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'vornak_report') THEN
        CREATE ROLE vornak_report NOLOGIN;
    END IF;
END
$$;

-- first_id is the range's first address, next_id the address the next board
-- receives; end_id is never given out.  A take advances next_id by one in
-- its last three bytes (a 24-bit counter) until it reaches end_id; an
-- address whose last three bytes are ff:ff:ff is never given out either
-- (the counter would wrap).  An INSERT that leaves out first_id starts the
-- range at its next_id.
CREATE TABLE IF NOT EXISTS vornak_range (
    name    text    PRIMARY KEY,
    next_id macaddr NOT NULL,
    end_id  macaddr NOT NULL,
    CONSTRAINT vornak_range_one_block CHECK (trunc(next_id) = trunc(end_id)),
    CONSTRAINT vornak_range_in_order CHECK (next_id <= end_id)
);

-- One row per address given out.  result: IN FLIGHT from the commit that
-- gives the address to a station (before the board's first EEPROM write)
-- until the board is verified (PASS) or failed (FAIL); INTERRUPTED when the
-- station stopped while it was programming the board (its next run finds
-- its record of the board and says so).  A row left IN FLIGHT that no run
-- turns INTERRUPTED belongs to a station that stopped before it had recorded
-- the board: no board carries that address, and it is never given again;
-- that station's next run turns it UNUSED.  station is the station's name,
-- station_key the key of its folder (5823.key), login_role the role it
-- logged in as; image
-- is the SHA-256 (hexadecimal) of the bytes programmed, version the station
-- program's version.
CREATE TABLE IF NOT EXISTS vornak_board (
    node_id    macaddr PRIMARY KEY,
    range_name text    NOT NULL REFERENCES vornak_range ON UPDATE CASCADE,
    station    text,
    pci        text,
    part       text,
    image      text,
    version    text,
    started    timestamptz,
    finished   timestamptz,
    result     text    NOT NULL DEFAULT 'IN FLIGHT',
    CONSTRAINT vornak_board_result CHECK (result IN ('IN FLIGHT', 'PASS', 'FAIL', 'INTERRUPTED'))
);

-- What an earlier pool.sql did not make.  A range's first address is the
-- lower of its lowest board and its next_id.
ALTER TABLE vornak_range ADD COLUMN IF NOT EXISTS first_id macaddr;
ALTER TABLE vornak_board ADD COLUMN IF NOT EXISTS station_key text;
ALTER TABLE vornak_board ADD COLUMN IF NOT EXISTS login_role text;
ALTER TABLE vornak_board DROP CONSTRAINT IF EXISTS vornak_board_result;
ALTER TABLE vornak_board ADD CONSTRAINT vornak_board_result
    CHECK (result IN ('IN FLIGHT', 'PASS', 'FAIL', 'INTERRUPTED', 'UNUSED'));
UPDATE vornak_range AS r
   SET first_id = least(r.next_id, (SELECT b.node_id FROM vornak_board AS b
                                     WHERE b.range_name = r.name ORDER BY b.node_id LIMIT 1))
 WHERE r.first_id IS NULL;

CREATE OR REPLACE FUNCTION vornak_range_first() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF NEW.first_id IS NULL THEN
        NEW.first_id := NEW.next_id;
    END IF;
    RETURN NEW;
END
$$;
CREATE OR REPLACE TRIGGER vornak_range_first BEFORE INSERT ON vornak_range
    FOR EACH ROW EXECUTE FUNCTION vornak_range_first();

-- Old data the new rules refuse, named, before any of them is added.
DO $$
DECLARE
    named text;
BEGIN
    SELECT string_agg(format('%s and %s', a.name, b.name), ', ' ORDER BY a.name, b.name) INTO named
      FROM vornak_range AS a JOIN vornak_range AS b ON a.name < b.name
     WHERE a.first_id < a.end_id AND b.first_id < b.end_id AND a.first_id < b.end_id AND b.first_id < a.end_id;
    IF named IS NOT NULL THEN
        RAISE EXCEPTION 'pool.sql: these ranges share addresses: %; mend them, then apply pool.sql again', named;
    END IF;
    SELECT string_agg(format('%s (range %s)', b.node_id, b.range_name), ', ' ORDER BY b.node_id) INTO named
      FROM vornak_board AS b JOIN vornak_range AS r ON r.name = b.range_name
     WHERE b.node_id >= r.next_id OR trunc(b.node_id) <> trunc(r.next_id);
    IF named IS NOT NULL THEN
        RAISE EXCEPTION 'pool.sql: these boards lie past the next_id of their range: %; mend them, then apply pool.sql again', named;
    END IF;
END
$$;

ALTER TABLE vornak_range ALTER COLUMN first_id SET NOT NULL;

-- [first_id, end_id) of one range shares no address with another's, for
-- the administrator too; adjacent ranges are fine.
DO $$
BEGIN
    IF NOT EXISTS (SELECT FROM pg_type WHERE typname = 'vornak_addresses'
                     AND typnamespace = current_schema()::regnamespace) THEN
        CREATE TYPE vornak_addresses AS RANGE (subtype = macaddr);
    END IF;
    IF NOT EXISTS (SELECT FROM pg_constraint WHERE conname = 'vornak_range_from_first'
                     AND conrelid = 'vornak_range'::regclass) THEN
        ALTER TABLE vornak_range
            ADD CONSTRAINT vornak_range_from_first CHECK (trunc(first_id) = trunc(end_id) AND first_id <= next_id),
            ADD CONSTRAINT vornak_range_apart EXCLUDE USING gist (vornak_addresses(first_id, end_id) WITH &&);
    END IF;
END
$$;

-- The reports' questions: the boards of a shift, the rows left in flight.
CREATE INDEX IF NOT EXISTS vornak_board_started ON vornak_board (started);
CREATE INDEX IF NOT EXISTS vornak_board_range ON vornak_board (range_name);
CREATE INDEX IF NOT EXISTS vornak_board_in_flight ON vornak_board (station, started) WHERE result = 'IN FLIGHT';
CREATE INDEX IF NOT EXISTS vornak_board_key_in_flight ON vornak_board (station_key, started)
    WHERE result = 'IN FLIGHT';

-- What the stations may write, each a function that runs with its owner's
-- rights.  A row of a station is one of its key and its login role; a row
-- from before the keys were kept is the station's by its name (and its
-- login role, where that was kept).  Every commit waits for the disk (and a
-- synchronous standby), whatever the session says.
CREATE OR REPLACE FUNCTION vornak_ours(b vornak_board, p_station text, p_key text)
RETURNS boolean LANGUAGE sql STABLE AS $$
    SELECT CASE WHEN b.station_key IS NULL
                THEN b.station = p_station AND coalesce(b.login_role, session_user) = session_user
                ELSE b.station_key = p_key AND b.login_role = session_user END
$$;

-- The range's next address to a board, its row IN FLIGHT; NULL when the
-- range has reached its end (or there is none of that name).
CREATE OR REPLACE FUNCTION vornak_take(p_range text, p_station text, p_key text, p_pci text, p_part text)
RETURNS macaddr LANGUAGE plpgsql SECURITY DEFINER AS $$
DECLARE
    taken macaddr;
BEGIN
    PERFORM set_config('synchronous_commit', 'on', true);
    SELECT r.next_id INTO taken FROM vornak_range AS r
     WHERE r.name = p_range AND r.next_id <> r.end_id
       AND right(replace(r.next_id::text, ':', ''), 6) <> 'ffffff'
       FOR UPDATE;
    IF NOT FOUND THEN
        RETURN NULL;
    END IF;
    UPDATE vornak_range AS r
       SET next_id = (left(replace(taken::text, ':', ''), 6) ||
           lpad(to_hex(('x' || right(replace(taken::text, ':', ''), 6))::bit(24)::int + 1), 6, '0'))::macaddr
     WHERE r.name = p_range;
    INSERT INTO vornak_board AS b (node_id, range_name, station, station_key, login_role, pci, part, started, result)
        VALUES (taken, p_range, p_station, p_key, session_user, p_pci, p_part, now(), 'IN FLIGHT');
    RETURN taken;
END
$$;

-- A board's result, PASS or FAIL, on its row while it is IN FLIGHT; the
-- row's result and image as they are afterwards (none: no such row of this
-- station).
CREATE OR REPLACE FUNCTION vornak_result(p_node macaddr, p_station text, p_key text, p_result text, p_image text, p_version text)
RETURNS TABLE (result text, image text) LANGUAGE plpgsql SECURITY DEFINER AS $$
BEGIN
    PERFORM set_config('synchronous_commit', 'on', true);
    IF p_result NOT IN ('PASS', 'FAIL') THEN
        RAISE EXCEPTION 'a board''s result is PASS or FAIL';
    END IF;
    UPDATE vornak_board AS b
       SET result = p_result, finished = now(), image = p_image,
           version = p_version
     WHERE b.node_id = p_node AND b.result = 'IN FLIGHT' AND vornak_ours(b, p_station, p_key);
    RETURN QUERY SELECT b.result, b.image FROM vornak_board AS b
                  WHERE b.node_id = p_node AND vornak_ours(b, p_station, p_key);
END
$$;

-- A record of a stopped run: its row IN FLIGHT turns INTERRUPTED.  What the
-- row held before: IN FLIGHT when this call turned it, its result otherwise;
-- 'ANOTHER STATION' for a row of another station (left as it is); none when
-- the pool never gave the address out.
CREATE OR REPLACE FUNCTION vornak_interrupted(p_node macaddr, p_station text, p_key text)
RETURNS text LANGUAGE plpgsql SECURITY DEFINER AS $$
DECLARE
    held vornak_board;
BEGIN
    PERFORM set_config('synchronous_commit', 'on', true);
    SELECT * INTO held FROM vornak_board AS b WHERE b.node_id = p_node FOR UPDATE;
    IF NOT FOUND THEN
        RETURN NULL;
    END IF;
    IF NOT coalesce(vornak_ours(held, p_station, p_key), false) THEN
        RETURN 'ANOTHER STATION';
    END IF;
    IF held.result <> 'IN FLIGHT' THEN
        RETURN held.result;
    END IF;
    UPDATE vornak_board AS b SET result = 'INTERRUPTED', finished = now()
     WHERE b.node_id = p_node;
    RETURN 'IN FLIGHT';
END
$$;

-- A station's rows left IN FLIGHT by its runs that stopped between their
-- take and their record (no record names them: the run that calls this has
-- just settled its record): no board carries their addresses.  How many
-- turned UNUSED.
CREATE OR REPLACE FUNCTION vornak_unused(p_key text)
RETURNS integer LANGUAGE plpgsql SECURITY DEFINER AS $$
DECLARE
    turned integer;
BEGIN
    PERFORM set_config('synchronous_commit', 'on', true);
    UPDATE vornak_board AS b SET result = 'UNUSED', finished = now()
     WHERE b.station_key = p_key AND b.login_role = session_user AND b.result = 'IN FLIGHT';
    GET DIAGNOSTICS turned = ROW_COUNT;
    RETURN turned;
END
$$;

-- The standbys streaming from this server, and how many of them confirm a
-- commit before it is reported (synchronous, or of a quorum): a failover to
-- an asynchronous standby may lose takes that were reported, and give their
-- addresses again.  pg_stat_replication shows its rows only to a role with
-- pg_read_all_stats: the role that applies pool.sql (the function runs with
-- its rights) needs it, or superuser.
CREATE OR REPLACE FUNCTION vornak_standbys(OUT streaming integer, OUT synchronous integer)
LANGUAGE sql STABLE SECURITY DEFINER AS $$
    SELECT count(*)::integer, (count(*) FILTER (WHERE sync_state IN ('sync', 'quorum')))::integer
      FROM pg_stat_replication WHERE state = 'streaming'
$$;

-- The functions find only pg_catalog's names and the pool's, never a name a
-- session put before them.
DO $$
BEGIN
    EXECUTE format('ALTER FUNCTION vornak_take(text, text, text, text, text) '
                   'SET search_path = pg_catalog, %I, pg_temp', current_schema());
    EXECUTE format('ALTER FUNCTION vornak_result(macaddr, text, text, text, text, text) '
                   'SET search_path = pg_catalog, %I, pg_temp', current_schema());
    EXECUTE format('ALTER FUNCTION vornak_interrupted(macaddr, text, text) '
                   'SET search_path = pg_catalog, %I, pg_temp', current_schema());
    EXECUTE format('ALTER FUNCTION vornak_unused(text) SET search_path = pg_catalog, %I, pg_temp', current_schema());
    EXECUTE format('ALTER FUNCTION vornak_standbys() SET search_path = pg_catalog, %I, pg_temp', current_schema());
    EXECUTE format('ALTER FUNCTION vornak_ours(vornak_board, text, text) SET search_path = pg_catalog, %I, pg_temp',
                   current_schema());
END
$$;

-- A station reads the ranges and the boards, and writes only through the
-- functions: no range is created, moved, ended or removed, no board added,
-- rewritten or forgotten.
REVOKE ALL ON vornak_range, vornak_board FROM PUBLIC, vornak_station;
GRANT SELECT ON vornak_range, vornak_board TO vornak_station;
GRANT SELECT ON vornak_range, vornak_board TO vornak_report;
REVOKE ALL ON FUNCTION vornak_take(text, text, text, text, text),
    vornak_result(macaddr, text, text, text, text, text), vornak_interrupted(macaddr, text, text),
    vornak_unused(text), vornak_ours(vornak_board, text, text), vornak_standbys() FROM PUBLIC;
GRANT EXECUTE ON FUNCTION vornak_take(text, text, text, text, text),
    vornak_result(macaddr, text, text, text, text, text), vornak_interrupted(macaddr, text, text),
    vornak_unused(text), vornak_ours(vornak_board, text, text), vornak_standbys() TO vornak_station;

COMMIT;

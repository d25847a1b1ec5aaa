-- The pool.sql of the first pool, before the stations wrote through functions:
-- the pools it made are what pool.sql upgrades (tests/pool/schema.cpp).
-- The pool of node IDs of a production line whose stations run on several
-- PCs: the address ranges, and one row for every board that received an
-- address from them.  The database's primary key on vornak_board is the last
-- word on uniqueness: a station programs a board only with an address whose
-- row it has committed.
--
-- Applied once by the line's administrator, as a role that may create tables
-- and roles:
--     psql -X -v ON_ERROR_STOP=1 -d vornak -f /usr/share/vornak/pool.sql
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

-- next_id is the address the next board receives; end_id is never given
-- out.  A station advances next_id by one in its last three bytes (a 24-bit
-- counter) until it reaches end_id; an address whose last three bytes are
-- ff:ff:ff is never given out either (the counter would wrap).
CREATE TABLE vornak_range (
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
-- the board: no board carries that address, and it is never given again.
-- image is the SHA-256 (hexadecimal) of the bytes programmed, version the
-- station program's version.
CREATE TABLE vornak_board (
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

-- The reports' questions: the boards of a shift, the rows left in flight.
CREATE INDEX vornak_board_started ON vornak_board (started);
CREATE INDEX vornak_board_range ON vornak_board (range_name);
CREATE INDEX vornak_board_in_flight ON vornak_board (station, started) WHERE result = 'IN FLIGHT';

-- A station may read the ranges and move next_id on, add boards and write
-- their outcome; nothing else (no range is created, ended or removed, no
-- board forgotten).
REVOKE ALL ON vornak_range, vornak_board FROM PUBLIC;
GRANT SELECT, UPDATE (next_id) ON vornak_range TO vornak_station;
GRANT SELECT, INSERT (node_id, range_name, station, pci, part, started, result),
      UPDATE (result, finished, image, version) ON vornak_board TO vornak_station;
GRANT SELECT ON vornak_range, vornak_board TO vornak_report;

COMMIT;
